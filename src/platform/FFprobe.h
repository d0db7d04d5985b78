#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <stdexcept>

#include "platform/Cancel.h"
#include "platform/Clock.h"

// ffprobe on a remote stream: the one way the program runs it, shared by every reader of a stream's
// container (the subtitle sources, the quality re-pick's media probe).
namespace qm {

// The options ffmpeg and ffprobe take before a stream read over http or https (any letter case): a
// browser-like user agent, a 30 s read time-out and reconnection with at most 10 s between attempts;
// empty for any other address.
QStringList streamInputArgs(const QString& url);

class FFprobeError : public std::runtime_error {
  public:
    enum class Case { noTool, notWebAddress, failed };
    FFprobeError(Case c, QString detail);

    Case errorCase() const { return case_; }
    // What went wrong, for a log line, never empty: "not an http or https address", what the stream
    // answered when it was no success ("its link answered HTTP 404"), the tool's own last error line.
    QString detail() const { return detail_; }

  private:
    Case case_;
    QString detail_;
};

// ffprobe's JSON report of the stream's format and streams. Only an http or https address is probed, and
// ffprobe reads it through a LoopbackStream of this process: its command line names a loopback address,
// never the stream's (which may carry a key), after "-i", where it can only be read as the input, with
// plain http over tcp its only protocols. The tool gets `limit` on the clock (null:
// Clock::shared()); a report over 8 MiB is refused. Throws FFprobeError (or Cancelled).
QCoro::Task<QByteArray> ffprobeReport(QString url, Millis limit, CancelToken token = CancelToken(),
                                      Clock* clock = nullptr);

} // namespace qm
