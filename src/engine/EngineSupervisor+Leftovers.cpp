// What sits around the engine process: the engine that listens on a control port, the leftovers of an
// earlier engine, pid files, and the installation of the engine and its mounter.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>

#include <csignal>

#include <unistd.h>

#include "core/DataFolder.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineSupervisor.h"
#include "engine/PidText.h"
#include "platform/Files.h"
#include "platform/Mount.h"
#include "platform/TcpListeners.h"

namespace qm {

namespace {

constexpr auto kExecutable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                             QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                             QFileDevice::ExeOther; // 0755

// The installed engine's path as the system names a running executable (links resolved); empty when the
// data folder is not there.
QString installedEnginePath(const EngineInstance& instance) {
    const QString folder = QFileInfo(instance.dataFolder).canonicalFilePath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/dmnfs");
}

// Whether the process runs that executable, or did (an engine started before the file was installed anew
// runs the replaced copy).
bool runsExecutable(pid_t pid, const QString& installed) {
    if (installed.isEmpty()) return false;
    char target[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0) return false;
    const QString exe = QString::fromLocal8Bit(target, n);
    return exe == installed || exe == installed + QStringLiteral(" (deleted)");
}

// Whether the process was started on this instance's entries file ("-config <file>"): the film and the
// series engine run the same installed executable.
bool servesEntriesOf(pid_t pid, const EngineInstance& instance) {
    QFile cmdline(QStringLiteral("/proc/") + QString::number(pid) + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> arguments = cmdline.readAll().split('\0');
    const QByteArray config = QFile::encodeName(instance.configURL);
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-config" && arguments[i + 1] == config) return true;
    return false;
}

// A fresh copy of `source` at `target`, mode 0755, put in place in one rename: an engine still running
// from the old copy keeps its own.
void installCopy(const QString& source, const QString& target) {
    const QString name = QFileInfo(target).fileName();
    const QString temporary = target + QStringLiteral(".installing");
    QFile::remove(temporary);
    QFile file(source);
    if (!file.copy(temporary))
        throw EngineSupervisor::Err(QStringLiteral("Couldn't install %1: %2").arg(name, file.errorString()));
    if (!QFile::setPermissions(temporary, kExecutable) ||
        ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(temporary);
        throw EngineSupervisor::Err(
            QStringLiteral("Couldn't install %1 in %2").arg(name, QFileInfo(target).path()));
    }
}

// The address and port the instance's engine listens on and is called at, from its control address
// ("127.0.0.1:<port>"); none when it names no port or no address.
std::optional<std::pair<QHostAddress, quint16>> controlAddressOf(const EngineInstance& instance) {
    const QString& text = instance.controlHostPort;
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const quint16 port = text.mid(colon + 1).toUShort(&ok);
    if (colon < 0 || !ok || port == 0) return std::nullopt;
    const QHostAddress address(text.left(colon));
    if (address.isNull()) return std::nullopt;
    return std::pair(address, port);
}

} // namespace

bool EngineSupervisor::isInstanceEngine(pid_t pid, const EngineInstance& instance) {
    return runsExecutable(pid, installedEnginePath(instance)) && servesEntriesOf(pid, instance);
}

std::optional<EngineSupervisor::Listener> EngineSupervisor::findListener(const EngineInstance& instance,
                                                                         bool orNfs) {
    const auto control = controlAddressOf(instance);
    // Read from /proc, never asked of lsof: a start must not wait on a tool that hangs behind a stalled
    // mount, nor depend on one being installed. Only the socket bound to the very address the engine's
    // calls go to proves who answers them: a listener on that port at another address never receives one.
    QList<quint64> sockets;
    if (control) sockets = listeningSocketInodes(control->second, false, {control->first});
    // The engine serves NFS on 127.0.0.1 alone, whatever address its command line names.
    if (orNfs && instance.nfsPort() != 0)
        sockets += listeningSocketInodes(instance.nfsPort(), false, {QHostAddress(QHostAddress::LocalHost)});
    if (sockets.isEmpty()) return std::nullopt;
    const QString installed = installedEnginePath(instance);
    for (const pid_t pid : runningProcessIds()) {
        if (pid <= 1 || !runsExecutable(pid, installed)) continue;
        // Held from before the checks: a later signal reaches this process or none.
        auto handle = std::make_shared<PidHandle>(pid);
        if (handle->isValid() && runsExecutable(pid, installed) && holdsSocket(pid, sockets))
            return Listener{pid, std::move(handle)};
    }
    return std::nullopt;
}

bool EngineSupervisor::controlPortTaken(const EngineInstance& instance) {
    const auto control = controlAddressOf(instance);
    if (!control) return false;
    // Whatever a call to that address would reach: a listener bound to it, or to every address.
    const QHostAddress& address = control->first;
    QList<QHostAddress> reaching{address, QHostAddress(QHostAddress::AnyIPv4),
                                 QHostAddress(QHostAddress::AnyIPv6)};
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        reaching.append(QHostAddress(QStringLiteral("::ffff:") + address.toString()));
    return !listeningSocketInodes(control->second, true, reaching).isEmpty();
}

std::optional<pid_t> EngineSupervisor::listeningEnginePID(const EngineInstance& instance) const {
    const auto listener = findListener(instance);
    if (!listener) return std::nullopt;
    return listener->pid;
}

QCoro::Task<void> EngineSupervisor::cleanUpOrphanedEngine(Instance instance) {
    QFile file(instance->pidFileURL);
    if (!file.open(QIODevice::ReadOnly)) co_return;
    const std::optional<pid_t> pid = parsePid(QString::fromUtf8(file.readAll()).trimmed());
    file.close();
    if (!pid || *pid < 2) co_return;
    QFile::remove(instance->pidFileURL);

    // Only a process that is still this instance's engine (the installed executable, started on this
    // instance's entries file) is ended: the id of a long-gone engine may belong to anything by now. The
    // ports it listens on do not decide: an earlier run may have given it another control address, and it
    // would hold its NFS port for ever. The handle is taken before the checks, so the signal reaches the
    // process checked or none.
    const PidHandle handle(*pid);
    if (!handle.isValid() || !isInstanceEngine(*pid, *instance)) co_return;
    handle.sendSignal(SIGKILL);
    log_->append(instance->label + QStringLiteral(" cleaned up orphaned engine (pid ") +
                 QString::number(*pid) + u')');
}

QCoro::Task<void> EngineSupervisor::clearLeftovers(Instance instance) {
    QPointer<EngineSupervisor> self(this);
    co_await Mount::forceUnmount(instance->mountpoint);
    if (!self) co_return;

    if (EngineProcess* engine = currentEngine(*instance)) {
        engine->sendSignal(SIGTERM);
        instance->process.reset();
        instance->adoptedPID.reset();
    }
    co_await cleanUpOrphanedEngine(instance);
    if (!self) co_return;

    Clock* clock = clock_;
    bool ended = true;
    // The engine launched next needs both ports. An engine on its way out (stopped, or killed just now as
    // an orphan) closes its control listener before it gives the NFS port back, and one an earlier run
    // started on another control address holds the NFS port alone: whichever holds either is ended.
    if (const auto leftover = findListener(*instance, true)) {
        leftover->handle->sendSignal(SIGKILL);
        log_->append(instance->label + QStringLiteral(" stopped a leftover engine holding its ports (pid ") +
                     QString::number(leftover->pid) + u')');
        // Its ports are free once it has ended, which the system decides.
        ended = co_await leftover->handle->waitForEnd(kPortFreePause * kPortFreeLookups, *clock, life_);
        if (!self) co_return;
    }
    // Until both ports are free (about 3 s at most); the health wait decides after that.
    for (int lookup = 0; ended && lookup < kPortFreeLookups; ++lookup) {
        if (!findListener(*instance, true)) break;
        co_await clock->sleep(kPortFreePause, life_);
        if (!self) co_return;
    }
    Mount::removeMountPoint(instance->mountpoint);
}

void EngineSupervisor::removePidFile(const EngineInstance& instance, std::optional<pid_t> pid) {
    if (!pid) return;
    QFile file(instance.pidFileURL);
    if (!file.open(QIODevice::ReadOnly)) return;
    const auto named = parsePid(QString::fromUtf8(file.readAll()).trimmed());
    file.close();
    if (named == pid) QFile::remove(instance.pidFileURL); // otherwise it names another engine now
}

void EngineSupervisor::install() {
    const QString tv = dataFolder_ + QStringLiteral("/tv");
    try {
        ensureDirectory(dataFolder_, kDataFolderMode);
        ensureDirectory(tv, kPrivateFolder);
        ensureDirectory(dataFolder_ + QStringLiteral("/probe-cache"), kPrivateFolder);
        ensureDirectory(tv + QStringLiteral("/probe-cache"), kPrivateFolder);
    } catch (const FileError& e) {
        throw Err(QString::fromLocal8Bit(e.what()));
    }
    if (!bundledEngine_) throw Err(kBundledEngineMissing);
    if (!bundledMounter_) throw Err(kBundledMounterMissing);
    installCopy(*bundledEngine_, dataFolder_ + QStringLiteral("/dmnfs"));
    installCopy(*bundledMounter_, dataFolder_ + QStringLiteral("/dmnfs-mount"));
}

} // namespace qm
