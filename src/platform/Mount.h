#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace qm {

// The library folder's mount: the engine's NFS export put on a folder of the local file system, and taken
// off again. Where the kernel has an NFS client and this user may mount, the export is mounted with
// `mount -t nfs`; otherwise the program's own user-space mounter (dmnfs-mount: libnfs + FUSE) mounts it
// without root.
namespace Mount {

enum class Method { KernelNfs, Fuse };

struct Result {
    int exitStatus = -1; // -1 when the tool could not be started or did not end in time
    QString output;      // standard output and error together
    bool ok() const { return exitStatus == 0; }
};

// The kernel NFS client when it is there and this process may mount, else FUSE.
Method preferredMethod();

// Arguments for `mount` that mount the engine's export (NFS and MOUNT both on `port`) read-only.
QStringList kernelMountArguments(quint16 port, const QString& mountpoint);
// Arguments for the user-space mounter.
QStringList fuseMountArguments(quint16 port, const QString& mountpoint, bool allowOther);
// Whether FUSE lets other users (the media server's own) read the folder: root, or `user_allow_other`
// in /etc/fuse.conf.
bool fuseAllowsOtherUsers(const QString& fuseConf = QStringLiteral("/etc/fuse.conf"));

// Creates the folder (with parents) and mounts the export on it. `mounter` is the path of dmnfs-mount.
QCoro::Task<Result> mountNfs(quint16 port, QString mountpoint, QString mounter);
// Forces the folder's mount off; a folder that is not mounted is fine. The unmount is lazy, so a process
// still inside the folder does not keep it mounted. For the user-space mounter that is not enough when a
// process holds a file in the folder: the mounter keeps serving it, and if the engine behind it hangs,
// so does the process. So a mounter still there half a second later has its FUSE connection aborted
// (`/sys/fs/fuse/connections/N/abort`, where the FUSE control file system is) and is ended (SIGTERM,
// SIGKILL a moment later), which fails whatever still waits on it. A mount whose mounter is not ours to
// end has its connection aborted before the unmount when a process waits on it.
QCoro::Task<Result> forceUnmount(QString mountpoint);
// The same, blocking: for the quit path.
Result forceUnmountSync(const QString& mountpoint);
// The processes of the user-space mounter that serve the folder (their command line names it).
QList<qint64> mounterProcesses(const QString& mountpoint);
// Removes the folder when it is empty; false when it stays.
bool removeMountPoint(const QString& mountpoint);
// Whether a file system is mounted on the folder. Reads the mount table, never the folder itself, so
// a hung mount does not block the caller.
bool isMountPoint(const QString& path, const QString& mountTable = QStringLiteral("/proc/self/mountinfo"));
// The type of the file system mounted on the folder ("fuse.dmnfs", "nfs"); empty when nothing is.
QString mountedType(const QString& path, const QString& mountTable = QStringLiteral("/proc/self/mountinfo"));
// The options of the mount on the folder, from the mount table: its own ("ro", "nosuid") and the file
// system's ("allow_other" for a FUSE mount that other users may read); empty when nothing is mounted.
QStringList mountOptions(const QString& path,
                         const QString& mountTable = QStringLiteral("/proc/self/mountinfo"));

} // namespace Mount
} // namespace qm
