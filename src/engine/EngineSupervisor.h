#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sys/types.h>

#include "engine/EngineEntry.h"
#include "engine/EngineInstance.h"
#include "engine/EngineTypes.h"
#include "engine/LibraryFolderProbe.h"
#include "engine/PlayIntentWatching.h"
#include "platform/Clock.h"
#include "platform/Http.h"
#include "plex/PlexSyncLoop.h"

namespace qm {

class ActivityLog;
class AppConfig;
class CatalogStore;
class DefaultsStore;
class EngineLog;
class EngineRunState;
class EpisodeOnDemandResolver;
class LibraryStore;
class LogFile;
class NetworkReach;
class PidHandle;
struct CatalogCollection;
struct LibraryTitle;
struct ResolveBatchRun;
struct ResolveEnvironment;
struct StreamRanker;

// The executable of that name beside the program, in its libexec folder, or in the build tree.
std::optional<QString> bundledExecutable(const QString& name);

// What the engine supervisor is wired to. The defaults are the program's own; tests replace them.
struct EngineSetup {
    Clock* clock = nullptr; // Clock::shared()
    QString dataFolder;     // empty: the program's data folder
    // The engine and its FUSE mounter as built or installed with the program; none when missing.
    std::optional<QString> bundledEngine = bundledExecutable(QStringLiteral("dmnfs"));
    std::optional<QString> bundledMounter = bundledExecutable(QStringLiteral("dmnfs-mount"));
    std::shared_ptr<DefaultsStore> defaults; // null: settingsDefaults()
    LogFile* logFile = nullptr;              // null: LogFile::shared()
    QString movieNfsAddress;                 // empty: the fixed NFS addresses
    QString tvNfsAddress;
    FolderProbe folderProbe;             // empty: probeLibraryFolder
    PlexSyncFactory makePlexSync;        // empty: the Plex sync coordinator
    PlayIntentFactory makeIntentWatcher; // empty: no play-intent watcher
    NetworkReach* network = nullptr;     // null: NetworkReach::shared()
    ActivityLog* activity = nullptr;     // null: ActivityLog::shared()
    // This program's version, compared with an adopted engine's; none when unknown.
    std::optional<QString> appVersion = programVersion();

    static std::optional<QString> programVersion();
};

// Runs the two library engines (films, and series once the library holds episodes): installs the engine,
// launches it in a session of its own, waits for its health, mounts its library folder, restarts it after
// a crash with growing delays, watches that the folder answers, and tidies what an earlier run left.
// One main-thread service for the life of the program; the film engine's state, entry count and last
// error are observable for the views. Every log line goes through `log()`.
//
// Facets: EngineSupervisor.cpp (start and stop sequences, state mirroring, ready handling, quit),
// +Process (launch, health wait, exit and restart, termination), +Mount (library folder and watchdog),
// +Leftovers (listening engine lookup, leftover clean-up, pid files, installation), +LogTail,
// +Config (the entry lists, the entries file, configuration apply, Plex sync requests), +PlexSetup (the
// Plex section at engine start), +Adoption (engines left running by an earlier run, the launch reclaim),
// +Budget (the disk budget). The publishing, upkeep, playback and quality work adds facets of its own;
// their operations and the fields they keep are declared at the end of the class.
class EngineSupervisor : public QObject {
    Q_OBJECT
  public:
    using State = EngineState;
    using Kind = EngineInstance::Kind;
    using Instance = std::shared_ptr<EngineInstance>;

    // The supervisor's own failures, each a message for the user.
    class Err : public std::runtime_error {
      public:
        explicit Err(const QString& message);
        QString message() const { return message_; }

      private:
        QString message_;
    };
    static inline const QString kBundledEngineMissing = QStringLiteral("Bundled resource dmnfs missing");
    static inline const QString kBundledMounterMissing =
        QStringLiteral("Bundled resource dmnfs-mount missing");
    static inline const QString kBadControlURL = QStringLiteral("Bad control URL");
    static inline const QString kStartTimedOut =
        QStringLiteral("Quillmoor didn't start in time. Try quitting and reopening the app.");
    static inline const QString kMountFailed =
        QStringLiteral("Couldn't connect Plex to your library folder. Try quitting and reopening Quillmoor.");
    static inline const QString kStoppedUnexpectedly = QStringLiteral("Quillmoor stopped unexpectedly.");

