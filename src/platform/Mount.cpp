#include "platform/Mount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <QCoro/QCoroProcess>

#include "platform/SystemTools.h"

#include <unistd.h>

namespace qm::Mount {

namespace {

constexpr int kToolTimeoutMs = 30'000;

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

// The file system type mounted on the folder, or empty.
QString mountedType(const QString& path, const QString& table = QStringLiteral("/proc/self/mountinfo")) {
    QFile f(table);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString target = clean(path);
    QString type;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7) continue;
        if (unescapeMountField(fields[4]) != target) continue;
        const qsizetype dash = fields.indexOf("-");
        type =
            dash > 0 && dash + 1 < fields.size() ? QString::fromUtf8(fields[dash + 1]) : QStringLiteral("?");
    }
    return type; // the last mount on a folder is the visible one
}

QCoro::Task<Result> run(QString program, QStringList arguments) {
    Result result;
    if (program.isEmpty()) {
        result.output = QStringLiteral("tool not found");
        co_return result;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    auto p = qCoro(process);
    if (!co_await p.start(program, arguments)) {
        result.output = process.errorString();
        co_return result;
    }
    if (!co_await p.waitForFinished(std::chrono::milliseconds(kToolTimeoutMs))) {
        process.kill();
        result.output = QStringLiteral("timed out");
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
    if (!isMountPoint(mountpoint)) co_return Result{0, QStringLiteral("not currently mounted")};
    const auto [tool, args] = unmountCommand(mountpoint);
    co_return co_await run(tool, args);
}

Result forceUnmountSync(const QString& mountpoint) {
    if (!isMountPoint(mountpoint)) return Result{0, QStringLiteral("not currently mounted")};
    const auto [tool, args] = unmountCommand(mountpoint);
    return runSync(tool, args);
}

bool removeMountPoint(const QString& mountpoint) {
    if (isMountPoint(mountpoint)) return false;
    return QDir().rmdir(clean(mountpoint));
}

bool isMountPoint(const QString& path, const QString& mountTable) {
    return !mountedType(path, mountTable).isEmpty();
}

} // namespace qm::Mount
