// Upkeep: the supervisor joined to the catalog store at launch, the heartbeat that keeps the engines and
// the published lists in working order, and what happens when the network comes back.
#include "engine/EngineSupervisor.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "engine/EngineLog.h"
#include "engine/NetworkReach.h"
#include "publish/Publishing.h"

namespace qm {

namespace {

// Cancellation needs no handling of its own here: a cancelled sleep falls through to the check at
// the top of the loop, which ends the task. That check also follows each wait because the
// supervisor can be destroyed while the coroutine is suspended, and the weak pointer then reads
// null.
QCoro::Task<void> heartbeat(QPointer<EngineSupervisor> self, QPointer<CatalogStore> catalog, Clock* clock,
                            CancelToken token) {
    try {
        co_await clock->sleep(EngineSupervisor::kFirstBeat, token);
    } catch (const Cancelled&) {
    }
    for (;;) {
        if (token.isCancelled() || !self) co_return;
        self->heartbeatBeat(catalog);
        try {
            co_await clock->sleep(EngineSupervisor::kBeatInterval, token);
        } catch (const Cancelled&) {
        }
    }
}

// A coroutine function copies its parameters into its own frame, so the weak pointer stays valid
// even if the hook that called it is replaced meanwhile.
QCoro::Task<void> migrate(QPointer<EngineSupervisor> self, bool uiTest) {
    if (self) co_await self->migrateLibraryToFixedPath(uiTest);
}

// Starts the engine with the entry list of its kind, as the library is now.
QCoro::Task<void> startAgain(QPointer<EngineSupervisor> self, EngineSupervisor::Instance instance) {
    if (!self) co_return;
    // The entries are built when this coroutine runs, not when the restart was decided, so titles
    // added or moved in between are included. Both lists come back as a pair, films first, and
    // only the one matching the engine's kind is used.
    auto entries = self->buildEntries();
    QList<EngineEntry> own = instance->kind == EngineSupervisor::Kind::movie ? std::move(entries.first)
                                                                             : std::move(entries.second);
    co_await self->startEngine(std::move(instance), std::move(own));
}

// The published lists that miss titles and are not being resolved now, in published order.
QList<CatalogCollection> retryable(const EngineSupervisor& supervisor, const CatalogStore& catalog) {
    QList<CatalogCollection> retry;
    for (const CatalogCollection& collection : supervisor.collectionsMissingTitles(catalog))
        if (!supervisor.resolvingIds.contains(collection.id)) retry.append(collection);
    return retry;
}

} // namespace

// The hooks are stored in the supervisor they call, so they hold it weakly; once it is gone, the
// mountpoint hook answers with an empty set and the migration hook finishes without doing
// anything.
void installUpkeep(EngineSupervisor& supervisor) {
    QPointer<EngineSupervisor> self(&supervisor);
    supervisor.reclaimHooks.legacyMountpoints = [self](bool uiTest) {
        return self ? self->legacyMountpoints(uiTest) : QSet<QString>();
    };
    supervisor.reclaimHooks.migrateLibraryToFixedPath = [self](bool uiTest) { return migrate(self, uiTest); };
    QObject::connect(&supervisor.config(), &AppConfig::companionVersionsChanged, &supervisor, [self](bool) {
        if (self) self->companionVersionsChanged();
    });
}

void EngineSupervisor::attach(CatalogStore* catalogStore) {
    setCatalogStore(catalogStore);
    startHeartbeat(catalogStore);
    QPointer<EngineSupervisor> self(this);
    QPointer<CatalogStore> catalog(catalogStore);
    network_->start([self, catalog] {
        if (self && catalog) self->networkRestored(catalog);
    });
    intentWatcher();
    installCatalogCallbacks(catalogStore);
}

// Calling this again replaces the running heartbeat: the old loop sees its token cancelled and
// ends before another beat.
void EngineSupervisor::startHeartbeat(CatalogStore* catalogStore) {
    heartbeatTask.cancel();
    QPointer<EngineSupervisor> self(this);
    QPointer<CatalogStore> catalog(catalogStore);
    Clock* clock = clock_;
    heartbeatTask = TaskHandle::start(
        [self, catalog, clock](CancelToken token) { return heartbeat(self, catalog, clock, token); });
    notifyJobsChanged();
}

void EngineSupervisor::heartbeatBeat(CatalogStore* catalogStore) {
    // Runs ahead of the state check, so a failed engine is started again even while the supervisor
    // as a whole isn't running or no catalog store is given.
    restartIfDown();
    if (!catalogStore || state_ != State::running) return;

    QPointer<EngineSupervisor> self(this);
    TaskHandle::start([self](CancelToken) -> QCoro::Task<void> {
        if (self) co_await self->restartIfKeyChanged();
    });

    // A re-pick cancels the one before it, so this waits until none is running; otherwise a beat
    // could cut short a full re-pick after a quality change.
    if (config_.rerankExisting() && rerankTask.isFinished()) {
        const QDateTime now = clock_->now();
        if (!recordingsCheckedAt || recordingsCheckedAt->msecsTo(now) > kRecordingsRepickAge.count()) {
            // Stamped before the run, so a pass that finds nothing to do also waits the full
            // interval. With no stamp yet, the first eligible beat starts one at once.
            recordingsCheckedAt = now;
            repickReleases(true);
        }
    }

    const QList<CatalogCollection> retry = retryable(*this, *catalogStore);
    if (retry.isEmpty()) return;
    log_->append(QStringLiteral("[heartbeat] retrying ") + QString::number(retry.size()) +
                 QStringLiteral(" collection(s) with missing titles"));
    resolveCollections(retry, catalogStore, {}, false, nullptr);
}

void EngineSupervisor::restartIfDown() {
    QPointer<EngineSupervisor> self(this);
    for (const Instance& instance : {movie_, tvInstance_}) {
        if (!instance || instance->state != State::failed) continue;
        instance->restartAttempts = 0;
        log_->append(instance->label + QStringLiteral(" engine was down \u2014 starting it again"));
        // Each engine starts in a task of its own, so with both down neither waits for the other.
        TaskHandle::start([self, instance](CancelToken) { return startAgain(self, instance); });
    }
}

QCoro::Task<void> EngineSupervisor::restartIfKeyChanged() {
    // Nothing is lost by returning during playback: the launched key still differs from the
    // configured one, so the first beat after playback ends does the restart.
    if (config_.rdKey().isEmpty() || playbackActive()) co_return;
    QPointer<EngineSupervisor> self(this);
    // The series engine is looked up after the film engine's restart, which may have made or ended it.
    for (const Kind kind : {Kind::movie, Kind::tv}) {
        const Instance instance = kind == Kind::movie ? movie_ : tvInstance_;
        if (!instance || instance->state != State::running) continue;
        // The engine has the key it was launched with; a new one reaches it only through a restart.
        if (instance->launchedRDKey == config_.rdKey()) continue;
        log_->append(instance->label + QStringLiteral(" Real-Debrid key changed \u2014 restarting engine"));
        co_await stopEngine(instance);
        co_await startAgain(self, instance);
        if (!self) co_return;
    }
}

void EngineSupervisor::networkRestored(CatalogStore* catalogStore) {
    restartIfDown();
    // Each call replaces the check scheduled before it, so a connection that drops and returns
    // repeatedly leaves one pending check, not several.
    scheduleLinkCheck(kNetworkBackLinkCheck);
    if (state_ != State::running) return;
    followUpAttempts.clear();
    notifyJobsChanged();
    if (!catalogStore) return;
    const QList<CatalogCollection> retry = retryable(*this, *catalogStore);
    if (retry.isEmpty()) return;
    log_->append(QStringLiteral("[supervisor] network back \u2014 retrying ") +
                 QString::number(retry.size()) + QStringLiteral(" collection(s) with missing titles"));
    resolveCollections(retry, catalogStore, {}, false, nullptr);
}

} // namespace qm
