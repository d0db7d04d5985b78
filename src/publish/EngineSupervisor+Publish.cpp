// Publish passes: a resolve batch's collections, one after another, resolved into the library. A staged
// collection is revealed to Plex in waves while it resolves and its publish is finished once its waves
// are over; at the end the pass writes its summary and books follow-ups for what is still missing.
#include "engine/EngineSupervisor.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "engine/EngineLog.h"
#include "engine/NetworkReach.h"
#include "engine/ResolveBatchRun.h"
#include "publish/Publishing.h"
#include "publish/WaveFlipper.h"
#include "release/QualitySettings.h"
#include "resolve/ResolveEnvironment.h"
#include "resolvepasses/CollectionResolve.h"

namespace qm {

namespace {

// The pass's one summary line; none when it resolved and replaced nothing.
std::optional<QString> summaryLine(const ResolveBatchRun& run) {
    if (run.totalFailed >= 1)
        return QStringLiteral("[resolve] ") + QString::number(run.resolvedCount) +
               QStringLiteral(" streams · ") + QString::number(run.totalFailed) + QStringLiteral(" replaced");
    if (run.resolvedCount >= 1) {
        const qsizetype collections = run.collections.size();
        return QStringLiteral("[resolve] ") + QString::number(collections) + QStringLiteral(" collection") +
               (collections == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" · ") +
               QString::number(run.resolvedCount) + QStringLiteral(" streams");
    }
    return std::nullopt;
}

} // namespace

void installPublishing(EngineSupervisor& supervisor) {
    // The batch task calls it only while the supervisor exists.
    supervisor.publishPass = [target = &supervisor](std::shared_ptr<ResolveBatchRun> run) {
        return target->runPublishPass(std::move(run));
    };
}

QCoro::Task<void> EngineSupervisor::runPublishPass(std::shared_ptr<ResolveBatchRun> run) {
    QPointer<EngineSupervisor> self(this);
    const StreamRanker ranker = currentRanker(config_);
    for (const CatalogCollection& collection : run->collections) {
        if (run->token.isCancelled()) break;
        if (run->batch->cancelled.contains(collection.id)) continue;
        co_await publishCollection(collection, ranker, run);
        if (!self) co_return;
    }

    // What was not staged becomes visible with the next sync pass, which applies the configuration.
    bool applying = false;
    for (const CatalogCollection& collection : run->collections) {
        if (run->batch->cancelled.contains(collection.id) ||
            run->stagedPipelineCompleted.contains(collection.id))
            continue;
        applyingIds.insert(collection.id);
        applying = true;
    }
    if (applying) {
        notifyJobsChanged();
        requestPlexSync();
    }
    if (const auto line = summaryLine(*run)) log_->append(*line);
    scheduleFollowUp(run->collections, run->resolvedByCollection, run->catalogStore, run->batch);
}

QCoro::Task<void> EngineSupervisor::publishCollection(CatalogCollection collection, StreamRanker ranker,
                                                      std::shared_ptr<ResolveBatchRun> run) {
    QPointer<EngineSupervisor> self(this);
    QPointer<CatalogStore> catalog = run->catalogStore;
    const std::shared_ptr<ResolveBatchState> batch = run->batch;
    const QUuid id = collection.id;
    if (!catalog) co_return;
    resolvingIds.insert(id);
    notifyJobsChanged();

    // Staged or not is decided once, here: finishing the publish un-stages it.
    const bool staged = catalog->stagingIds().contains(id);
    std::shared_ptr<StagedWaveController> controller;
    TaskHandle flipper;
    if (staged) {
        controller = std::make_shared<StagedWaveController>();
        // Beside the resolve, not under the pass's task: it notices cancellation through the batch.
        flipper = TaskHandle::start(
            [collection, catalog, batch, controller, self](CancelToken token) {
                return WaveFlipper::run(collection, catalog, batch, controller, self, token);
            },
            life_);
    }

    CollectionResolve::Setup setup;
    setup.collection = collection;
    setup.addon = run->addon;
    setup.ranker = std::move(ranker);
    setup.allowTS = config_.allowTS();
    setup.store = &store_;
    setup.catalogStore = catalog;
    setup.protectedIds = run->protectedFromPrune;
    NetworkReach* network = network_;
    setup.shouldStopHere = [batch, id, network] {
        return batch->cancelled.contains(id) || !network->online();
    };
    setup.log = logSink();
    setup.onResolved = [self, batch, id, catalog](const QList<LibraryTitle>& titles) {
        if (!self || batch->cancelled.contains(id)) return;
        self->titleResolved(titles, catalog);
    };
    if (resolveEnvironment) setup.env = *resolveEnvironment;
    if (!setup.env.clock) setup.env.clock = clock_;
    setup.env.token = run->token;
    CollectionResolve resolve(std::move(setup));
    CollectionResolve::Result result;
    try {
        CollectionResolve::Result got = co_await resolve.run();
        result = std::move(got);
    } catch (const Cancelled&) {
        // A batch cancelled whole: this collection is cancelled in it, so nothing is booked below.
    }
    if (!self) co_return;

    resolvingIds.remove(id);
    notifyJobsChanged();
    flushPendingSync();
    if (controller) controller->resolveDone = true;
    if (staged) co_await flipper.wait();
    if (!self || !catalog || batch->cancelled.contains(id)) co_return;

    run->resolvedCount += int(result.resolved.size());
    run->resolvedByCollection.insert(id, int(result.resolved.size()));
    run->totalFailed += result.failed;
    run->protectedFailed.unite(result.protectedFailed);
    if (run->markPublished) catalog->markPublished({id}, clock_->now());
    catalog->resumeIfNothingPending(id, store_);
    if (!staged) co_return;
    co_await finishPlexIndexing(collection, catalog, batch, run->token);
    if (self) run->stagedPipelineCompleted.insert(id);
}

void EngineSupervisor::titleResolved(const QList<LibraryTitle>& titles, CatalogStore* catalogStore) {
    if (!catalogStore) return;
    // Titles whose lists were unsubscribed meanwhile are not stored.
    const QSet<QString> wanted = catalogStore->materialisedImdbIds();
    int stored = 0;
    for (const LibraryTitle& title : titles) {
        const auto id = imdbId(title.name);
        if (!id || !wanted.contains(*id)) continue;
        store_.upsert(title);
        ++stored;
    }
    if (stored > 0) noteTitlesResolved(stored);
}

} // namespace qm
