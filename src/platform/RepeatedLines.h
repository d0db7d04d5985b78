#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <deque>

#include "platform/Clock.h"

namespace qm {

// The log layer's one rule for a line that keeps coming (a failure retried every few seconds, a server
// that stays away): it is written the first time, then only counted, and once its spell is over one more
// line says how often it came meanwhile. A spell lasts `window` from its first line; its count is written
// with the first line that passes after that (or by drain()). A line written again after its spell starts
// a new one. Used by the log file and by the system log (SystemLog), on their own instances.
//
// Not thread-safe: each log serialises its calls (the log file on its queue, the system log under a lock).
class RepeatedLines {
  public:
    static constexpr Millis kDefaultWindow{10 * 60 * 1000};
    // Spells kept at once; past it the oldest is closed early (its count written).
    static constexpr int kMaxSpells = 4096;

    // What to write now: a line as it came (repeats 0), or the count of a spell that is over.
    struct Output {
        QString line;
        qint64 repeats = 0; // the times it came after the first, within `span`
        Millis span{0};     // from the first to the last of them
        // The text of a count: "<line> (repeated 52 more times in 9 min 57 s)".
        QString text() const;
    };

    explicit RepeatedLines(Millis window = kDefaultWindow) : window_(window) {}

    // `line` arrives at `now` (monotonic): the counts of the spells that are over, then the line itself
    // unless it repeats one whose spell still runs.
    QList<Output> pass(const QString& line, Millis now);
    // The counts of every spell still open; they all end.
    QList<Output> drain();

  private:
    struct Spell {
        Millis first{0};
        Millis last{0};
        qint64 repeats = 0;
    };
    void closeSpell(const QString& line, QList<Output>& out);

    Millis window_;
    QHash<QString, Spell> spells_;
    std::deque<std::pair<Millis, QString>> order_; // spells by their first line, oldest first
};

} // namespace qm