    // Timing of the engine's life.
    static constexpr Millis kHealthPause{400};
    static constexpr int kHealthChecks = 50;
    static constexpr int kRestartLimit = 5;
    static constexpr Millis kFirstRestartDelay{2000}; // doubled for each restart already made
    static constexpr Millis kStableAfter{30'000};
    static constexpr Millis kTerminateGrace{5000};
    static constexpr Millis kWatchdogInterval{20'000};
    static constexpr Millis kProbeLimit{8000};
    static constexpr int kWatchdogMisses = 3;
    static constexpr Millis kLogTailInterval{500};
    static constexpr Millis kPortFreePause{100};
    static constexpr int kPortFreeLookups = 30;
    static constexpr Millis kSafetyTick{120'000};
    static constexpr Millis kWarmupWindow{120'000};
    static constexpr Millis kResendPause{60'000};      // after a deferred reload, and per playback step
    static constexpr Millis kReplacementPause{60'000}; // before an adopted engine of another version goes

    using Setup = EngineSetup;

    EngineSupervisor(AppConfig& config, LibraryStore& store, Setup setup = Setup(),
                     QObject* parent = nullptr);
    ~EngineSupervisor() override;

    // Observed state of the film engine (the series engine's is on its instance only).
    State state() const { return state_; }
    std::optional<QString> lastError() const { return lastError_; }
    int entryCount() const { return entryCount_; }
    // Kinds whose engine gave up restarting after repeated crashes.
    const QSet<Kind>& stuck() const { return stuck_; }
    EngineRunState* runState() const { return runState_; }
    EngineLog* log() const { return log_; }
    AppConfig& config() const { return config_; }
    LibraryStore& store() const { return store_; }
    const Instance& movie() const { return movie_; }
    const Instance& tvInstance() const { return tvInstance_; }
    void setTvInstance(Instance instance);
    std::optional<QString> bundledEngine() const { return bundledEngine_; }
    void setBundledEngine(std::optional<QString> path);
    Clock& clock() const { return *clock_; }
    HttpClient* http() { return &http_; }
    // Whether the network is usable, and the callback when it comes back.
    NetworkReach& networkReach() const { return *network_; }
    QString dataFolder() const { return dataFolder_; }
    // A new instance of that kind on this supervisor's data folder and addresses.
    Instance makeInstance(Kind kind) const;

    // --- Start and stop ---
    // Starts the film engine afresh (restart count back to 0).
    QCoro::Task<void> start();
    // Leftovers, installation, entries file, launch, health, mount, then running and the ready handling.
    // Never throws: a failure is logged, shown as the film engine's last error, and leaves `failed`.
    QCoro::Task<void> startEngine(Instance instance, QList<EngineEntry> entries);
    // Unmounts, signals the engine (SIGTERM) and leaves `stopped` (a failed instance stays failed).
    QCoro::Task<void> stopEngine(Instance instance);
    void setState(State state, EngineInstance& instance);
    void setEntryCount(int count, EngineInstance& instance);
    void setLastError(std::optional<QString> message, const EngineInstance& instance);
    void engineBecameReady(Instance instance);
    // A pid file left by an earlier run: its engine is killed when it is still ours (see +Leftovers).
    QCoro::Task<void> cleanUpOrphanedEngine(Instance instance);
    // The quit of a UI-test run: both folders unmounted (blocking) and both engines signalled.
    void prepareForQuit();

    // --- Collaborators ---
    // The catalog store (held weakly); set at launch. Titles it holds back are hidden from Plex.
    CatalogStore* catalogStore() const { return catalogStore_; }
    void setCatalogStore(CatalogStore* catalogStore);
    // The Plex sync loop; always there.
    PlexSyncLoop& coordinator() const { return *coordinator_; }
    // The play-intent watcher, made on first use; null while the program has none.
    PlayIntentWatching* intentWatcher();
    // The one on-demand episode resolver, made on first use and handed to the play-intent watcher. Defined
    // with the resolve passes (resolvepasses), so only code that links them may call it.
    std::shared_ptr<EpisodeOnDemandResolver> episodeResolver();
    // Called with the titles being watched (the application forwards them to watch-now).
    std::function<void(const QSet<QString>&)> onWatching;
    // A function that appends a line to the engine log while this supervisor exists (for the objects it
    // drives).
    std::function<void(const QString&)> logSink() const;
    // Cancelled once the supervisor is gone (after its weak pointers read null): every task, request and
    // sleep it starts is tied to it, so none outlives it.
    const CancelToken& lifetime() const { return life_; }

    // --- The entries file and configuration apply ---
    // The entry lists (films, series) built from the library; one of them.
    std::pair<QList<EngineEntry>, QList<EngineEntry>> buildEntries() const;
    QList<EngineEntry> buildEntries(Kind kind) const;
    // Writes the instance's entries file when its list changed and reloads a running engine; true when
    // the change is to be reported to Plex now.
    QCoro::Task<bool> writeConfig(Instance instance, QList<EngineEntry> entries);
    // Both entries files; starts the series engine at the first episode and stops it after the last
    // (the launch reclaim, while it runs, decides about the series engine).
    QCoro::Task<EngineApplyResult> applyConfig();
    // One more Plex sync pass (requests made while a pass runs collapse into one).
    void requestPlexSync();

    // --- Plex section of a started engine's folder ---
    // Never throws: what fails is logged and the start goes on.
    QCoro::Task<void> ensurePlexLibrary(Instance instance);

    // --- Engines left running by an earlier run ---
    // Once at launch, before any start: adopts (or ends) the film engine, then the series engine, then
    // clears stale mount points.
    QCoro::Task<void> reclaimEnginesAtLaunch(bool uiTest);
    // True when the instance now runs the engine it found (also when a replacement is scheduled).
    QCoro::Task<bool> adoptRunningEngine(Instance instance);
    // Watches the adopted process for its exit; false when it is gone already.
    bool watchAdoptedExit(const Instance& instance, pid_t pid);
    // Unmounts and removes the library folders of engines that were not adopted (and the reclaim hooks'
    // legacy mount points).
    QCoro::Task<void> clearStaleMounts(bool uiTest, QSet<QString> keeping);
    // Steps of the launch reclaim that the upkeep work provides (installUpkeep sets them to the two
    // operations below); an empty one is skipped.
    struct ReclaimHooks {
        // Mount points left by earlier versions of the program, also cleared.
        std::function<QSet<QString>(bool uiTest)> legacyMountpoints;
        // The one-time move of a library folder left by an earlier version; run last.
        std::function<QCoro::Task<void>(bool uiTest)> migrateLibraryToFixedPath;
    };
    ReclaimHooks reclaimHooks;
    // Library folders earlier versions mounted somewhere else (+Migration).
    QSet<QString> legacyMountpoints(bool uiTest) const;
    // Once per settings store, when Plex answers: deletes the Plex sections that still point at a legacy
    // mount point, then marks the settings. Never throws (but Cancelled); a failure leaves it unmarked.
    QCoro::Task<void> migrateLibraryToFixedPath(bool uiTest);
    static inline const QString kDidMigrateKey = QStringLiteral("didMigrateLibraryToFixedPath");

    // --- Disk budget ---
    // Tells each running engine its share of the disk cache limit (films two thirds while the series
    // engine runs too, series one third); returns at once.
    void sendCacheBudget();

    // --- Process ---
    // Starts the installed engine with the owner's token; throws EngineProcess::LaunchError.
    void launch(const Instance& instance);
    // Until the engine answers 200 on "healthz" and /proc shows the launched process listening on its
    // control port (an answer alone does not say who gave it), which is then given the owner's token;
    // throws Err (bad URL, time-out, or, once the launched engine has ended, startFailure's text).
    QCoro::Task<void> waitForHealth(Instance instance);
    // The token that proves this program owns its engines: in the data folder ("control.token", readable
    // by its user alone), made by the first launch (`make`), handed to every launched engine and sent with
    // every adoption, so that no other user's copy adopts them; sent only to a listener /proc shows to be
    // this instance's engine. Empty when there is none.
    QString ownerToken(bool make);
    static inline const QString kOwnerTokenFile = QStringLiteral("control.token");
    // Why an engine launched for `instance` ended before it answered: its own last word in its log ("control:
    // cannot listen on port 12050: Address already in use"), and, for a port another program holds, what to
    // do about it; its exit status when it said nothing.
    QString startFailure(const EngineInstance& instance, int status) const;
    static inline const QString kEngineDidNotStart =
        QStringLiteral("Quillmoor's library engine couldn't start: ");
    // The engine ended (status −1 and the id for an adopted one).
    void engineExited(Instance instance, int status, std::optional<pid_t> pid = std::nullopt);
    // SIGTERM, and SIGKILL 5 s later when the same engine still runs, unless `token` (the watchdog's,
    // which the engine's exit cancels) ends the wait first.
    QCoro::Task<void> terminateEngine(Instance instance, CancelToken token = CancelToken());

    // --- Library folder ---
    QCoro::Task<void> mountLibraryFolder(Instance instance);
    QCoro::Task<void> unmountAndRemoveMountpoint(Instance instance);
    QCoro::Task<void> disconnectLibraryFolder(Instance instance);
    // Blocking: the quit path only.
    void unmount(const QString& mountpoint);
    void startMountWatchdog(const Instance& instance);
    // Says once, in the log and the activity, when a folder above the library folder lets no other user
    // through (so a Plex running as its own user cannot reach it), with the command that lets it in.
    void checkLibraryReach(const Instance& instance);

    // --- Leftovers, installation, log tail ---
    // The engine listening on the instance's control port, when it is the installed dmnfs.
    std::optional<pid_t> listeningEnginePID(const EngineInstance& instance) const;
    QCoro::Task<void> clearLeftovers(Instance instance);
    void removePidFile(const EngineInstance& instance, std::optional<pid_t> pid);
    // The data folders, and fresh copies of the engine and its mounter (0755). Throws Err.
    void install();
    void startLogTail(const Instance& instance, quint64 offset);

    // --- Publishing, upkeep, playback and quality: declared here, built in their own facets ---
    // The shared state of one resolve batch: the collections cancelled while it runs.
    struct ResolveBatchState {
        QSet<QUuid> cancelled;
    };
    // The running resolve batch of a collection: its publish pass and its state.
    struct ResolveHandle {
        TaskHandle task;
        std::shared_ptr<ResolveBatchState> batch;
    };
    // Resolve batches and library bookkeeping (+Batches).
    static constexpr int kFlushCount = 8;          // resolved titles that send the Plex sync at once
    static constexpr Millis kFlushInterval{5000};  // between two syncs caused by resolved titles
    static constexpr Millis kCancelPoll{50};       // while a shared batch lets go of a collection
    static constexpr int kPruneNamesLogged = 4;
    // The publish pass a batch's task runs before the batch ends; the publishing work installs it (with
    // runPublishPass). None: the batch ends at once.
    std::function<QCoro::Task<void>(std::shared_ptr<ResolveBatchRun>)> publishPass;
    // The member ids that still need resolving, skipping some (installResolvePasses, in resolvepasses,
    // installs StreamResolver::pendingIds; none: the catalog store's pending items).
    std::function<QStringList(const QStringList& ids, const QSet<QString>& skipping, const LibraryStore&,
                              const CatalogStore&)>
        pendingIds;
    void resolveCollections(QList<CatalogCollection> collections, CatalogStore* catalogStore,
                            QSet<QString> protectedFromPrune, bool markPublished,
                            std::function<void(const QSet<QString>&)> completion);
    void cancelResolves(const QSet<QUuid>& collectionIds);
    QCoro::Task<void> cancelResolve(QUuid collectionId);
    // The end of a batch's task: drops the handles that are still this batch's, then the completion.
    void endResolveBatch(QSet<QUuid> ids, std::shared_ptr<ResolveBatchState> batch,
                         std::shared_ptr<ResolveBatchRun> run, std::function<void(const QSet<QString>&)> completion);
    // Publish passes (publish/): the pass a batch runs, one collection of it, the titles it resolves, and
    // the end of a staged collection's publish, which waits for Plex to index its files.
    QCoro::Task<void> runPublishPass(std::shared_ptr<ResolveBatchRun> run);
    // What the resolves of these duties reach; null: this supervisor's clock and the process-wide rest.
    std::shared_ptr<const ResolveEnvironment> resolveEnvironment;
    // Shared by the pass step of a staged collection and its wave flipper.
    struct StagedWaveController {
        bool resolveDone = false;
    };
    QCoro::Task<void> publishCollection(CatalogCollection collection, StreamRanker ranker,
                                        std::shared_ptr<ResolveBatchRun> run);
    void titleResolved(const QList<LibraryTitle>& titles, CatalogStore* catalogStore);
    QCoro::Task<void> finishPlexIndexing(CatalogCollection collection, CatalogStore* catalogStore,
                                         std::shared_ptr<ResolveBatchState> batch, CancelToken token);
    // The file names of the library titles the collection's members stand for.
    QSet<QString> libraryFileNames(const CatalogCollection& collection) const;
    QCoro::Task<void> waitForPlexIndex(QSet<QString> names, int target, CatalogCollection collection,
                                       std::shared_ptr<ResolveBatchState> batch, CancelToken token);
    // Follow-up retries (+FollowUps).
    static constexpr Millis kFollowUpDelays[] = {Millis(75'000), Millis(180'000), Millis(480'000)};
    static constexpr int kFollowUpAttempts = 3;
    // Whether a publish pass would still find work in the collection.
    bool collectionNeedsPass(const CatalogCollection& collection, const CatalogStore& catalogStore) const;
    // The published collections that are not paused and are staged or need a pass, in published order.
    QList<CatalogCollection> collectionsMissingTitles(const CatalogStore& catalogStore) const;
    // At the end of a pass: books one more attempt for each of its collections that still needs a pass and
    // retries them together after the longest of their delays.
    void scheduleFollowUp(QList<CatalogCollection> collections, QHash<QUuid, int> resolved,
                          CatalogStore* catalogStore, std::shared_ptr<ResolveBatchState> batch);
    QCoro::Task<void> unsubscribe(CatalogCollection collection, CatalogStore* catalogStore);
    void noteTitlesResolved(int count);
    void flushPendingSync();
    void pruneOrphanedTitles(QSet<QString> keeping);
    void removeFromPlex(QString imdbId, CatalogStore* catalogStore);
    void requestSubtitleReimport(LibraryTitle title, double afterSeconds);
    // Upkeep (+Upkeep, in publish/). At launch: the catalog store, the upkeep heartbeat, the network
    // monitor, the play-intent watcher and the catalog callbacks.
    static constexpr Millis kFirstBeat{180'000};
    static constexpr Millis kBeatInterval{900'000};
    static constexpr Millis kRecordingsRepickAge{43'200'000}; // a recordings re-pick at most this often
    static constexpr double kNetworkBackLinkCheck = 10;       // seconds
    void attach(CatalogStore* catalogStore);
    // The catalog store's synced and membership-shrunk callbacks and the watcher's watching callback, each
    // holding the supervisor weakly (attach installs them).
    void installCatalogCallbacks(CatalogStore* catalogStore);
    void publishedCatalogSynced(QUuid collectionId);
    void publishedMembershipShrunk();
    void forwardWatching(const QSet<QString>& titles);
    // The heartbeat: a beat 180 s after the start, then one 900 s after each beat. A new start replaces
    // the running heartbeat.
    void startHeartbeat(CatalogStore* catalogStore);
    // Starts failed engines again; while the film engine runs and the catalog store exists, also restarts
    // engines launched with an earlier Real-Debrid key, re-picks recordings and dubs and retries the
    // lists that miss titles. Returns at once.
    void heartbeatBeat(CatalogStore* catalogStore);
    // Each engine whose crash restarts are spent (failed) is started again in a task of its own.
    void restartIfDown();
    // Each running engine launched with another Real-Debrid key than the current one is restarted, one
    // after the other; nothing without a key or while a title plays.
    QCoro::Task<void> restartIfKeyChanged();
    // The network came back after an outage.
    void networkRestored(CatalogStore* catalogStore);
    // Companion versions (+Companions, in publish/): the setting changed (asks for a Plex pass, starts or
    // cancels the backfill); the backfill of 1080p companions for the library's films, one at a time.
    static constexpr Millis kCompanionPause{900};
    static constexpr int kCompanionSyncEvery = 10;
    void companionVersionsChanged();
    void backfillCompanions();
    void scheduleLinkCheck(double afterSeconds);
    QCoro::Task<void> runLinkCheck(CancelToken token);
    // Resolves the published titles again and moves each whose best release changed (all titles, or only
    // those playing a cinema recording or a dub); returns at once.
    void repickReleases(bool recordingsOnly);

    // Fields of that work (plain storage; whoever changes one calls notifyJobsChanged()).
    TaskHandle heartbeatTask;
    QHash<QUuid, int> followUpAttempts;
    TaskHandle followUpTask;
    QSet<QUuid> followUpScheduledIds;
    int pendingFlushCount = 0;
    QDateTime lastFlushAt{QDate(1, 1, 1), QTime(0, 0), Qt::UTC}; // the distant past
    TaskHandle flushTask;
    QSet<QUuid> resolvingIds;
    QSet<QUuid> applyingIds;
    QHash<QUuid, ResolveHandle> resolveTasks;
    TaskHandle companionBackfillTask;
    std::optional<double> linkMbps;
    bool linkChecking = false;
    TaskHandle linkCheckTask;
    TaskHandle rerankTask;
    std::optional<QDateTime> recordingsCheckedAt;
    int rerankGeneration = 0;
    void notifyJobsChanged() { Q_EMIT jobsChanged(); }

  Q_SIGNALS:
    void stateChanged(qm::EngineState state);
    void lastErrorChanged(const std::optional<QString>& message);
    void entryCountChanged(int count);
    void stuckChanged();
    void tvInstanceChanged();
    void bundledEngineChanged();
    void catalogStoreChanged();
    // One of the publishing and upkeep fields above changed.
    void jobsChanged();

  private:
    // A stop came while a start waited for the engine's health.
    struct StartAbandoned : std::exception {};
    // A dmnfs that listens at an instance's control address (127.0.0.1 and its control port), with a
    // handle that signals that very process; with `orNfs`, also one that listens on its NFS port.
    struct Listener {
        pid_t pid = 0;
        std::shared_ptr<PidHandle> handle;
    };
    static std::optional<Listener> findListener(const EngineInstance& instance, bool orNfs = false);
    // Whether any process, of any user, listens where a call to the instance's control address goes.
    static bool controlPortTaken(const EngineInstance& instance);
    // The owner's token goes with the calls to the instance's control address only while /proc has shown
    // this instance's engine listening there (see EngineStatusClient::setOwnerToken); empty takes it back.
    static void entrustControlAddress(const EngineInstance& instance, const QString& token);
    // Whether the process is this instance's engine: the installed dmnfs, started on its entries file.
    static bool isInstanceEngine(pid_t pid, const EngineInstance& instance);
    QCoro::Task<void> restartAfter(Millis delay, std::weak_ptr<EngineInstance> instance, CancelToken token);
    static QCoro::Task<void> settleRestartCount(std::weak_ptr<EngineInstance> instance, Clock* clock,
                                                CancelToken token);
    QCoro::Task<void> watchFolder(std::weak_ptr<EngineInstance> instance, CancelToken token);
    QCoro::Task<void> tailLog(std::weak_ptr<EngineInstance> instance, CancelToken token);
    // Runs `call(supervisor)` in a detached task's body only while the supervisor still exists.
    template <typename Call> static QCoro::Task<void> ifAlive(QPointer<EngineSupervisor> self, Call call) {
        if (self) co_await call(*self);
    }
    // The launched engine when it runs, else the adopted one.
    EngineProcess* currentEngine(const EngineInstance& instance) const;
    // Appends the library's entries to the films list and the series list, each where given.
    void appendEntries(QList<EngineEntry>* films, QList<EngineEntry>* series) const;
    // Writes the list to the instance's entries file (atomically, 0600); throws FileError.
    void writeEntriesFile(const EngineInstance& instance, const QList<EngineEntry>& entries);
    void scheduleResend(Instance instance);
    QCoro::Task<void> resendAfterPlayback(Instance instance);
    void scheduleReplacement(Instance instance, QString reason);
    QCoro::Task<void> replaceAfterPlayback(Instance instance, QString reason);

    AppConfig& config_;
    LibraryStore& store_;
    Clock* clock_;
    CancelToken life_;
    HttpClient http_;
    QString dataFolder_;
    std::shared_ptr<DefaultsStore> defaults_;
    QString movieNfsAddress_;
    QString tvNfsAddress_;
    FolderProbe folderProbe_;

    State state_ = State::stopped;
    std::optional<QString> lastError_;
    int entryCount_ = 0;
    QSet<Kind> stuck_;
    EngineRunState* runState_;
    EngineLog* log_;
    Instance movie_;
    Instance tvInstance_;
    std::optional<QString> bundledEngine_;
    std::optional<QString> bundledMounter_;
    std::optional<QString> appVersion_;
    QPointer<CatalogStore> catalogStore_;
    std::unique_ptr<PlexSyncLoop> coordinator_;
    NetworkReach* network_;
    ActivityLog* activity_;  // null: ActivityLog::shared(), made when first needed
    bool reachSaid_ = false; // the library folder's reach was found blocked and said so
    // The start failure last said in the activity, per engine, so that retries say a reason once.
    QHash<Kind, QString> startFailureSaid_;
    TaskHandle safetyTicks_;
    PlayIntentFactory makeIntentWatcher_;
    std::unique_ptr<PlayIntentWatching> intentWatcher_;
    bool reclaiming_ = false; // the launch reclaim runs
    std::shared_ptr<EpisodeOnDemandResolver> episodeResolver_;
};

} // namespace qm
