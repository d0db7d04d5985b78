#pragma once

#include <QString>

namespace qm {

// The command-line tools the program runs, found once in the system's own folders (/usr/bin, /bin,
// /usr/sbin, /sbin; never the user's PATH). On Debian: mount and umount (mount), mount.nfs (nfs-common,
// only where the kernel NFS client is used), fusermount3 (fuse3).
enum class SystemTool { Mount, Umount, MountNfs, Fusermount3 };

// The tool's absolute path; empty when it is not installed.
QString systemToolPath(SystemTool tool);
QString systemToolName(SystemTool tool);

} // namespace qm
