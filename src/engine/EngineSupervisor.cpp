/*
 * Takes a film engine and, when one is set, a series engine through start, readiness, stop and
 * quit, and mirrors the film engine's state for observers. startEngine writes the entries file,
 * launches the process, waits for health, mounts the folder and sets up the Plex section before it
 * declares the instance running; engineBecameReady then starts the watchdog and the timer that
 * forgives earlier crashes. A stop can come while a start is waiting, so each stop raises the
 * instance's generation, which the start compares with the one it began with. Both check after
 * each wait that the supervisor still exists.
 */
#include "engine/EngineSupervisor.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <csignal>

#include "core/ActivityLog.h"
#include "core/DataFolder.h"
#include "core/SettingsDefaults.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineRunState.h"
#include "engine/EngineStatusClient.h"
#include "engine/NetworkReach.h"
#include "engine/PidText.h"
#include "platform/Files.h"
#include "platform/Observable.h"
#include "plex/PlexSyncCoordinator.h"

namespace qm {

EngineSupervisor::Err::Err(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

namespace {

// The user-facing text of whatever a start step threw.
QString describe(const std::exception& e) {
    // These two types carry their text as a QString and are asked first. Err hands what() UTF-8
    // bytes, which fromLocal8Bit could garble under a locale that isn't UTF-8.
    if (const auto* err = dynamic_cast<const EngineSupervisor::Err*>(&e)) return err->message();
    if (const auto* launch = dynamic_cast<const EngineProcess::LaunchError*>(&e)) return launch->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

// Takes the first candidate that is an executable regular file, so a copy beside the program wins
// over the libexec one, and both win over the build folder, which is searched only when its macro
// is defined. Gives nullopt when none fits.
std::optional<QString> bundledExecutable(const QString& name) {
    QStringList candidates;
    const QString programFolder = QCoreApplication::applicationDirPath();
    // With an empty folder the first candidate would become "/" plus the name, a file at the root
    // of the file system.
    if (!programFolder.isEmpty())
        candidates << programFolder + u'/' + name
                   << programFolder + QStringLiteral("/../libexec/quillmoor/") + name;
#ifdef QM_ENGINE_BUILD_FOLDER
    candidates << QStringLiteral(QM_ENGINE_BUILD_FOLDER "/") + name
               << QStringLiteral(QM_ENGINE_BUILD_FOLDER "/mount/") + name;
#endif
    for (const QString& path : candidates) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
    }
    return std::nullopt;
}

// Each null or empty field of the setup falls back to a shared or default object here. Members are
// initialised in the order of their declaration, so http_, which is given clock_, has to stay
// declared after it.
EngineSupervisor::EngineSupervisor(AppConfig& config, LibraryStore& store, Setup setup, QObject* parent)
    : QObject(parent), config_(config), store_(store), clock_(setup.clock ? setup.clock : &Clock::shared()),
      http_(nullptr, clock_), dataFolder_(setup.dataFolder.isEmpty() ? appSupportFolder() : setup.dataFolder),
      defaults_(setup.defaults ? setup.defaults : settingsDefaults()),
      movieNfsAddress_(setup.movieNfsAddress), tvNfsAddress_(setup.tvNfsAddress),
      folderProbe_(setup.folderProbe ? std::move(setup.folderProbe) : FolderProbe(probeLibraryFolder)),
      runState_(new EngineRunState(this)), log_(new EngineLog(setup.logFile, this)),
      bundledEngine_(std::move(setup.bundledEngine)), bundledMounter_(std::move(setup.bundledMounter)),
      appVersion_(std::move(setup.appVersion)),
      network_(setup.network ? setup.network : &NetworkReach::shared()), activity_(setup.activity),
      makeIntentWatcher_(std::move(setup.makeIntentWatcher)) {
    // The series instance made in the loop below only lends its file paths and is dropped after
    // it; it does not become tvInstance_.
    movie_ = makeInstance(Kind::movie);
    // The entries files and pid files are written atomically; a save a kill cut short left its temporary
    // file beside them. Nothing of this supervisor writes them yet.
    for (const Instance& instance : {movie_, makeInstance(Kind::tv)})
        for (const QString& file : {instance->configURL, instance->pidFileURL})
            removeLeftoverTemporaries(file);
    // Cancelled from QObject's own destructor, where `destroyed` goes out once every QPointer to the
    // supervisor reads null: a task or request woken by it sees the supervisor gone and touches nothing.
    connect(this, &QObject::destroyed, [life = life_]() mutable { life.cancel(); });

    // The callbacks hold the supervisor weakly: the loop may outlive it inside a running pass.
    QPointer<EngineSupervisor> self(this);
    PlexSyncLoop::Callbacks callbacks;
    callbacks.applyEngineConfig = [self]() -> QCoro::Task<EngineApplyResult> {
        if (!self) co_return EngineApplyResult{};
        co_return co_await self->applyConfig();
    };
    callbacks.isRunning = [self] { return self && self->state_ == State::running; };
    // The film engine's address is listed whatever its state, the series engine's only while that
    // engine is running.
    callbacks.activeControlURLs = [self] {
        QList<QUrl> urls;
        if (!self) return urls;
        if (self->movie_->controlURL) urls.append(*self->movie_->controlURL);
        const Instance& tv = self->tvInstance_;
        if (tv && tv->state == State::running && tv->controlURL) urls.append(*tv->controlURL);
        return urls;
    };
    callbacks.log = logSink();
    HttpClient* http = &http_;
    // Nullopt means that no status came, while an engine that answers with no entries gives an
    // empty list; the two must stay distinct. The check of self comes before http is used, because
    // that pointer leads into the supervisor. After the wait only local values are read, so no
    // second check is needed.
    callbacks.engineFiles = [self, http](QUrl url) -> QCoro::Task<std::optional<QList<EngineFileSize>>> {
        if (!self) co_return std::nullopt;
        const auto status = co_await EngineStatusClient::status(url, http, self->life_);
        if (!status) co_return std::nullopt;
        QList<EngineFileSize> files;
        for (const auto& entry : status->entries)
            files.append({entry.name, entry.size, entry.sizeVerified});
        co_return files;
    };
    if (setup.makePlexSync)
        coordinator_ = setup.makePlexSync(config_, store_, std::move(callbacks), *clock_);
    else
        coordinator_ = std::make_unique<PlexSyncCoordinator>(config_, store_, std::move(callbacks),
                                                             PlexSyncSetup{clock_, dataFolder_});
    PlexSyncLoop* loop = coordinator_.get();
    safetyTicks_ = TaskHandle::start(
        [loop](CancelToken token) -> QCoro::Task<void> { return loop->runSafetyTicks(kSafetyTick, token); },
        life_);
}

std::optional<QString> EngineSetup::programVersion() {
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) return std::nullopt;
    return version;
}

EngineSupervisor::~EngineSupervisor() {
    // The safety tick calls into the sync loop, which goes with the members.
    safetyTicks_.cancel();
    heartbeatTask.cancel();
    companionBackfillTask.cancel();
    // The engines keep running; this side's tasks and requests end with `life_`.
}

EngineSupervisor::Instance EngineSupervisor::makeInstance(Kind kind) const {
    return std::make_shared<EngineInstance>(kind, config_, dataFolder_,
                                            kind == Kind::movie ? movieNfsAddress_ : tvNfsAddress_);
}

// Signals on each call, even when the same instance is set again. Null means no series engine,
// which the readers here check for.
void EngineSupervisor::setTvInstance(Instance instance) {
    tvInstance_ = std::move(instance);
    Q_EMIT tvInstanceChanged();
}

void EngineSupervisor::setBundledEngine(std::optional<QString> path) {
    if (assignIfChanged(bundledEngine_, std::move(path))) Q_EMIT bundledEngineChanged();
}

// The supervisor and the sync coordinator must hold the same catalog, so both are changed before
// the signal goes out.
void EngineSupervisor::setCatalogStore(CatalogStore* catalogStore) {
    catalogStore_ = catalogStore;
    coordinator_->catalogStore = catalogStore;
    Q_EMIT catalogStoreChanged();
}

// Made at the first request and then kept. Without a factory the result is null, so callers test
// it before use.
PlayIntentWatching* EngineSupervisor::intentWatcher() {
    if (!intentWatcher_ && makeIntentWatcher_) intentWatcher_ = makeIntentWatcher_(*this);
    return intentWatcher_.get();
}

// The log is a child of the supervisor, and the sink may be kept by something that outlives both.
// It therefore holds the log weakly and drops lines once the log is gone.
std::function<void(const QString&)> EngineSupervisor::logSink() const {
    QPointer<EngineLog> log(log_);
    return [log](const QString& line) {
        if (log) log->append(line);
    };
}

// ---- State mirroring

void EngineSupervisor::setState(State state, EngineInstance& instance) {
    // The instance's own state changes first, so whoever is told through stateChanged already
    // finds it up to date. A series instance stops here: its state is never mirrored.
    instance.state = state;
    if (&instance != movie_.get()) return;
    assignAndNotify(this, state_, state, &EngineSupervisor::stateChanged);
    runState_->setState(state);
}

void EngineSupervisor::setEntryCount(int count, EngineInstance& instance) {
    instance.entryCount = count;
    if (&instance == movie_.get())
        assignAndNotify(this, entryCount_, count, &EngineSupervisor::entryCountChanged);
}

// Only film errors are shown through lastError_; a failed series start is told by the engine log
// and the activity log.
void EngineSupervisor::setLastError(std::optional<QString> message, const EngineInstance& instance) {
    if (&instance != movie_.get()) return;
    assignAndNotify(this, lastError_, std::move(message), &EngineSupervisor::lastErrorChanged);
}

// ---- Start and stop

QCoro::Task<void> EngineSupervisor::start() {
    // A start asked for from outside replaces a crash restart that is still waiting and gets the
    // full number of restart attempts again.
    movie_->restartTask.cancel();
    movie_->restartTask = TaskHandle();
    movie_->restartAttempts = 0;
    co_await startEngine(movie_, buildEntries().first);
}

QCoro::Task<void> EngineSupervisor::startEngine(Instance instance, QList<EngineEntry> entries) {
    // No wait lies between this check and the change to starting, so a second call finds the
    // instance starting and returns without launching another engine.
    if (instance->state != State::stopped && instance->state != State::failed) co_return;
    QPointer<EngineSupervisor> self(this);
    const int generation = instance->generation;
    setState(State::starting, *instance);
    setLastError(std::nullopt, *instance);

    co_await clearLeftovers(instance);
    if (!self) co_return;

    std::optional<QString> failure;
    bool abandoned = false;
    try {
        install();
        // Has to be on disk before launch(), which passes the engine this file's path.
        writeEntriesFile(*instance, entries);
        instance->lastConfigFingerprint = configFingerprint(entries);
        instance->lastVisibleConfigFingerprint = visibleConfigFingerprint(entries);
        setEntryCount(int(entries.size()), *instance);
        launch(instance);
        co_await waitForHealth(instance);
        if (!self) co_return;
        co_await mountLibraryFolder(instance);
    } catch (const StartAbandoned&) {
        abandoned = true;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self) co_return;

    // A stop that came while the start waited is not undone by declaring the engine running.
    const auto stoppedMeanwhile = [&] { return abandoned || instance->generation != generation; };
    if (!failure && !stoppedMeanwhile()) {
        // A section that can't be set up is logged in there and doesn't fail the start: the engine
        // and its folder work without it.
        co_await ensurePlexLibrary(instance);
        if (!self) co_return;
        // An engine that ended after its health answered is this start's to fail: its exit restarts
        // nothing while the instance is starting, so "running" would be a dead engine nobody restarts.
        if (!stoppedMeanwhile() && !currentEngine(*instance)) failure = kStoppedUnexpectedly;
    }
    if (failure) {
        setLastError(failure, *instance);
        log_->append(instance->label + QStringLiteral(" start failed: ") + *failure);
        // Where a person looks: once for each reason, however often the start is tried again.
        if (startFailureSaid_.value(instance->kind) != *failure) {
            startFailureSaid_.insert(instance->kind, *failure);
            (activity_ ? *activity_ : ActivityLog::shared())
                .record(ActivityLog::Event::Kind::Warning,
                        instance->kind == Kind::movie ? QStringLiteral("The films engine couldn't start")
                                                      : QStringLiteral("The series engine couldn't start"),
                        *failure);
        }
        // stopEngine leaves the instance stopped, so failed is set only after it returns; set
        // earlier from here, the state would skip stopping but the order of signals would change.
        co_await stopEngine(instance);
        if (!self) co_return;
        setState(State::failed, *instance);
        co_return;
    }
    // A second stop is needed because the first may have found nothing to end. Say the start read
    // generation 4 and a stop during clearLeftovers raised it to 5: no process existed yet,
    // launch() still ran, and waitForHealth took 5 as its own generation and passed. Only the
    // comparison of 5 with 4 notices it, and the engine launched since is ended here.
    if (stoppedMeanwhile()) {
        log_->append(instance->label + QStringLiteral(" start abandoned — stopped while starting"));
        co_await stopEngine(instance);
        co_return;
    }
    setState(State::running, *instance);
    startFailureSaid_.remove(instance->kind); // a failure after this one is news again
    log_->append(instance->label + QStringLiteral(" ready — library folder at ") + instance->mountpoint);
    engineBecameReady(instance);
}

// Raises the generation before its first wait, so a start in progress can notice it. The folder is
// unmounted while the engine can still answer for it, and only then is the engine signalled. The
// exit is not waited for. An engine that dies during the unmount isn't restarted, since
// engineExited restarts only a running instance.
QCoro::Task<void> EngineSupervisor::stopEngine(Instance instance) {
    QPointer<EngineSupervisor> self(this);
    ++instance->generation;
    for (TaskHandle* task : {&instance->restartTask, &instance->stableTask, &instance->mountWatchdogTask}) {
        task->cancel();
        *task = TaskHandle();
    }
    if (instance->kind == Kind::movie)
        if (PlayIntentWatching* watcher = intentWatcher()) watcher->stop();
    if (instance->state != State::failed) setState(State::stopping, *instance);

    co_await unmountAndRemoveMountpoint(instance);
    if (!self) co_return;

    std::optional<pid_t> signalled;
    // Asked after the unmount, as the engine may have ended meanwhile, and before the resets
    // below, which let go of the handles it is found by.
    if (EngineProcess* engine = currentEngine(*instance)) {
        engine->sendSignal(SIGTERM);
        signalled = engine->pid();
    }
    instance->exitSource.reset();
    instance->process.reset();
    instance->adoptedPID.reset();
    entrustControlAddress(*instance, {});
    removePidFile(*instance, signalled);
    if (instance->state != State::failed) setState(State::stopped, *instance);
    log_->append(instance->label + QStringLiteral(" engine stopped"));
}

// Prefers the process launched by this run; an adopted engine counts only with both its id and its
// exit source. The pointer is borrowed from the instance, so a caller that waits must keep the
// shared pointer, as terminateEngine does.
EngineProcess* EngineSupervisor::currentEngine(const EngineInstance& instance) const {
    if (instance.process && instance.process->isRunning()) return instance.process.get();
    if (instance.adoptedPID && instance.exitSource && instance.exitSource->isRunning())
        return instance.exitSource.get();
    return nullptr;
}

void EngineSupervisor::engineBecameReady(Instance instance) {
    stuck_.remove(instance->kind);
    Q_EMIT stuckChanged();
    sendCacheBudget();
    const bool films = instance->kind == Kind::movie;
    if (films)
        if (PlayIntentWatching* watcher = intentWatcher()) watcher->start();
    // Plex is given time to take in a (re)started library before its items are judged.
    coordinator_->warmupUntil = clock_->now().addMSecs(kWarmupWindow.count());
    startMountWatchdog(instance);
    // Comes after warmupUntil is set, so the sync asked for here already finds the new window.
    if (films) requestPlexSync();

    instance->stableTask.cancel();
    std::weak_ptr<EngineInstance> weak = instance;
    Clock* clock = clock_;
    instance->stableTask = TaskHandle::start(
        [weak, clock](CancelToken token) -> QCoro::Task<void> {
            return settleRestartCount(weak, clock, token);
        },
        life_);
}

// Clears the crash count once an engine has run for kStableAfter. After two crashes the count is 2
// and the next delay would be four times kFirstRestartDelay; once cleared, it is one time again.
// An earlier exit cancels this task, so quick crashes keep adding up to kRestartLimit.
QCoro::Task<void> EngineSupervisor::settleRestartCount(std::weak_ptr<EngineInstance> weak, Clock* clock,
                                                       CancelToken token) {
    try {
        co_await clock->sleep(kStableAfter, token);
    } catch (const Cancelled&) {
    }
    // A cancelled sleep also ends up here, so this one check covers both ways out of the wait.
    if (token.isCancelled()) co_return;
    if (const auto instance = weak.lock()) instance->restartAttempts = 0;
}

// ---- Quit

void EngineSupervisor::prepareForQuit() {
    if (PlayIntentWatching* watcher = intentWatcher()) watcher->stop();
    for (const Instance& instance : {movie_, tvInstance_}) {
        if (!instance) continue;
        // Blocks until the unmount has been tried, before the engine that serves the folder is
        // told to end.
        unmount(instance->mountpoint);
        if (EngineProcess* engine = currentEngine(*instance)) engine->sendSignal(SIGTERM);
    }
}

} // namespace qm
