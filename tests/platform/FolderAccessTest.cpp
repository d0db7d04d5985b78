#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/FolderAccess.h"
#include "support/Printers.h"

namespace {

using qm::FolderPermissions;
using qm::OtherUser;
using Entry = FolderPermissions::AclEntry;

constexpr uid_t kOwner = 1000;
constexpr gid_t kOwnersGroup = 1000;
constexpr uid_t kPlex = 998;
constexpr gid_t kPlexGroup = 998;
constexpr quint32 kUnset = 0xffffffff;

FolderPermissions folder(mode_t mode, std::optional<QList<Entry>> acl = std::nullopt) {
    FolderPermissions f;
    f.owner = kOwner;
    f.group = kOwnersGroup;
    f.mode = mode;
    f.acl = std::move(acl);
    return f;
}

// An access ACL as the file system keeps it: the mode's three classes, then the extra entries and a mask.
QList<Entry> acl(quint16 owner, quint16 group, quint16 other, QList<Entry> extra, quint16 mask) {
    QList<Entry> entries{{Entry::UserObj, owner, kUnset}};
    for (const Entry& e : extra)
        if (e.tag == Entry::User) entries << e;
    entries << Entry{Entry::GroupObj, group, kUnset};
    for (const Entry& e : extra)
        if (e.tag == Entry::Group) entries << e;
    entries << Entry{Entry::Mask, mask, kUnset} << Entry{Entry::Other, other, kUnset};
    return entries;
}

QByteArray aclBytes(const QList<Entry>& entries) {
    QByteArray bytes;
    const auto put = [&bytes](quint32 value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.append(char(value >> (8 * i)));
    };
    put(2, 4);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return bytes;
}

// The kernel's rules for passing through a folder, for Plex's own user and for anyone, from the mode
// alone and through an access ACL.
TEST(FolderAccess, WhoMayPassThroughAFolder) {
    const OtherUser plex{kPlex, {kPlexGroup}};
    const OtherUser plexInOwnersGroup{kPlex, {kPlexGroup, kOwnersGroup}};
    const OtherUser owner{kOwner, {kOwnersGroup}};
    struct Case {
        const char* what;
        FolderPermissions folder;
        OtherUser user;
        bool passes;
    };
    const Case cases[] = {
        {"0700 home", folder(0700), plex, false},
        {"0700 home, its owner", folder(0700), owner, true},
        {"0711 data folder", folder(0711), plex, true},
        {"0755", folder(0755), OtherUser::anyone(), true},
        {"0750, in the group", folder(0750), plexInOwnersGroup, true},
        {"0701, in the group that may not", folder(0701), plexInOwnersGroup, false},
        {"0700 + u:plex:x", folder(0710, acl(7, 0, 0, {{Entry::User, 1, kPlex}}, 1)), plex, true},
        {"0700 + u:plex:x, anyone else", folder(0710, acl(7, 0, 0, {{Entry::User, 1, kPlex}}, 1)),
         OtherUser::anyone(), false},
        {"u:plex:x under a mask without x", folder(0760, acl(7, 0, 0, {{Entry::User, 1, kPlex}}, 6)), plex,
         false},
        {"g:plex:x", folder(0710, acl(7, 0, 0, {{Entry::Group, 1, kPlexGroup}}, 1)), plex, true},
        {"in a group without x, though others have it",
         folder(0741, acl(7, 4, 1, {{Entry::Group, 4, kPlexGroup}}, 4)), plex, false},
        {"other x with an ACL", folder(0751, acl(7, 5, 1, {{Entry::User, 4, 12345}}, 5)), plex, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qm::maySearch(c.folder, c.user), c.passes);
    }

    const QList<Entry> entries = acl(7, 0, 0, {{Entry::User, 1, kPlex}}, 1);
    ASSERT_TRUE(FolderPermissions::decodeAcl(aclBytes(entries)));
    EXPECT_EQ(FolderPermissions::decodeAcl(aclBytes(entries))->size(), entries.size());
    EXPECT_EQ(FolderPermissions::decodeAcl(aclBytes(entries).chopped(1)), std::nullopt);
    EXPECT_EQ(FolderPermissions::decodeAcl(QByteArray::fromHex("01000000")), std::nullopt); // version 1
}

// The folders on the way to the library, read from the file system: only those that let nobody else
// through are named, links are followed to the real path, and an access ACL is read as the kernel keeps
// it.
TEST(FolderAccess, TheFoldersThatBlockTheWayAreNamed) {
    QTemporaryDir tmp;
    const QString root = QDir(tmp.path()).canonicalPath();
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    const QString home = root + QStringLiteral("/home");
    const QString data = home + QStringLiteral("/.local/share/Quillmoor");
    ASSERT_TRUE(QDir().mkpath(data));
    for (const auto& [path, mode] :
         {std::pair{home, 0700}, std::pair{home + QStringLiteral("/.local"), 0700},
          std::pair{home + QStringLiteral("/.local/share"), 0755}, std::pair{data, 0711}})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    const QString link = root + QStringLiteral("/data-link");
    ASSERT_TRUE(QFile::link(data, link));

    const OtherUser anyone = OtherUser::anyone();
    const QStringList blocking{home, home + QStringLiteral("/.local")};
    EXPECT_EQ(qm::foldersBlocking(data, anyone), blocking);
    EXPECT_EQ(qm::foldersBlocking(link, anyone), blocking);
    const OtherUser me{::getuid(), {::getgid()}};
    EXPECT_EQ(qm::foldersBlocking(data, me), QStringList());

    // What `setfacl -m u:<id>:x` writes, set on the two folders.
    const uid_t plex = ::getuid() + 4321;
    const QByteArray granted = aclBytes(acl(7, 0, 0, {{Entry::User, 1, plex}}, 1));
    bool kept = true;
    for (const QString& folder : blocking)
        kept = kept && ::setxattr(QFile::encodeName(folder).constData(), "system.posix_acl_access",
                                  granted.constData(), size_t(granted.size()), 0) == 0;
    if (kept) {
        EXPECT_EQ(qm::foldersBlocking(data, OtherUser{plex, {}}), QStringList());
        EXPECT_EQ(qm::foldersBlocking(data, anyone), blocking);
    } else {
        // A file system that keeps no ACLs: the mode alone decides, and reading finds none.
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(qm::readFolderPermissions(home)->acl, std::nullopt);
    }
    EXPECT_EQ(qm::readFolderPermissions(root + QStringLiteral("/missing")), std::nullopt);
}

} // namespace
