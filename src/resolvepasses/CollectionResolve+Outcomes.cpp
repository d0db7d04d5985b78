// What a pass's verdicts do to the run and the catalog store: cooling titles set aside, no-stream
// verdicts, transient failures with their pause, and the backfill from further catalog pages.
#include "resolvepasses/CollectionResolve.h"

#include "catalog/CatalogStore.h"
#include "core/CatalogMeta.h"
#include "platform/Clock.h"
#include "resolve/StremioCatalogClient.h"

namespace qm {

void CollectionResolve::storeMembership(const QSet<QString>& removed, const QStringList& added) {
    // The items as they stand now, not the run's copy: a member the user took off, or a refresh of the
    // list added, while the run worked stays so.
    const CatalogCollection* current = catalogStore_->collection(collection.id);
    if (!current) return; // the list is gone
    QStringList items = current->itemImdbIds;
    items.removeIf([&](const QString& id) { return removed.contains(id); });
    for (const QString& id : added)
        if (!items.contains(id)) items.append(id);
    catalogStore_->setItems(items, collection.id);
}

QStringList CollectionResolve::workableIds() {
    requireStores();
    QStringList workable;
    QSet<QString> cooling;
    for (const QString& id : std::as_const(pendingIds_)) {
        if (catalogStore_->isCoolingDown(id) && !setup_.protectedIds.contains(id))
            cooling.insert(id);
        else
            workable.append(id);
    }
    coolingSkip_ |= cooling;
    // A catalog collection gives the place of a title that is resting to the next one of its catalog.
    if (collection.source.isStremioCatalog() && !cooling.isEmpty()) {
        workingIds_.removeIf([&](const QString& id) { return cooling.contains(id); });
        storeMembership(cooling, {});
    }
    return workable;
}

void CollectionResolve::applyNoStream(const QStringList& ids, bool confirmed, const QString& noun,
                                      const QString& reason, const QString& keptNote) {
    QSet<QString> failed;
    for (const QString& id : ids) {
        const bool isProtected = setup_.protectedIds.contains(id);
        if (isProtected) protectedFailed_.insert(id);
        if (!confirmed || isProtected) {
            noStreamSkip_.insert(id);
        } else {
            catalogStore_->markFailed(id);
            failed.insert(id);
        }
    }
    totalFailed_ += int(failed.size());
    if (failed.isEmpty()) return;
    const QString k = QString::number(failed.size());
    if (!collection.source.isStremioCatalog()) {
        coolingSkip_ |= failed;
        write(QStringLiteral("[supervisor] ") + k + QLatin1Char(' ') + noun + QStringLiteral(" in ") +
              quoted() + QLatin1Char(' ') + keptNote);
        return;
    }
    workingIds_.removeIf([&](const QString& id) { return failed.contains(id); });
    storeMembership(failed, {});
    write(QStringLiteral("[supervisor] removed ") + k + QLatin1Char(' ') + noun + QStringLiteral(" from ") +
          quoted() + QStringLiteral(" \u2014 ") + reason);
}

void CollectionResolve::noteTransients(const QStringList& ids) {
    if (ids.isEmpty()) return;
    int deferred = 0;
    for (const QString& id : ids) {
        if (++transientAttempts_[id] >= kAttemptsBeforeDeferral) deferredIds_.insert(id);
        if (deferredIds_.contains(id)) ++deferred;
    }
    write(QStringLiteral("[supervisor] ") + QString::number(ids.size()) +
          QStringLiteral(" transient failure(s) in ") + quoted() +
          (deferred == 0 ? QStringLiteral(" \u2014 backing off, will retry")
                         : QStringLiteral(" \u2014 ") + QString::number(deferred) +
                               QStringLiteral(" deferred to next pass")));
}

QCoro::Task<bool> CollectionResolve::backOffIfBusy(QStringList transientIds) {
    if (transientIds.isEmpty()) {
        backoffPasses_ = 0;
        co_return true;
    }
    if (pendingIds_.isEmpty()) co_return true;
    // 4, 8, 16, 32, then 60 s for every further pass in a row with transient failures.
    const qint64 seconds = backoffPasses_ >= 4
                               ? kLongestPauseSeconds
                               : std::min(kLongestPauseSeconds, kFirstPauseSeconds << backoffPasses_);
    ++backoffPasses_;
    write(QStringLiteral("[supervisor] pausing ") + QString::number(seconds) +
          QStringLiteral("s before retry (service busy)"));
    try {
        co_await setup_.env.timeSource().sleep(Millis(seconds * 1000), setup_.env.token);
    } catch (const Cancelled&) {
    }
    co_return !stopRequested();
}

QCoro::Task<bool> CollectionResolve::backfillPage() {
    requireStores();
    // The room of the list as it stands: members added or taken off elsewhere meanwhile count.
    const CatalogCollection* current = catalogStore_->collection(collection.id);
    const qint64 members = current ? current->itemImdbIds.size() : workingIds_.size();
    const qint64 room = collection.maxItems - members;
    const auto base = collection.source.addonURL();
    if (room < 1 || extraPages_ >= kMaxExtraPages || !collection.source.isStremioCatalog() || !base)
        co_return false;
    const auto page = co_await StremioCatalogClient::catalog(
        *base, collection.source.type, collection.source.catalogId, collection.source.genre, int(skip_),
        &setup_.env.timeSource(), setup_.env.token);
    requireStores();
    // A page that was not read counts as an empty one.
    const std::vector<CatalogMeta> entries = page.value_or(std::vector<CatalogMeta>());
    skip_ += qint64(entries.size());
    ++extraPages_;

    QStringList pageIds;
    for (const CatalogMeta& entry : entries)
        pageIds.append(entry.id);
    QStringList fresh;
    for (const QString& id : CatalogStore::uniqued(pageIds)) {
        if (fresh.size() >= room) break;
        if (!seenIds_.contains(id)) fresh.append(id);
    }
    if (fresh.isEmpty()) co_return true;

    seenIds_.unite(QSet<QString>(fresh.cbegin(), fresh.cend()));
    pendingIds_ = fresh;
    workingIds_ += fresh;
    storeMembership({}, fresh);
    QList<CatalogMeta> metas;
    for (const CatalogMeta& entry : entries)
        if (fresh.contains(entry.id) && std::none_of(metas.cbegin(), metas.cend(),
                                                     [&](const CatalogMeta& m) { return m.id == entry.id; }))
            metas.append(entry);
    catalogStore_->cacheMeta(metas);
    write(QStringLiteral("[supervisor] backfill page ") + QString::number(extraPages_) +
          QStringLiteral(": +") + QString::number(fresh.size()) + QStringLiteral(" in ") + quoted());
    co_return true;
}

} // namespace qm
