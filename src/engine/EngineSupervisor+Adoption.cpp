// Engines left running by an earlier run of the program: taken back at launch (adopted) when they are
// this data folder's engine, ended otherwise, and replaced a minute later when their version differs.
#include <QCryptographicHash>
#include <QPointer>

#include <unistd.h>

#include "core/AppConfig.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"
#include "platform/DefaultsStore.h"
#include "platform/Files.h"
#include "platform/Mount.h"

namespace qm {

QCoro::Task<void> EngineSupervisor::reclaimEnginesAtLaunch(bool uiTest) {
    QPointer<EngineSupervisor> self(this);
    // Until the end, configuration applies leave the series engine to this reclaim (see applyConfig).
    struct Reclaiming {
        QPointer<EngineSupervisor> supervisor;
        ~Reclaiming() {
            if (supervisor) supervisor->reclaiming_ = false;
        }
    } reclaiming{self};
    reclaiming_ = true;
    // Said once a run, before any engine is called: the setting's host is not where the calls go.
    if (const auto host = config_.unusedControlHost())
        log_->append(movie_->label + QStringLiteral(" the control address names the host ") + *host +
                     QStringLiteral(", where the engines do not listen: they are called at ") +
                     AppConfig::kEngineHost + QStringLiteral(" on its ports"));
    if (!tvInstance_) setTvInstance(makeInstance(Kind::tv));
    QSet<QString> adopted;
    for (const Instance& instance : {movie_, tvInstance_}) {
        if (!uiTest) {
            const bool taken = co_await adoptRunningEngine(instance);
            if (!self) co_return;
            if (taken) {
                adopted.insert(instance->mountpoint);
                continue;
            }
        }
        co_await cleanUpOrphanedEngine(instance);
        if (!self) co_return;
    }
    co_await clearStaleMounts(uiTest, adopted);
    if (!self) co_return;
    if (reclaimHooks.migrateLibraryToFixedPath) co_await reclaimHooks.migrateLibraryToFixedPath(uiTest);
}

QCoro::Task<bool> EngineSupervisor::adoptRunningEngine(Instance instance) {
    if (instance->state != State::stopped && instance->state != State::failed) co_return false;
    QPointer<EngineSupervisor> self(this);
    setState(State::starting, *instance);
    const auto notAdopted = [&] {
        entrustControlAddress(*instance, {});
        setState(State::stopped, *instance);
        return false;
    };
    const auto notOurs = [&] {
        log_->append(instance->label +
                     QStringLiteral(" not adopting what answers on the control port: it is not this "
                                    "program's engine"));
        return notAdopted();
    };

    // Nothing is sent to the control port before /proc shows who listens there: only the process that
    // listens on it (made by this user) and is this instance's engine (this data folder's dmnfs, started
    // on this instance's entries file) is ever given the owner's token, or watched, signalled or restarted
    // as ours.
    const auto listener = findListener(*instance);
    if (!listener || !isInstanceEngine(listener->pid, *instance)) {
        if (listener || controlPortTaken(*instance)) co_return notOurs();
        co_return notAdopted(); // nothing listens: no engine was left running
    }

    // The token the engine was launched with: adopted, it answers every call that carries it.
    const QString token = ownerToken(false);
    entrustControlAddress(*instance, token);
    const auto reply =
        co_await EngineStatusClient::adopt(instance->controlURL, qint32(::getpid()), &http_, life_, token);
    if (!self) co_return false;
    if (!reply) co_return notAdopted();
    // The answer names the process that gave it: another than the one found is not the engine proven.
    if (reply->pid && *reply->pid >= 2 && pid_t(*reply->pid) != listener->pid) co_return notOurs();
    const pid_t pid = listener->pid;
    if (!watchAdoptedExit(instance, pid)) co_return notAdopted();
    if (!listener->handle->sendSignal(0)) { // gone meanwhile: the id watched may be another process's now
        instance->exitSource.reset();
        instance->adoptedPID.reset();
        co_return notAdopted();
    }
    try {
        writeFileAtomically(instance->pidFileURL, QByteArray::number(pid));
    } catch (const FileError&) {
        // Only the orphan clean-up of a later run reads it.
    }

    const qint64 offset =
        defaults_->intValue(QStringLiteral("engineLogOffset.") + instance->kindName()).value_or(0);
    startLogTail(instance, quint64(std::max<qint64>(0, offset)));

    const QString key = config_.rdKey();
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
    // Another key (changed while the program was closed) leaves it empty: the heartbeat restarts the engine.
    instance->launchedRDKey = digest == reply->rdKeySha256 ? std::optional<QString>(key) : std::nullopt;

    auto [films, series] = buildEntries();
    const QList<EngineEntry> entries = instance->kind == Kind::movie ? std::move(films) : std::move(series);
    // What the engine serves is unknown (the library may have changed since it last read its file): the
    // current list is written and reloaded once below. Plex already sees what the engine showed, so only
    // a change against the current list counts as visible.
    instance->lastConfigFingerprint.reset();
    instance->lastVisibleConfigFingerprint = visibleConfigFingerprint(entries);
    setEntryCount(int(entries.size()), *instance);
    setState(State::running, *instance);
    log_->append(instance->label + QStringLiteral(" adopted the running engine (pid ") +
                 QString::number(pid) + QStringLiteral(", dmnfs ") + reply->version + u')');

    co_await writeConfig(instance, entries);
    if (!self) co_return false;
    // The engine may have ended during the reload; its exit handling owns the instance then.
    if (instance->state != State::running || instance->adoptedPID != pid) co_return true;
    engineBecameReady(instance);

    if (!reply->pid) {
        scheduleReplacement(instance, QStringLiteral("it predates this Quillmoor"));
    } else if (appVersion_ && *appVersion_ != reply->version && reply->version != QLatin1String("test")) {
        scheduleReplacement(instance, QStringLiteral("it's dmnfs ") + reply->version +
                                          QStringLiteral(" and this is Quillmoor ") + *appVersion_);
    }
    co_return true;
}

bool EngineSupervisor::watchAdoptedExit(const Instance& instance, pid_t pid) {
    const auto process = EngineProcess::attach(pid);
    if (!process) return false;
    instance->adoptedPID = pid;
    std::weak_ptr<EngineInstance> weak = instance;
    connect(process.get(), &EngineProcess::exited, this, [this, weak, pid](int) {
        const Instance current = weak.lock();
        // An exit after the instance was stopped or restarted is none of the instance's business.
        if (!current || current->adoptedPID != pid) return;
        engineExited(current, -1, pid);
    });
    instance->exitSource = process;
    return true;
}

void EngineSupervisor::scheduleReplacement(Instance instance, QString reason) {
    QPointer<EngineSupervisor> self(this);
    TaskHandle::start(
        [self, instance, reason](CancelToken) {
            return ifAlive(self, [instance, reason](EngineSupervisor& s) {
                return s.replaceAfterPlayback(instance, reason);
            });
        },
        life_);
}

QCoro::Task<void> EngineSupervisor::replaceAfterPlayback(Instance instance, QString reason) {
    QPointer<EngineSupervisor> self(this);
    Clock* clock = clock_;
    const CancelToken life = life_;
    do {
        co_await clock->sleep(kReplacementPause, life);
    } while (playbackActive());
    if (!self || instance->state != State::running || !instance->adoptedPID) co_return;
    log_->append(instance->label + QStringLiteral(" replacing the engine — ") + reason);
    co_await stopEngine(instance);
    if (!self) co_return;
    auto [films, series] = buildEntries();
    co_await startEngine(instance, instance->kind == Kind::movie ? std::move(films) : std::move(series));
}

QCoro::Task<void> EngineSupervisor::clearStaleMounts(bool uiTest, QSet<QString> keeping) {
    QPointer<EngineSupervisor> self(this);
    QStringList paths;
    if (reclaimHooks.legacyMountpoints) paths = reclaimHooks.legacyMountpoints(uiTest).values();
    const Instance tv = tvInstance_ ? tvInstance_ : makeInstance(Kind::tv);
    for (const QString& folder : {movie_->mountpoint, tv->mountpoint})
        if (!keeping.contains(folder)) paths.append(folder);
    for (const QString& path : paths) {
        co_await Mount::forceUnmount(path);
        if (!self) co_return;
        Mount::removeMountPoint(path); // only when empty
    }
}

} // namespace qm
