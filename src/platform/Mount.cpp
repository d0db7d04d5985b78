#include "platform/Mount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <QCoro/QCoroProcess>

#include <algorithm>
#include <functional>
#include <csignal>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/SystemTools.h"

namespace qm::Mount {

namespace {

constexpr int kToolTimeoutMs = 30'000;
// After a lazy unmount the mounter leaves by itself once no process holds a file in the folder; one
// still there after this serves a process that would otherwise wait on it.
constexpr Millis kMounterLeaves{500};
constexpr Millis kTermGrace{250};
constexpr Millis kKillGrace{2000}; // a killed process with many threads takes a moment to go
constexpr Millis kPoll{25};
const QString kFuseConnections = QStringLiteral("/sys/fs/fuse/connections");

// The folder's path as the mount table writes it, with symbolic links in its parent folders resolved
// (a home folder reached through a link). The folder itself is never resolved: it may be a hung mount.
QString clean(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(absolute);
    if (info.fileName().isEmpty()) return absolute; // the root folder
    const QString parent = QFileInfo(info.path()).canonicalFilePath();
    if (parent.isEmpty()) return absolute; // no such parent: nothing can be mounted there
    return parent == QLatin1String("/") ? QLatin1Char('/') + info.fileName()
                                        : parent + QLatin1Char('/') + info.fileName();
}

// Mount table fields escape spaces, tabs, newlines and backslashes as octal.
QString unescapeMountField(const QByteArray& field) {
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int v = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

struct MountEntry {
    QString type;
    int minor = -1;      // of the device: a FUSE mount's connection number
    QStringList options; // the mount's own, then the file system's
};

// The mount on the folder (the last one: it is the visible one), if any.
std::optional<MountEntry> mountEntry(const QString& path,
                                     const QString& table = QStringLiteral("/proc/self/mountinfo")) {
    QFile f(table);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString target = clean(path);
    std::optional<MountEntry> found;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7) continue;
        if (unescapeMountField(fields[4]) != target) continue;
        const qsizetype dash = fields.indexOf("-");
        MountEntry e;
        e.type =
            dash > 0 && dash + 1 < fields.size() ? QString::fromUtf8(fields[dash + 1]) : QStringLiteral("?");
        bool ok = false;
        const int minor = fields[2].mid(fields[2].indexOf(':') + 1).toInt(&ok);
        if (ok) e.minor = minor;
        e.options = QString::fromUtf8(fields[5]).split(u',', Qt::SkipEmptyParts);
        if (dash > 0 && dash + 3 < fields.size())
            e.options += QString::fromUtf8(fields[dash + 3]).split(u',', Qt::SkipEmptyParts);
        found = e;
    }
    return found;
}

} // namespace

QStringList mountOptions(const QString& path, const QString& mountTable) {
    const auto e = mountEntry(path, mountTable);
    return e ? e->options : QStringList();
}

QString mountedType(const QString& path, const QString& mountTable) {
    const auto e = mountEntry(path, mountTable);
    return e ? e->type : QString();
}

