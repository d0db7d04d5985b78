#pragma once

#include <QFile>
#include <QHash>
#include <QString>

#include "platform/Clock.h"

namespace qm::dmnfs {

// The -log file: plain UTF-8 lines, each stamped with the local time. Callers never pass a key, a
// token or a whole stream address (see hostOf).
//
// The file starts afresh at each launch: the application tails it from its first byte after every
// launch, so an old run's lines would be copied again. A line repeated within a minute is written
// only a few times; the rest are counted and summed up in one line once the minute is over, so a
// flood (a client reconnecting in a loop, a source failing every read) cannot grow the file without
// bound.
class EngineLog {
  public:
    explicit EngineLog(const QString& path, Clock& clock = Clock::shared());
    void write(const QString& line);
    // Writes the summaries of the minutes that are over; called now and then, and by every write.
    void flush();

    static constexpr int kRepeatsWritten = 3;
    static constexpr qint64 kRepeatWindowMs = 60'000;
    static constexpr int kMaxTracked = 512;

  private:
    struct Repeat {
        qint64 since = 0;
        int seen = 0;
    };
    void append(const QString& line);

    QFile file_;
    Clock& clock_;
    QHash<QString, Repeat> repeats_;
};

// The part of a stream address fit for the log: its host.
QString hostOf(const QString& url);

} // namespace qm::dmnfs
