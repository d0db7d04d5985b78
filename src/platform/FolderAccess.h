#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <optional>

namespace qm {

// Whether another user can pass through the folders on the way to one of ours, worked out from each
// folder's owner, group, mode and POSIX access ACL the way the kernel checks a search (execute)
// permission, without running as that user.

// The user whose way is checked.
struct OtherUser {
    std::optional<uid_t> uid; // none: a user who owns none of the folders, in none of their groups
    QList<gid_t> groups;      // the user's primary group and the others it belongs to

    // The user of that name in the user database, with its groups; none when there is no such user.
    static std::optional<OtherUser> named(const QString& name);
    // Any user but the owners: only what a folder grants everyone counts.
    static OtherUser anyone() { return {}; }
};

// A folder's owner, group, mode, and its access ACL when it has one.
struct FolderPermissions {
    struct AclEntry {
        enum Tag : quint16 {
            UserObj = 0x01,
            User = 0x02,
            GroupObj = 0x04,
            Group = 0x08,
            Mask = 0x10,
            Other = 0x20
        };
        quint16 tag = 0;
        quint16 permissions = 0; // read 4, write 2, execute 1
        quint32 id = 0;          // the user or group of a User or Group entry
    };
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::optional<QList<AclEntry>> acl;

    // The ACL as the file system stores it ("system.posix_acl_access": a version-2 header, then
    // little-endian entries of tag, permissions and id); none when the bytes are no such ACL.
    static std::optional<QList<AclEntry>> decodeAcl(const QByteArray& bytes);
};

// What the file system says of the folder (without following a final link); none when it cannot be read.
std::optional<FolderPermissions> readFolderPermissions(const QString& path);

// Whether the user may search the folder (pass through it to what lies inside).
bool maySearch(const FolderPermissions& folder, const OtherUser& user);

using FolderPermissionReader = std::function<std::optional<FolderPermissions>(const QString& path)>;

// The folders from the root down to `folder` itself (its real path, links resolved) that the user may not
// pass through, in that order. A folder that cannot be read counts as blocking.
QStringList foldersBlocking(const QString& folder, const OtherUser& user,
                            const FolderPermissionReader& read = readFolderPermissions);

} // namespace qm