namespace {

// What the tools (mount, umount, fusermount3) and the mounter get: what a tool needs, and the mounter's
// own settings (a test's limits). libfuse finds its helper on PATH.
QProcessEnvironment toolEnvironment() {
    return processEnvironment(
        minimalEnvironment(QStringList{QStringLiteral("DMNFS_MOUNT_*")} + sanitizerVariables()));
}

QCoro::Task<Result> run(QString program, QStringList arguments) {
    Result result;
    if (program.isEmpty()) {
        result.output = QStringLiteral("tool not found");
        co_return result;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(toolEnvironment());
    auto p = qCoro(process);
    if (!co_await p.start(program, arguments)) {
        result.output = process.errorString();
        co_return result;
    }
    if (!co_await p.waitForFinished(std::chrono::milliseconds(kToolTimeoutMs))) {
        // What the tool said before it was given up on tells where it waited.
        const QString said = QString::fromUtf8(process.readAll()).trimmed();
        process.kill();
        co_await p.waitForFinished(std::chrono::milliseconds(kKillGrace));
        result.output = QStringLiteral("timed out after %1 s").arg(kToolTimeoutMs / 1000) +
                        (said.isEmpty() ? QString() : QStringLiteral(": ") + said);
        co_return result;
    }
    result.output = QString::fromUtf8(process.readAll());
    result.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    co_return result;
}

Result runSync(const QString& program, const QStringList& arguments) {
    Result result;
    if (program.isEmpty()) return result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(toolEnvironment());
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(kToolTimeoutMs)) {
        process.kill();
        result.output = process.errorString();
        return result;
    }
    result.output = QString::fromUtf8(process.readAll());
    result.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

std::pair<QString, QStringList> unmountCommand(const QString& mountpoint) {
    const QString target = clean(mountpoint);
    const QString type = mountedType(target);
    if (type.startsWith(QLatin1String("fuse")) && geteuid() != 0) {
        // Lazy: a reader still inside the folder does not keep it from going.
        return {systemToolPath(SystemTool::Fusermount3),
                {QStringLiteral("-u"), QStringLiteral("-z"), target}};
    }
    return {systemToolPath(SystemTool::Umount), {QStringLiteral("-f"), QStringLiteral("-l"), target}};
}

// Whether a process runs: an ended one may linger as a zombie until its parent reaps it.
bool running(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'X';
}

bool anyAlive(const QList<qint64>& pids) {
    return std::any_of(pids.begin(), pids.end(), running);
}

// The running processes whose command line (its words) `matches`.
QList<qint64> processesWhere(const std::function<bool(const QList<QByteArray>&)>& matches) {
    QList<qint64> out;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok) continue;
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        QList<QByteArray> argv = f.readAll().split('\0');
        if (!argv.isEmpty() && argv.back().isEmpty()) argv.removeLast();
        if (matches(argv)) out << pid;
    }
    return out;
}

// The helpers a mount made with auto_unmount leaves behind: each takes the folder off once its mounter
// has gone, whatever is mounted there by then. Waited for after an unmount, so that a late one cannot
// take off the mount that replaces it.
QList<qint64> autoUnmountHelpers(const QString& mountpoint) {
    const QString target = clean(mountpoint);
    return processesWhere([&](const QList<QByteArray>& argv) {
        return argv.size() >= 2 &&
               QFileInfo(QFile::decodeName(argv[0])).fileName().startsWith(u"fusermount") &&
               QFile::decodeName(argv.back()) == target &&
               std::any_of(argv.begin(), argv.end(),
                           [](const QByteArray& word) { return word.contains("auto_unmount"); });
    });
}

void signalAll(const QList<qint64>& pids, int signal) {
    for (qint64 pid : pids)
        ::kill(pid_t(pid), signal);
}

// The FUSE control file system: where it is not mounted, root mounts it (it only shows the connections).
QStringList fusectlMount() {
    return {QStringLiteral("-t"), QStringLiteral("fusectl"), QStringLiteral("none"), kFuseConnections};
}
bool fusectlMissing() {
    return geteuid() == 0 && QFileInfo::exists(kFuseConnections) && !isMountPoint(kFuseConnections);
}

// A FUSE connection as its listed mount shows it: its number, and the identity of its folder in the
// control file system. Once a connection has gone its number goes to the next FUSE mount, whoever makes
// it (a mounter can still be winding down when its connection has already gone); that connection gets a
// folder of its own.
struct Connection {
    int number = -1;
    dev_t device = 0;
    ino_t folder = 0;
};

QByteArray connectionPath(int number) {
    return QFile::encodeName(kFuseConnections + QStringLiteral("/%1").arg(number));
}

// The connection of a FUSE mount, taken while the mount is still listed, so certainly its own.
Connection connectionOf(const QString& mountpoint, int number) {
    struct stat st {};
    if (number < 0 || ::stat(connectionPath(number).constData(), &st) != 0) return {};
    const auto listed = mountEntry(mountpoint);
    if (!listed || listed->minor != number) return {};
    return {number, st.st_dev, st.st_ino};
}

