/*
 * Judges from owner, group, mode and ACL alone which folders on a path would stop a given user.
 * foldersBlocking splits the path into its ancestors and passes each to a reader, by default
 * readFolderPermissions, which gathers what the file system records. maySearch then decides from
 * the decoded ACL if there is one, otherwise from the mode bits. No state is kept between calls.
 */
#include "platform/FolderAccess.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

namespace qm {

namespace {

constexpr quint16 kSearch = 1;
constexpr quint32 kAclVersion = 2;

// Works from the last byte down, so the bytes 02 01 give 0x01 and then 0x0102. The quint8 cast
// keeps a byte above 0x7f from sign-extending over the higher bits.
quint32 littleEndian(const char* p, int bytes) {
    quint32 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | quint8(p[i]);
    return value;
}

bool inGroup(const OtherUser& user, gid_t group) {
    return user.groups.contains(group);
}

bool grants(quint16 permissions) {
    return (permissions & kSearch) == kSearch;
}

// The kernel's check of an access ACL: the owner's entry for the owner; else a named user's entry, then
// the owning and named groups (any one that grants is enough, but a user in a group that does not grant
// is refused rather than treated as anyone), each limited by the mask; else the entry for everyone.
bool aclGrants(const QList<FolderPermissions::AclEntry>& acl, uid_t owner, gid_t group,
               const OtherUser& user) {
    using Entry = FolderPermissions::AclEntry;
    // With no Mask entry, 7 limits nothing. The mask is found in a pass of its own because it is
    // stored after the entries it limits: a Group entry of 5 under a mask of 4 leaves 4, which has
    // no search bit.
    quint16 mask = 7;
    for (const Entry& e : acl)
        if (e.tag == Entry::Mask) mask = e.permissions;
    bool inAnyGroup = false;
    // Relies on the stored order, which decodeAcl keeps: owner, named users, groups, then the
    // rest. A match on the user returns before any group is looked at.
    for (const Entry& e : acl) {
        switch (e.tag) {
        case Entry::UserObj:
            if (user.uid && *user.uid == owner) return grants(e.permissions);
            break;
        case Entry::User:
            if (user.uid && *user.uid == e.id) return grants(e.permissions & mask);
            break;
        case Entry::GroupObj:
        case Entry::Group: {
            const gid_t g = e.tag == Entry::GroupObj ? group : gid_t(e.id);
            if (!inGroup(user, g)) break;
            inAnyGroup = true;
            if (grants(e.permissions & mask)) return true;
            break;
        }
        default:
            break;
        }
    }
    if (inAnyGroup) return false;
    for (const Entry& e : acl)
        if (e.tag == Entry::Other) return grants(e.permissions);
    // Reached when there is no Other entry, as in the empty list decoded from a bare header:
    // refused.
    return false;
}

} // namespace

std::optional<OtherUser> OtherUser::named(const QString& name) {
    const QByteArray native = name.toLocal8Bit();
    // Holds the strings that `entry` points to, pw_name among them, so it must outlive the
    // getgrouplist calls.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(native.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    OtherUser user;
    user.uid = found->pw_uid;
    int count = 64;
    std::vector<gid_t> groups(std::size_t(count), 0);
    // A negative result means the array was too small; `count` then holds the number needed for
    // the second try.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(std::size_t(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    for (int i = 0; i < count; ++i)
        user.groups.append(groups[std::size_t(i)]);
    // Keeps the primary group even when the list could not be had and `count` is 0.
    if (!user.groups.contains(found->pw_gid)) user.groups.append(found->pw_gid);
    return user;
}

std::optional<QList<FolderPermissions::AclEntry>> FolderPermissions::decodeAcl(const QByteArray& bytes) {
    constexpr int kHeader = 4, kEntry = 8;
    // A header and whole entries only: 28 bytes make three entries, while 30 leave a remainder of
    // 2 and are refused.
    if (bytes.size() < kHeader || (bytes.size() - kHeader) % kEntry != 0) return std::nullopt;
    if (littleEndian(bytes.constData(), 4) != kAclVersion) return std::nullopt;
    QList<AclEntry> entries;
    for (qsizetype at = kHeader; at < bytes.size(); at += kEntry) {
        const char* p = bytes.constData() + at;
        entries.append(
            {quint16(littleEndian(p, 2)), quint16(littleEndian(p + 2, 2)), littleEndian(p + 4, 4)});
    }
    return entries;
}

std::optional<FolderPermissions> readFolderPermissions(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) return std::nullopt;
    FolderPermissions folder;
    folder.owner = st.st_uid;
    folder.group = st.st_gid;
    folder.mode = st.st_mode & 07777;
    QByteArray acl(4 + 8 * 64, Qt::Uninitialized);
    ssize_t size = ::lgetxattr(native.constData(), "system.posix_acl_access", acl.data(), size_t(acl.size()));
    if (size < 0 && errno == ERANGE) {
        const ssize_t needed = ::lgetxattr(native.constData(), "system.posix_acl_access", nullptr, 0);
        if (needed > 0) {
            acl.resize(needed);
            size = ::lgetxattr(native.constData(), "system.posix_acl_access", acl.data(), size_t(acl.size()));
        }
    }
    // No ACL (or none the file system keeps): the mode alone decides.
    if (size > 0) {
        // Without this, the unused, uninitialized rest of the buffer would be decoded as entries.
        acl.truncate(size);
        folder.acl = FolderPermissions::decodeAcl(acl);
    }
    return folder;
}

bool maySearch(const FolderPermissions& folder, const OtherUser& user) {
    // Comes before the mode because, with an ACL, the mode's group bits show the mask rather than
    // the owning group's own permissions.
    if (folder.acl) return aclGrants(*folder.acl, folder.owner, folder.group, user);
    if (user.uid && *user.uid == folder.owner) return folder.mode & S_IXUSR;
    // The first class that matches decides: under mode 0701 a member of the group is refused,
    // though everyone else may pass.
    if (inGroup(user, folder.group)) return folder.mode & S_IXGRP;
    return folder.mode & S_IXOTH;
}

QStringList foldersBlocking(const QString& folder, const OtherUser& user,
                            const FolderPermissionReader& read) {
    QString real = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist; the absolute path still gives a
    // chain to check.
    if (real.isEmpty()) real = QFileInfo(folder).absoluteFilePath();
    QStringList chain;
    // The parent of "/" is "/" again, so the root ends the loop explicitly. "/a/b" gives "/",
    // "/a", "/a/b".
    for (QString at = real; !at.isEmpty(); at = at == QStringLiteral("/") ? QString() : QFileInfo(at).path())
        chain.prepend(at);
    QStringList blocking;
    for (const QString& at : chain) {
        const auto permissions = read(at);
        if (!permissions || !maySearch(*permissions, user)) blocking.append(at);
    }
    return blocking;
}

} // namespace qm
