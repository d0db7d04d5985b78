#pragma once

#include <QString>

namespace qm {

// The command-line tools the program runs, found once in the system's own folders (/usr/bin, /bin,
// /usr/sbin, /sbin; never the user's PATH). On Debian: ps (procps), lsof (lsof), mount and umount
// (mount), mount.nfs (nfs-common, only where the kernel NFS client is used), fusermount3 (fuse3).
enum class SystemTool { Ps, Lsof, Mount, Umount, MountNfs, Fusermount3 };

// The tool's absolute path; empty when it is not installed.
QString systemToolPath(SystemTool tool);
QString systemToolName(SystemTool tool);

} // namespace qm
