#pragma once

#include <QByteArray>
#include <QString>
#include <QProcessEnvironment>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"

namespace qm {

// How one child process ended.
struct ProcessResult {
    // The exit code; the signal's number for a child ended by a signal; -1 when it could not start.
    int status = -1;
    QByteArray standardOutput;
    // Decoded as UTF-8 (invalid sequences replaced) and trimmed; the start error's text when the
    // program could not start.
    QString standardError;
    // The time limit passed while the child ran (it was sent SIGTERM, and SIGKILL 3 s later).
    bool timedOut = false;
    // Standard output passed its cap: the child was killed and the output holds the first cap bytes.
    bool outputCut = false;
    // The program could not start (status -1, the reason in standardError).
    bool failedToStart = false;
};

struct ProcessLimits {
    qint64 maxStandardOutput = 64 * 1024 * 1024;
    // Standard error beyond this is read and dropped, so a chatty child never blocks.
    qint64 maxStandardError = 1024 * 1024;
};

// What a child's environment holds: the program's own, or only what a tool needs to run (PATH, the
// locale: LANG and LC_*, TMPDIR and HOME), so none of the program's keys (speech-to-text, chat,
// subtitle services, Real-Debrid) reaches a tool that has no use for them.
enum class ChildEnvironment { Inherited, Minimal };

// The program's PATH, LANG, LC_*, TMPDIR and HOME, as "NAME=value" (those that are set).
QStringList minimalEnvironment();
// The same and, of the program's variables, those named here that are set: what one child needs beside
// them (a name ending in '*' names every variable that starts so, "DMNFS_*").
QStringList minimalEnvironment(const QStringList& alsoNamed);
// The variables a sanitizer's run-time reads (its options and suppressions): a child of a sanitizer
// build needs them to be checked as the program is; elsewhere they are not set.
QStringList sanitizerVariables();
// A QProcess environment of "NAME=value" entries.
QProcessEnvironment processEnvironment(const QStringList& variables);

// How runChild runs a child: what it reads, what it keeps, and how it ends one that runs too long.
struct ChildOptions {
    // Standard error goes into standard output, in the order the child writes them.
    bool mergeChannels = false;
    // The child reads the program's own standard input; otherwise an empty one.
    bool inheritInput = false;
    ProcessLimits limits;
    // Standard output past its cap kills the child (outputCut); otherwise the rest is read and dropped.
    bool killWhenOutputCut = true;
    // At the time limit and on a cancel: SIGTERM, then SIGKILL this much later; zero: SIGKILL at once.
    Millis killGrace{3000};
    ChildEnvironment environment = ChildEnvironment::Inherited;
};

// The one way the program runs a tool: a program with its arguments (no shell), with the environment the
// options name and the program's working folder, both outputs drained as they come so a chatty child never
// blocks. At the time limit (on the clock; null: Clock::shared()) the child is ended as the options say (and
// the result is marked timedOut); cancelling the token ends it the same way without waiting for it (the
// cancel returns at once, and nothing waits on the clock after it). Either way the run returns only once
// the child has ended. Never throws: a program that cannot start gives status -1.
QCoro::Task<ProcessResult> runChild(QString program, QStringList arguments, Millis timeout, CancelToken token,
                                    ChildOptions options, Clock* clock = nullptr);

// runChild with separate outputs, an empty standard input, standard output killed at its cap, and
// SIGKILL 3 s after the SIGTERM of the time limit.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, Millis timeout,
                                      CancelToken token = CancelToken(), ProcessLimits limits = {},
                                      Clock* clock = nullptr);

// runProcess for a media tool (ffprobe, ffmpeg) in the minimal environment: it reads what the program
// hands it and needs none of the program's keys.
QCoro::Task<ProcessResult> runMediaTool(QString program, QStringList arguments, Millis timeout,
                                        CancelToken token = CancelToken(), ProcessLimits limits = {},
                                        Clock* clock = nullptr);

// The first executable file of that name in the folders of PATH, then in "/usr/local/bin", "/usr/bin"
// and "/bin"; none when there is none.
std::optional<QString> findExecutable(const QString& name);
// The same with the given PATH value.
std::optional<QString> findExecutable(const QString& name, const QString& searchPath);

// How tools are looked up: findExecutable, unless a test put a finder of its own in its place
// (nullptr restores findExecutable).
using ExecutableFinder = std::function<std::optional<QString>(const QString& name)>;
void setExecutableFinder(ExecutableFinder finder);
std::optional<QString> locateTool(const QString& name);

} // namespace qm
