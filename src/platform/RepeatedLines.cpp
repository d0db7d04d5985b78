/*
 * Thins out repeated lines with two views of the open spells: a hash to look them up by text and a
 * queue in order of first arrival. pass() closes expired spells from the front of the queue, then
 * counts or admits the new line; drain() closes the rest. Only the front is tested for expiry, so
 * `now` must not go backwards between calls.
 */
#include "platform/RepeatedLines.h"

namespace qm {

namespace {

QString spanText(Millis span) {
    // Rounds to the nearest second, at least 1: 400 ms gives "1 s", 119600 ms gives "2 min".
    const qint64 seconds = std::max<qint64>(1, (span.count() + 500) / 1000);
    if (seconds < 60) return QString::number(seconds) + QStringLiteral(" s");
    const qint64 minutes = seconds / 60, rest = seconds % 60;
    QString text = QString::number(minutes) + QStringLiteral(" min");
    if (rest > 0) text += u' ' + QString::number(rest) + QStringLiteral(" s");
    return text;
}

} // namespace

QString RepeatedLines::Output::text() const {
    if (repeats == 0) return line;
    return line + QStringLiteral(" (repeated ") + QString::number(repeats) +
           (repeats == 1 ? QStringLiteral(" more time in ") : QStringLiteral(" more times in ")) +
           spanText(span) + u')';
}

void RepeatedLines::closeSpell(const QString& line, QList<Output>& out) {
    const auto spell = spells_.constFind(line);
    if (spell == spells_.cend()) return;
    // A line that never came again ends without any output.
    if (spell->repeats > 0) out.append(Output{line, spell->repeats, spell->last - spell->first});
    spells_.erase(spell);
}

QList<RepeatedLines::Output> RepeatedLines::pass(const QString& line, Millis now) {
    QList<Output> out;
    // The queue may name a spell that ended early and was begun again since: only the current one counts.
    while (!order_.empty() && (now - order_.front().first >= window_ || spells_.size() >= kMaxSpells)) {
        const auto [first, oldest] = std::move(order_.front());
        order_.pop_front();
        if (const auto spell = spells_.constFind(oldest); spell != spells_.cend() && spell->first == first)
            closeSpell(oldest, out);
    }
    // Looked up after the expiry loop: a line arriving exactly `window_` after its first gets its
    // old count written, then starts a new spell.
    if (const auto spell = spells_.find(line); spell != spells_.end()) {
        ++spell->repeats;
        spell->last = now;
        return out;
    }
    spells_.insert(line, Spell{now, now, 0});
    order_.emplace_back(now, line);
    out.append(Output{line, 0, Millis(0)});
    return out;
}

QList<RepeatedLines::Output> RepeatedLines::drain() {
    QList<Output> out;
    for (const auto& [first, line] : order_)
        if (const auto spell = spells_.constFind(line); spell != spells_.cend() && spell->first == first)
            closeSpell(line, out);
    order_.clear();
    spells_.clear();
    return out;
}

} // namespace qm
