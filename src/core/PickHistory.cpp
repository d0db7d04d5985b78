/*
 * Keeps two tallies as JSON objects in the settings store, with no copy in memory: table() reads
 * the stored object afresh and increment() writes the whole of it back. Neither helper locks, so
 * the public methods hold mutex_ around them; otherwise two picks at once could lose a count.
 * favouriteCell() takes apart the keys that recordCell() builds, so both must keep the same key
 * format.
 */
#include "core/PickHistory.h"

#include "core/ReleaseNames.h"
#include "core/SettingsDefaults.h"

#include <QJsonObject>

namespace qm {

PickHistory::PickHistory(std::shared_ptr<DefaultsStore> defaults) : defaults_(std::move(defaults)) {}

PickHistory& PickHistory::shared() {
    static PickHistory instance(settingsDefaults());
    return instance;
}

QHash<QString, qint64> PickHistory::table(const QString& defaultsKey) const {
    const QJsonValue stored = defaults_->jsonValue(defaultsKey);
    if (!stored.isObject()) return {};
    QHash<QString, qint64> counts;
    const QJsonObject object = stored.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // toInteger returns its argument when the number isn't whole: 2.5 gives 0 and then 1,
        // which differ, while 3 gives 3 both times.
        const QJsonValue v = it.value();
        // Only whole numbers count; one bad value makes the whole table unusable.
        if (!v.isDouble() || v.toInteger(0) != v.toInteger(1)) return {};
        counts.insert(it.key(), v.toInteger());
    }
    return counts;
}

void PickHistory::increment(const QString& entry, const QString& defaultsKey) {
    QHash<QString, qint64> counts = table(defaultsKey);
    counts[entry] += 1;
    QJsonObject object;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        object.insert(it.key(), it.value());
    defaults_->setJson(defaultsKey, object);
}

void PickHistory::recordRelease(const QString& releaseName) {
    const auto group = releaseGroup(releaseName);
    if (!group) return;
    const QString upper = group->toUpper();
    if (upper.isEmpty()) return;
    std::lock_guard lock(mutex_);
    increment(upper, kGroupsKey);
}

void PickHistory::recordCell(const QString& row, qint64 band) {
    std::lock_guard lock(mutex_);
    increment(row + QLatin1Char('|') + QString::number(band), kCellsKey);
}

std::optional<PickHistory::Cell> PickHistory::favouriteCell() const {
    QHash<QString, qint64> cells;
    {
        // The lock covers the read alone; the ranking below works on a local copy.
        std::lock_guard lock(mutex_);
        cells = table(kCellsKey);
    }
    std::optional<std::pair<QString, qint64>> best;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        if (!best || it.value() > best->second || (it.value() == best->second && it.key() < best->first))
            best = std::pair(it.key(), it.value());
    }
    if (!best || best->second < 2) return std::nullopt;
    // "4K|3" splits into row 4K and band 3. An empty row leaves one piece and a row such as "a|b"
    // leaves three; both give no favourite.
    const QStringList pieces = best->first.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    if (pieces.size() != 2) return std::nullopt;
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    if (!integer.match(pieces[1]).hasMatch()) return std::nullopt;
    // The pattern admits a digit run of any length, so ok still has to catch a band beyond 64
    // bits.
    bool ok = false;
    const qint64 band = pieces[1].toLongLong(&ok);
    if (!ok) return std::nullopt;
    return Cell{pieces[0], band};
}

QHash<QString, qint64> PickHistory::groupCounts() const {
    std::lock_guard lock(mutex_);
    return table(kGroupsKey);
}

} // namespace qm
