#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "platform/Cancel.h"
#include "platform/Clock.h"

namespace qm {

// What a command-line tool gave back.
struct CommandResult {
    int status = -1; // its exit code (or the signal that ended it); -1 when it could not start or timed out
    QString output;  // standard output and error together, in the order written; empty when not UTF-8
};

inline constexpr Millis kCommandTimeout{30'000};
// Output past this is read and dropped, so a chatty tool can neither block nor swell the program.
inline constexpr qint64 kCommandOutputMaxBytes = 16 << 20;

// Runs an executable (an absolute path) with these arguments, no shell, in the program's folder and the
// environment a tool gets (minimalEnvironment), without ever blocking the calling thread. The output is read
// to its end. A tool still running after `timeout` (on `clock`, Clock::shared() when null) is killed and
// reported with -1 and the text "timed out". Cancelling `token` (its owner going) ends the tool: on the
// calling thread the run is over when the cancel returns. Never throws.
QCoro::Task<CommandResult> runCommand(QString path, QStringList arguments, Clock* clock = nullptr,
                                      Millis timeout = kCommandTimeout, CancelToken token = CancelToken());

} // namespace qm
