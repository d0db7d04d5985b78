// The engine process: launch, health wait, exit and crash restart, termination by signal.
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <csignal>

#include "core/AppConfig.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"

namespace qm {

void EngineSupervisor::launch(const Instance& instance) {
    const QStringList arguments{
        QStringLiteral("-config"),  instance->configURL,       QStringLiteral("-nfs"),   instance->nfsAddr,
        QStringLiteral("-control"), instance->controlHostPort, QStringLiteral("-mount"), instance->mountpoint,
        QStringLiteral("-log"),     instance->engineLogPath()};
    // What a tool gets, the engine's own settings (a test's version and limits, where the system keeps its
    // certificates, the proxy its fetches go through as the program's do) and the Real-Debrid key, also
    // when it is empty, and the owner's token: none of the program's other keys.
    QStringList environment = minimalEnvironment(
        QStringList{QStringLiteral("QM_ENGINE_VERSION"), QStringLiteral("DMNFS_*"),
                    QStringLiteral("SSL_CERT_FILE"), QStringLiteral("SSL_CERT_DIR"),
                    QStringLiteral("http_proxy"), QStringLiteral("HTTP_PROXY"), QStringLiteral("https_proxy"),
                    QStringLiteral("HTTPS_PROXY"), QStringLiteral("no_proxy"), QStringLiteral("NO_PROXY")} +
        sanitizerVariables());
    const QString key = config_.rdKey();
    environment << QStringLiteral("DM_RD_KEY=") + key;
    const QString token = ownerToken(true);
    environment << QStringLiteral("DM_CONTROL_TOKEN=") + token;
    instance->launchedRDKey = key;
    // The engine answers only its owner, but until the health wait finds it listening on its port whatever
    // listens there is a stranger: no call carries the token before then.
    instance->launchToken = token;
    entrustControlAddress(*instance, {});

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

void EngineSupervisor::entrustControlAddress(const EngineInstance& instance, const QString& token) {
    if (instance.controlURL) EngineStatusClient::setOwnerToken(*instance.controlURL, token);
}

QString EngineSupervisor::ownerToken(bool make) {
    const QString path = dataFolder_ + u'/' + kOwnerTokenFile;
    if (const FileRead read = readWholeFile(path, 4096); read.status == FileRead::Status::Read) {
        const QString token = QString::fromLatin1(read.bytes).trimmed();
        if (!token.isEmpty()) return token;
    }
    if (!make) return {};
    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    const QString token = QString::fromLatin1(random.toHex());
    try {
        writeFileAtomically(path, token.toLatin1(), kPrivateFile);
    } catch (const FileError& e) {
        // The engine still gets it; a later run cannot adopt that engine and starts another.
        log_->append(QStringLiteral("[supervisor] couldn't keep the engines' owner token: ") +
                     QString::fromLocal8Bit(e.what()));
    }
    return token;
}

QString EngineSupervisor::startFailure(const EngineInstance& instance, int status) const {
    // The engine starts its log afresh at each launch; a start that fails says why in its last line.
    QString said;
    if (const FileRead read = readWholeFile(instance.engineLogPath(), 1 << 20);
        read.status == FileRead::Status::Read) {
        const QStringList lines = QString::fromUtf8(read.bytes).split(u'\n', Qt::SkipEmptyParts);
        if (!lines.isEmpty()) {
            static const QRegularExpression stamp(
                QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
            const QString last = QString(lines.last()).remove(stamp).trimmed();
            if (last.contains(QLatin1String("cannot "))) said = last;
        }
    }
    if (said.isEmpty())
        return kEngineDidNotStart + QStringLiteral("it ended at once (status %1).").arg(status);
    QString text = kEngineDidNotStart + said + u'.';
    static const QRegularExpression port(QStringLiteral("cannot listen on port (\\d+)"));
    if (const QRegularExpressionMatch held = port.match(said); held.hasMatch())
        text += QStringLiteral(" Another program holds port %1: quit it, or give Quillmoor other ports (the "
                               "controlURLString setting; the README says how).")
                    .arg(held.captured(1));
    return text;
}

QCoro::Task<void> EngineSupervisor::waitForHealth(Instance instance) {
    if (!instance->controlURL) throw Err(kBadControlURL);
    QPointer<EngineSupervisor> self(this);
    const int generation = instance->generation;
    // Kept here: its exit handling lets go of the instance's own.
    const std::shared_ptr<EngineProcess> engine = instance->process;
    const std::optional<qint64> pid = engine ? std::optional<qint64>(engine->pid()) : std::nullopt;
    for (int check = 0; check < kHealthChecks; ++check) {
        const bool healthy = co_await EngineStatusClient::healthz(instance->controlURL, &http_, life_, pid);
        if (!self || instance->generation != generation) throw StartAbandoned();
        if (healthy && pid && listeningEnginePID(*instance) == pid) {
            entrustControlAddress(*instance, instance->launchToken);
            co_return;
        }
        // An engine that ended has said why in its log: no later check can succeed.
        if (engine && !engine->isRunning())
            throw Err(startFailure(*instance, engine->terminationStatus().value_or(-1)));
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
    entrustControlAddress(*instance, {}); // its port may be anyone's now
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
