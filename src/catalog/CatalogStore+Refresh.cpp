/*
 * Runs a periodic background pass that refreshes the collections due for a sync, one after
 * another. The loop waits kFirstRefreshDelay once and then kRefreshPeriod after each pass, so its
 * passes don't overlap. A catalog that fails is held back by a growing wait, kept per collection
 * in syncBackoff_ and cleared by the next success.
 */
#include "catalog/CatalogStore.h"

#include <algorithm>

namespace qm {

namespace {

constexpr qint64 kBackoffBaseSeconds = 15;
constexpr qint64 kBackoffCeilingSeconds = 1800;

// min(15 · 2^failures, 1800) seconds: 30 s after one failure, doubling to half an hour from seven on.
qint64 backoffSeconds(qint64 failures) {
    qint64 wait = kBackoffBaseSeconds;
    // The second condition ends the doubling at the ceiling, so a huge failure count can't
    // overflow. Six failures give 960; seven give 1920, which min cuts to 1800.
    for (qint64 i = 0; i < failures && wait < kBackoffCeilingSeconds; ++i)
        wait *= 2;
    return std::min(wait, kBackoffCeilingSeconds);
}

} // namespace

void CatalogStore::startRefreshScheduler() {
    // A second call replaces the running loop instead of adding another.
    refreshSchedulerTask_.cancel();
    QPointer<CatalogStore> self(this);
    Clock* clock = &clock_;
    refreshSchedulerTask_ = TaskHandle::start(
        [self, clock](CancelToken token) { return refreshLoop(self, clock, std::move(token)); });
}

QCoro::Task<void> CatalogStore::refreshLoop(QPointer<CatalogStore> self, Clock* clock, CancelToken token) {
    Millis pause = kFirstRefreshDelay;
    for (;;) {
        try {
            co_await clock->sleep(pause, token);
        } catch (const Cancelled&) {
            // the check below decides
        }
        if (token.isCancelled() || !self) co_return;
        co_await self->refreshDueCollections();
        pause = kRefreshPeriod;
    }
}

QCoro::Task<void> CatalogStore::refreshDueCollections() {
    if (isRefreshDeferred()) co_return;
    QPointer<CatalogStore> self(this);
    const QDateTime now = clock_.now();
    QList<std::pair<QUuid, bool>> due; // id, is the watchlist
    // The due ids are copied out first, because collections_ may change during the awaits below.
    for (const auto& c : std::as_const(collections_))
        if (c.isDueForSync(now) && !fetchingIds_.contains(c.id))
            due.append({c.id, c.source.kind == CollectionSource::Kind::watchlist});

    for (const auto& [id, isWatchlist] : std::as_const(due)) {
        if (isWatchlist) {
            // The watchlist keeps no back-off: it is due again 15 s after its last good refresh.
            co_await refreshWatchlist(id);
            if (!self) co_return;
            continue;
        }
        if (const auto backoff = syncBackoff_.constFind(id); backoff != syncBackoff_.constEnd()) {
            // The clock is read anew here, as earlier syncs in this pass may have taken a while.
            const qint64 waited = backoff->last.msecsTo(clock_.now());
            if (waited < backoffSeconds(backoff->failures) * 1000) continue;
        }
        const bool synced = co_await syncCatalog(id, true);
        if (!self) co_return;
        if (synced) {
            syncBackoff_.remove(id);
        } else {
            // Looked up again, since the iterator above may not survive the await. An empty fetch
            // counts as a failure just as a failed one does.
            SyncBackoff& backoff = syncBackoff_[id];
            backoff.failures += 1;
            backoff.last = clock_.now();
        }
    }
}

} // namespace qm
