/*
 * Remembers when a stream check for a key succeeded or failed and when a series was marked
 * complete, and turns those times into yes-or-no answers. Each change copies the current record,
 * edits the copy and passes it to setStreamVetting, which installs it, signals and queues the
 * save. A failure also takes the title out of the Stremio catalog collections that list it.
 * pruneStreamVetting, which load calls, drops the records of titles that no collection holds any
 * more.
 */
#include "catalog/CatalogStore.h"

#include <array>

namespace qm {

namespace {

// Cool-down after the n-th failure in a row: 1 h, 6 h, 24 h, then 7 days.
constexpr std::array<qint64, 4> kCoolDownSeconds = {3600, 21600, 86400, 604800};
constexpr qint64 kSeriesCompleteSeconds = 86400;

// The limit itself counts as too old: at 3600 s, a mark 3,599,999 ms old passes and one 3,600,000
// ms old does not. A mark later than now has a negative age and passes.
bool youngerThan(const QDateTime& mark, const QDateTime& now, qint64 seconds) {
    return mark.msecsTo(now) < seconds * 1000;
}

} // namespace

bool CatalogStore::isCoolingDown(const QString& key) const {
    const auto failedAt = streamVetting_.failed.constFind(key);
    if (failedAt == streamVetting_.failed.constEnd()) return false;
    std::optional<qint64> count;
    if (streamVetting_.failCounts)
        if (auto it = streamVetting_.failCounts->constFind(key); it != streamVetting_.failCounts->constEnd())
            count = *it;
    // A failure without a stored count is treated as the first. Counts 1, 2 and 3 give indexes 0,
    // 1 and 2; the cap at 4 keeps a count of 9 on index 3, the last entry.
    const qsizetype index = (!count || *count <= 1) ? 0 : qsizetype(std::min<qint64>(*count, 4) - 1);
    return youngerThan(*failedAt, clock_.now(), kCoolDownSeconds[index]);
}

// There is no age check here: a success holds until markFailed or a prune removes it.
bool CatalogStore::isVetted(const QString& key) const {
    return streamVetting_.vetted.contains(key);
}

bool CatalogStore::isSeriesCompleteRecently(const QString& key) const {
    if (!streamVetting_.seriesComplete) return false;
    const auto at = streamVetting_.seriesComplete->constFind(key);
    return at != streamVetting_.seriesComplete->constEnd() &&
           youngerThan(*at, clock_.now(), kSeriesCompleteSeconds);
}

// Signals and saves even if the new record equals the old one, which is why clearSeriesComplete
// and pruneStreamVetting look for a real change first.
void CatalogStore::setStreamVetting(StreamVetting vetting) {
    streamVetting_ = std::move(vetting);
    Q_EMIT streamVettingChanged();
    saveStreamVetting();
}

void CatalogStore::markVetted(const QString& key) {
    StreamVetting next = streamVetting_;
    next.vetted.insert(key, clock_.now());
    // A success ends the run of failures; with the count gone too, the next failure starts again
    // at the 1 h cool-down.
    next.failed.remove(key);
    if (next.failCounts) next.failCounts->remove(key);
    setStreamVetting(std::move(next));
}

void CatalogStore::markFailed(const QString& key) {
    StreamVetting next = streamVetting_;
    next.failed.insert(key, clock_.now());
    next.vetted.remove(key);
    QHash<QString, qint64> counts = next.failCounts.value_or(QHash<QString, qint64>());
    // operator[] starts an absent key at 0, so the first failure stores 1.
    counts[key] += 1;
    next.failCounts = std::move(counts);
    setStreamVetting(std::move(next));

    bool publishedShrank = false;
    // The loop walks a copy, so taking titles out of collections_ cannot invalidate its iterators.
    const auto snapshot = collections_;
    for (const auto& c : snapshot) {
        if (!c.source.isStremioCatalog() || !c.itemImdbIds.contains(key)) continue;
        removeTitle(key, c.id);
        markChanged(c.id);
        if (materialisedIds_.contains(c.id)) publishedShrank = true;
    }
    // Called once after the loop, however many published collections lost the title, and skipped
    // if no callback is installed.
    if (publishedShrank && onPublishedMembershipShrunk) onPublishedMembershipShrunk();
}

void CatalogStore::markSeriesComplete(const QString& key) {
    StreamVetting next = streamVetting_;
    QHash<QString, QDateTime> complete = next.seriesComplete.value_or(QHash<QString, QDateTime>());
    complete.insert(key, clock_.now());
    next.seriesComplete = std::move(complete);
    setStreamVetting(std::move(next));
}

void CatalogStore::clearSeriesComplete(const QString& key) {
    if (!streamVetting_.seriesComplete || !streamVetting_.seriesComplete->contains(key)) return;
    QHash<QString, QDateTime> complete = *streamVetting_.seriesComplete;
    complete.remove(key);
    StreamVetting next = streamVetting_;
    // An emptied map goes back to no map at all, the state before the first mark.
    next.seriesComplete = complete.isEmpty() ? std::nullopt : std::make_optional(std::move(complete));
    setStreamVetting(std::move(next));
}

void CatalogStore::pruneStreamVetting() {
    const auto isEmpty = [](const auto& optionalMap) { return !optionalMap || optionalMap->isEmpty(); };
    if (streamVetting_.vetted.isEmpty() && streamVetting_.failed.isEmpty() &&
        isEmpty(streamVetting_.failCounts) && isEmpty(streamVetting_.seriesComplete))
        return; // nothing that could be pruned: the members need not be gathered
    qsizetype members = 0;
    for (const auto& c : std::as_const(collections_))
        members += c.itemImdbIds.size();
    QSet<QString> held;
    held.reserve(members);
    for (const auto& c : std::as_const(collections_))
        for (const QString& id : c.itemImdbIds)
            held.insert(id);
    // An episode's entries stay while its show is a member.
    const auto keeps = [&](const QString& key) {
        if (held.contains(key)) return true;
        // For "tt1:2:3" the part before the first colon, "tt1", is looked up among the members.
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        return colon >= 0 && held.contains(key.left(colon));
    };
    const auto filtered = [](auto map, auto keep) {
        for (auto it = map.begin(); it != map.end();)
            it = keep(it.key()) ? std::next(it) : map.erase(it);
        return map;
    };
    StreamVetting next;
    next.vetted = filtered(streamVetting_.vetted, keeps);
    next.failed = filtered(streamVetting_.failed, keeps);
    if (streamVetting_.failCounts) next.failCounts = filtered(*streamVetting_.failCounts, keeps);
    // Series marks are matched on the whole key, without the colon rule.
    if (streamVetting_.seriesComplete)
        next.seriesComplete =
            filtered(*streamVetting_.seriesComplete, [&](const QString& key) { return held.contains(key); });

    // An absent map counts as -1, so it differs from a present but empty one. Filtering can only
    // remove entries, so equal sizes mean equal contents and the signal and the write can be
    // skipped.
    const auto sizeOf = [](const auto& optionalMap) {
        return optionalMap ? optionalMap->size() : qsizetype(-1);
    };
    if (next.vetted.size() == streamVetting_.vetted.size() &&
        next.failed.size() == streamVetting_.failed.size() &&
        sizeOf(next.failCounts) == sizeOf(streamVetting_.failCounts) &&
        sizeOf(next.seriesComplete) == sizeOf(streamVetting_.seriesComplete))
        return;
    setStreamVetting(std::move(next));
}

} // namespace qm
