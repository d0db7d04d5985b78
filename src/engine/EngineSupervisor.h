#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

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
#include "platform/Clock.h"
#include "platform/Http.h"

namespace qm {

class AppConfig;
class DefaultsStore;
class EngineLog;
class EngineRunState;
class LibraryStore;
class LogFile;
class PidHandle;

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
    FolderProbe folderProbe; // empty: probeLibraryFolder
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
// +Config (the entry lists).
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

    // --- The entry lists (films, series) built from the library ---
    std::pair<QList<EngineEntry>, QList<EngineEntry>> buildEntries() const;

    // --- Process ---
    // Starts the installed engine; throws EngineProcess::LaunchError.
    void launch(const Instance& instance);
    // Until the engine answers 200 on "healthz"; throws Err (bad URL, time-out).
    QCoro::Task<void> waitForHealth(Instance instance);
    // The engine ended (status −1 and the id for an adopted one).
    void engineExited(Instance instance, int status, std::optional<pid_t> pid = std::nullopt);
    // SIGTERM, and SIGKILL 5 s later when the same engine still runs.
    QCoro::Task<void> terminateEngine(Instance instance);

    // --- Library folder ---
    QCoro::Task<void> mountLibraryFolder(Instance instance);
    QCoro::Task<void> unmountAndRemoveMountpoint(Instance instance);
    QCoro::Task<void> disconnectLibraryFolder(Instance instance);
    // Blocking: the quit path only.
    void unmount(const QString& mountpoint);
    void startMountWatchdog(const Instance& instance);

    // --- Leftovers, installation, log tail ---
    // The engine listening on the instance's control port, when it is the installed dmnfs.
    QCoro::Task<std::optional<pid_t>> listeningEnginePID(Instance instance);
    QCoro::Task<void> clearLeftovers(Instance instance);
    void removePidFile(const EngineInstance& instance, std::optional<pid_t> pid);
    // The data folders, and fresh copies of the engine and its mounter (0755). Throws Err.
    void install();
    void startLogTail(const Instance& instance, quint64 offset);

  Q_SIGNALS:
    void stateChanged(qm::EngineState state);
    void lastErrorChanged(const std::optional<QString>& message);
    void entryCountChanged(int count);
    void stuckChanged();
    void tvInstanceChanged();
    void bundledEngineChanged();

  private:
    // A stop came while a start waited for the engine's health.
    struct StartAbandoned : std::exception {};
    // A dmnfs that listens on an instance's control port, with a handle that signals that very process.
    struct Listener {
        pid_t pid = 0;
        std::shared_ptr<PidHandle> handle;
    };
    QCoro::Task<std::optional<Listener>> findListener(Instance instance);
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
    void abandonStart(const Instance& instance);

    AppConfig& config_;
    LibraryStore& store_;
    Clock* clock_;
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
};

} // namespace qm
