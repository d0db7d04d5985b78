// The library folder: mounting the engine's export, unmounting it, and the watchdog that notices a folder
// that stopped answering or lost its mount.
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include <atomic>

#include "core/ActivityLog.h"
#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "platform/FolderAccess.h"
#include "platform/Mount.h"

namespace qm {

namespace {

// A path as one word of a shell command.
QString shellWord(const QString& path) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+@%=:,-]+$"));
    if (plain.match(path).hasMatch()) return path;
    return u'\'' + QString(path).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

} // namespace

QCoro::Task<void> EngineSupervisor::mountLibraryFolder(Instance instance) {
    QPointer<EngineSupervisor> self(this);
    // A stale mount of an engine that died before goes first (inside mountNfs).
    const Mount::Result result =
        co_await Mount::mountNfs(instance->nfsPort(), instance->mountpoint, instance->installedMounter());
    if (!self) throw Cancelled();
    if (result.ok()) {
        checkLibraryReach(instance);
        co_return;
    }
    log_->append(instance->label + QStringLiteral(" library folder connect failed: ") + result.output);
    throw Err(kMountFailed);
}

// A Plex Media Server that runs as its own user ("plex", as Debian's packages install it) reaches the
// library through every folder above it; the data folder is made passable (0711), but a home folder
// that is 0700 hides the library whatever the mount allows. Worked out from each folder's mode and ACL
// for that user (any other user where there is no "plex"), and said once per run.
void EngineSupervisor::checkLibraryReach(const Instance& instance) {
    if (reachSaid_) return;
    const OtherUser plex = OtherUser::named(QStringLiteral("plex")).value_or(OtherUser::anyone());
    const QStringList blocking = foldersBlocking(QFileInfo(instance->mountpoint).absolutePath(), plex);
    if (blocking.isEmpty()) return;
    reachSaid_ = true;
    QStringList words;
    for (const QString& folder : blocking)
        words << shellWord(folder);
    const QString command = QStringLiteral("setfacl -m u:plex:x ") + words.join(u' ');
    const QString why = blocking.join(QStringLiteral(", ")) +
                        (blocking.size() == 1 ? QStringLiteral(" lets") : QStringLiteral(" let")) +
                        QStringLiteral(" no other user through");
    log_->append(instance->label + QStringLiteral(" Plex's own user can't reach the library folder: ") + why +
                 QStringLiteral("; to let the plex user through, run: ") + command);
    (activity_ ? *activity_ : ActivityLog::shared())
        .record(ActivityLog::Event::Kind::Warning, QStringLiteral("Plex can't reach the library folder"),
                why + QStringLiteral(". To let the plex user through, run: ") + command);
}

QCoro::Task<void> EngineSupervisor::unmountAndRemoveMountpoint(Instance instance) {
    co_await Mount::forceUnmount(instance->mountpoint);
    Mount::removeMountPoint(instance->mountpoint); // a folder that still holds files stays
}

QCoro::Task<void> EngineSupervisor::disconnectLibraryFolder(Instance instance) {
    QPointer<EngineSupervisor> self(this);
    co_await Mount::forceUnmount(instance->mountpoint);
    if (self)
        log_->append(instance->label + QStringLiteral(" disconnected library folder after unexpected exit"));
}

void EngineSupervisor::unmount(const QString& mountpoint) {
    const auto done = [](const Mount::Result& r) {
        return r.ok() || r.output.contains(QLatin1String("not currently mounted"));
    };
    if (done(Mount::forceUnmountSync(mountpoint))) return;
    QThread::msleep(300); // the quit path: blocking is what it asks for
    Mount::forceUnmountSync(mountpoint);
}

void EngineSupervisor::startMountWatchdog(const Instance& instance) {
    instance->mountWatchdogTask.cancel();
    QPointer<EngineSupervisor> self(this);
    std::weak_ptr<EngineInstance> weak = instance;
    instance->mountWatchdogTask = TaskHandle::start(
        [self, weak](CancelToken token) {
            return ifAlive(self, [weak, token](EngineSupervisor& s) { return s.watchFolder(weak, token); });
        },
        life_);
}

QCoro::Task<void> EngineSupervisor::watchFolder(std::weak_ptr<EngineInstance> weak, CancelToken token) {
    QPointer<EngineSupervisor> self(this);
    Clock* clock = clock_;
    const FolderProbe probe = folderProbe_;
    // Set while a probe's thread is out: a probe that hangs is abandoned, and no second one is sent after
    // it into the same hung folder (each would hold a thread until the mount goes).
    const auto probing = std::make_shared<std::atomic<bool>>(false);
    int misses = 0;
    for (;;) {
        try {
            co_await clock->sleep(kWatchdogInterval, token);
        } catch (const Cancelled&) {
        }
        if (token.isCancelled() || !self) co_return;
        Instance instance = weak.lock();
        if (!instance) co_return;
        if (instance->state != State::running) continue;

        FolderProbeResult result = FolderProbeResult::Failed;
        if (!probing->exchange(true)) {
            std::function<FolderProbeResult()> run = [probe, probing, path = instance->mountpoint] {
                const FolderProbeResult r = probe(path);
                probing->store(false);
                return r;
            };
            try {
                result = co_await race(kProbeLimit, std::move(run), clock, token);
            } catch (const Cancelled&) {
                co_return;
            }
        }
        if (token.isCancelled() || !self) co_return;
        if (result == FolderProbeResult::Mounted) {
            misses = 0;
            continue;
        }
        if (result == FolderProbeResult::NotMounted && instance->state == State::running) {
            // The engine answers but the folder lost its mount (or was removed): mount it again.
            log_->append(instance->label +
                         QStringLiteral(" library folder lost its mount — mounting it again"));
            bool mounted = true;
            try {
                co_await mountLibraryFolder(instance);
            } catch (const std::exception&) {
                mounted = false;
            }
            if (token.isCancelled() || !self) co_return;
            if (mounted) {
                misses = 0;
                continue;
            }
        }
        ++misses;
        log_->append(instance->label + QStringLiteral(" library folder liveness probe missed (") +
                     QString::number(misses) + u'/' + QString::number(kWatchdogMisses) + u')');
        if (misses < kWatchdogMisses) continue;
        log_->append(instance->label +
                     QStringLiteral(" library folder unresponsive for ~1 minute — restarting engine"));
        co_await terminateEngine(instance, token);
        if (!token.isCancelled()) misses = 0;
    }
}

} // namespace qm
