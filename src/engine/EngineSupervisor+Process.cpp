// The engine process: launch, health wait, exit and crash restart, termination by signal.
#include <QPointer>
#include <QProcessEnvironment>

#include <csignal>

#include "core/AppConfig.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"
#include "platform/Files.h"

namespace qm {

void EngineSupervisor::launch(const Instance& instance) {
    const QStringList arguments{
        QStringLiteral("-config"),  instance->configURL,       QStringLiteral("-nfs"),   instance->nfsAddr,
        QStringLiteral("-control"), instance->controlHostPort, QStringLiteral("-mount"), instance->mountpoint,
        QStringLiteral("-log"),     instance->engineLogPath()};
    // The program's environment with the Real-Debrid key, also when it is empty.
    QStringList environment;
    for (const QString& variable : QProcessEnvironment::systemEnvironment().toStringList())
        if (!variable.startsWith(QLatin1String("DM_RD_KEY="))) environment << variable;
    const QString key = config_.rdKey();
    environment << QStringLiteral("DM_RD_KEY=") + key;
    instance->launchedRDKey = key;

    const auto process = EngineProcess::spawn(instance->installedEngine(), arguments, environment);
    const pid_t pid = process->pid();
    EngineProcess* launched = process.get();
    connect(launched, &EngineProcess::exited, this, [this, instance, launched, pid](int status) {
        // An earlier engine of this instance ending after a newer one was launched changes nothing.
        if (instance->process && instance->process.get() != launched) return;
        engineExited(instance, status, pid);
    });
    instance->process = process;
    // A freshly launched engine starts its log from the beginning.
    startLogTail(instance, 0);
    try {
        writeFileAtomically(instance->pidFileURL, QByteArray::number(pid));
    } catch (const FileError&) {
        // Without the pid file a later run cannot find this engine as an orphan; it still runs.
    }
    log_->append(instance->label + QStringLiteral(" launched engine (pid ") + QString::number(pid) + u')');
}

QCoro::Task<void> EngineSupervisor::waitForHealth(Instance instance) {
    if (!instance->controlURL) throw Err(kBadControlURL);
    QPointer<EngineSupervisor> self(this);
    const int generation = instance->generation;
    for (int check = 0; check < kHealthChecks; ++check) {
        const bool healthy = co_await EngineStatusClient::healthz(instance->controlURL, &http_, life_);
        if (!self || instance->generation != generation) throw StartAbandoned();
        if (healthy) co_return;
        try {
            co_await clock_->sleep(kHealthPause, life_);
        } catch (const Cancelled&) {
        }
        if (!self || instance->generation != generation) throw StartAbandoned();
    }
    throw Err(kStartTimedOut);
}

void EngineSupervisor::engineExited(Instance instance, int status, std::optional<pid_t> pid) {
    if (!pid) {
        if (instance->process && instance->process->isRunning())
            pid = instance->process->pid();
        else
            pid = instance->adoptedPID;
    }
    removePidFile(*instance, pid);
    instance->process.reset();
    instance->adoptedPID.reset();
    instance->exitSource.reset();
    // Only an engine that should be running is restarted: a stop, or a start that will fail on its own,
    // owns the other cases.
    if (instance->state != State::running) return;

    for (TaskHandle* task : {&instance->stableTask, &instance->mountWatchdogTask}) {
        task->cancel();
        *task = TaskHandle();
    }
    // Nothing may keep waiting on the dead engine's folder.
    QPointer<EngineSupervisor> self(this);
    TaskHandle::start(
        [self, instance](CancelToken) {
            return ifAlive(self,
                           [instance](EngineSupervisor& s) { return s.disconnectLibraryFolder(instance); });
        },
        life_);

    const QString statusText = QString::number(status);
    if (instance->restartAttempts >= kRestartLimit) {
        setState(State::failed, *instance);
        stuck_.insert(instance->kind);
        Q_EMIT stuckChanged();
        setLastError(kStoppedUnexpectedly, *instance);
        log_->append(instance->label + QStringLiteral(" engine exited unexpectedly (status ") + statusText +
                     QStringLiteral("); giving up after ") + QString::number(kRestartLimit) +
                     QStringLiteral(" attempts"));
        return;
    }
    const int made = instance->restartAttempts++;
    const Millis delay = kFirstRestartDelay * (1 << made);
    log_->append(instance->label + QStringLiteral(" engine exited unexpectedly (status ") + statusText +
                 QStringLiteral("); will restart (attempt ") + QString::number(made + 1) + u'/' +
                 QString::number(kRestartLimit) + QStringLiteral(") in ") +
                 QString::number(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                 QStringLiteral("s"));
    setState(State::stopped, *instance);
    std::weak_ptr<EngineInstance> weak = instance;
    instance->restartTask = TaskHandle::start(
        [self, delay, weak](CancelToken token) {
            return ifAlive(self, [delay, weak, token](EngineSupervisor& s) {
                return s.restartAfter(delay, weak, token);
            });
        },
        life_);
}

QCoro::Task<void> EngineSupervisor::restartAfter(Millis delay, std::weak_ptr<EngineInstance> weak,
                                                 CancelToken token) {
    QPointer<EngineSupervisor> self(this);
    try {
        co_await clock_->sleep(delay, token);
    } catch (const Cancelled&) {
    }
    if (token.isCancelled() || !self) co_return;
    const Instance instance = weak.lock();
    if (!instance) co_return;
    auto [films, series] = buildEntries();
    co_await startEngine(instance, instance->kind == Kind::movie ? std::move(films) : std::move(series));
}

QCoro::Task<void> EngineSupervisor::terminateEngine(Instance instance, CancelToken token) {
    QPointer<EngineSupervisor> self(this);
    EngineProcess* target = currentEngine(*instance);
    if (!target) co_return;
    // Keep the very process: its handle signals it and no other, whatever happens to the id.
    const std::shared_ptr<EngineProcess> engine =
        target == instance->process.get() ? instance->process : instance->exitSource;
    engine->sendSignal(SIGTERM);
    try {
        co_await clock_->sleep(kTerminateGrace, token);
    } catch (const Cancelled&) {
        co_return; // the engine ended (or the supervisor goes): nothing is left to kill
    }
    if (!self) co_return;
    if (currentEngine(*instance) == engine.get()) engine->sendSignal(SIGKILL);
}

} // namespace qm