// Aborts a FUSE connection: every request waiting on it fails at once. Only the connection given, never
// a later one with its number: the abort file is opened inside the folder found to be the same.
void abortConnection(const Connection& connection) {
    if (connection.number < 0) return;
    const int folder =
        ::open(connectionPath(connection.number).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    struct stat st {};
    if (::fstat(folder, &st) == 0 && st.st_dev == connection.device && st.st_ino == connection.folder) {
        const int abort = ::openat(folder, "abort", O_WRONLY | O_CLOEXEC);
        if (abort >= 0) {
            [[maybe_unused]] const auto written = ::write(abort, "1", 1);
            ::close(abort);
        }
    }
    ::close(folder);
}

// Requests a process waits on in the connection.
int waitingOn(const Connection& connection) {
    if (connection.number < 0) return 0;
    QFile waiting(QFile::decodeName(connectionPath(connection.number)) + QStringLiteral("/waiting"));
    return waiting.open(QIODevice::ReadOnly) ? waiting.readAll().trimmed().toInt() : 0;
}

// Waits (on the shared clock) while `busy` holds, for at most `bound`.
QCoro::Task<void> waitWhile(std::function<bool()> busy, Millis bound) {
    for (Millis waited{0}; waited < bound && busy(); waited += kPoll)
        co_await Clock::shared().sleep(kPoll);
}
void waitWhileSync(const std::function<bool()>& busy, Millis bound) {
    for (Millis waited{0}; waited < bound && busy(); waited += kPoll)
        std::this_thread::sleep_for(kPoll);
}

} // namespace

Method preferredMethod() {
    QFile f(QStringLiteral("/proc/filesystems"));
    bool kernelNfs = false;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.trimmed().endsWith("\tnfs") || line.trimmed() == "nodev\tnfs" || line.trimmed() == "nfs")
                kernelNfs = true;
    const bool helper = !systemToolPath(SystemTool::MountNfs).isEmpty();
    // Not loaded yet, but there to load.
    if (!kernelNfs)
        kernelNfs =
            QDir(QStringLiteral("/lib/modules/%1/kernel/fs/nfs").arg(QSysInfo::kernelVersion())).exists();
    return kernelNfs && helper && geteuid() == 0 ? Method::KernelNfs : Method::Fuse;
}

QStringList kernelMountArguments(quint16 port, const QString& mountpoint) {
    const QString p = QString::number(port);
    return {QStringLiteral("-t"),
            QStringLiteral("nfs"),
            QStringLiteral("-o"),
            QStringLiteral(
                "ro,vers=3,proto=tcp,port=%1,mountport=%1,mountproto=tcp,noresvport,nolock,local_lock=all,"
                "hard,rsize=1048576,wsize=1048576")
                .arg(p),
            QStringLiteral("127.0.0.1:/"),
            clean(mountpoint)};
}

QStringList fuseMountArguments(quint16 port, const QString& mountpoint, bool allowOther) {
    QStringList args{QStringLiteral("127.0.0.1:%1").arg(port), clean(mountpoint)};
    if (allowOther) args << QStringLiteral("--allow-other");
    return args;
}

bool fuseAllowsOtherUsers(const QString& fuseConf) {
    if (geteuid() == 0) return true;
    QFile f(fuseConf);
    if (!f.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.trimmed() == "user_allow_other") return true;
    return false;
}

QCoro::Task<Result> mountNfs(quint16 port, QString mountpoint, QString mounter) {
    // A stale mount of a dead engine would fail the new one. It goes first: making the folder looks at
    // an existing one, and a dead engine's hard NFS mount never answers.
    if (isMountPoint(mountpoint)) co_await forceUnmount(mountpoint);
    QDir().mkpath(mountpoint);
    if (preferredMethod() == Method::KernelNfs) {
        Result kernel =
            co_await run(systemToolPath(SystemTool::Mount), kernelMountArguments(port, mountpoint));
        if (kernel.ok()) co_return kernel;
        // The kernel client may still refuse (a module that will not load, a locked-down container);
        // the user-space mounter needs neither.
        Result fuse = co_await run(mounter, fuseMountArguments(port, mountpoint, fuseAllowsOtherUsers()));
        if (!fuse.ok()) fuse.output = kernel.output + fuse.output;
        co_return fuse;
    }
    co_return co_await run(mounter, fuseMountArguments(port, mountpoint, fuseAllowsOtherUsers()));
}

QCoro::Task<Result> forceUnmount(QString mountpoint) {
    const auto entry = mountEntry(mountpoint);
    if (!entry) co_return Result{0, QStringLiteral("not currently mounted")};
    const bool fuse = entry->type.startsWith(QLatin1String("fuse"));
    const QList<qint64> mounters = fuse ? mounterProcesses(mountpoint) : QList<qint64>();
    const QList<qint64> helpers = fuse ? autoUnmountHelpers(mountpoint) : QList<qint64>();
    if (fuse && fusectlMissing()) co_await run(systemToolPath(SystemTool::Mount), fusectlMount());
    const Connection connection = fuse ? connectionOf(mountpoint, entry->minor) : Connection{};
    // A mounter we cannot end (another one's): free what waits on it while the mount is still listed.
    if (fuse && mounters.isEmpty() && waitingOn(connection) > 0) abortConnection(connection);
    const auto [tool, args] = unmountCommand(mountpoint);
    Result result = co_await run(tool, args);
    co_await waitWhile([&] { return anyAlive(mounters); }, kMounterLeaves);
    if (anyAlive(mounters)) {
        abortConnection(connection);
        signalAll(mounters, SIGTERM);
        co_await waitWhile([&] { return anyAlive(mounters); }, kTermGrace);
        signalAll(mounters, SIGKILL);
        co_await waitWhile([&] { return anyAlive(mounters); }, kKillGrace);
    }
    co_await waitWhile([&] { return anyAlive(helpers); }, kMounterLeaves);
    co_return result;
}

Result forceUnmountSync(const QString& mountpoint) {
    const auto entry = mountEntry(mountpoint);
    if (!entry) return Result{0, QStringLiteral("not currently mounted")};
    const bool fuse = entry->type.startsWith(QLatin1String("fuse"));
    const QList<qint64> mounters = fuse ? mounterProcesses(mountpoint) : QList<qint64>();
    const QList<qint64> helpers = fuse ? autoUnmountHelpers(mountpoint) : QList<qint64>();
    if (fuse && fusectlMissing()) runSync(systemToolPath(SystemTool::Mount), fusectlMount());
    const Connection connection = fuse ? connectionOf(mountpoint, entry->minor) : Connection{};
    if (fuse && mounters.isEmpty() && waitingOn(connection) > 0) abortConnection(connection);
    const auto [tool, args] = unmountCommand(mountpoint);
    Result result = runSync(tool, args);
    waitWhileSync([&] { return anyAlive(mounters); }, kMounterLeaves);
    if (anyAlive(mounters)) {
        abortConnection(connection);
        signalAll(mounters, SIGTERM);
        waitWhileSync([&] { return anyAlive(mounters); }, kTermGrace);
        signalAll(mounters, SIGKILL);
        waitWhileSync([&] { return anyAlive(mounters); }, kKillGrace);
    }
    waitWhileSync([&] { return anyAlive(helpers); }, kMounterLeaves);
    return result;
}

QList<qint64> mounterProcesses(const QString& mountpoint) {
    const QString target = clean(mountpoint);
    return processesWhere([&](const QList<QByteArray>& argv) {
        return argv.size() >= 3 &&
               QFileInfo(QFile::decodeName(argv[0])).fileName() == QLatin1String("dmnfs-mount") &&
               QFile::decodeName(argv[2]) == target;
    });
}

bool removeMountPoint(const QString& mountpoint) {
    if (isMountPoint(mountpoint)) return false;
    return QDir().rmdir(clean(mountpoint));
}

bool isMountPoint(const QString& path, const QString& mountTable) {
    return !mountedType(path, mountTable).isEmpty();
}

} // namespace qm::Mount
