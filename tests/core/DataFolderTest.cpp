/*
 * Checks which folder holds the app's data and what path a file gets inside it; asking for the
 * path also creates the folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/DataFolder.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace {

TEST(DataFolder, UiTestHomeReplacesTheUsersFolder) {
    EXPECT_EQ(qm::dataFolderFor(std::nullopt, QStringLiteral("/home/u/.local/share")),
              QStringLiteral("/home/u/.local/share/Quillmoor"));
    // The override is used exactly as given: no Quillmoor subfolder is added, unlike the default
    // above.
    EXPECT_EQ(qm::dataFolderFor(QStringLiteral("/tmp/uitest"), QStringLiteral("/home/u/.local/share")),
              QStringLiteral("/tmp/uitest"));
    // Set but empty: the current folder, never the root of the file system.
    EXPECT_EQ(qm::dataFolderFor(QString(), QStringLiteral("/home/u/.local/share")), QDir::currentPath());
}

TEST(DataFolder, SupportFileCreatesTheFolderReachableButNotListable) {
    QTemporaryDir tmp;
    const QString folder = tmp.path() + QStringLiteral("/a/Quillmoor");
    EXPECT_EQ(qm::supportFilePath(folder, QStringLiteral("library.json")),
              folder + QStringLiteral("/library.json"));
    EXPECT_EQ(qm::test::fileMode(folder), 0711);
}

TEST(DataFolder, AnUncreatableFolderStillYieldsThePath) {
    QTemporaryDir tmp;
    // A plain file stands where a parent folder would be needed, so creating the folder fails for
    // every user, root included, whom permission bits would not stop.
    QFile blocker(tmp.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString folder = blocker.fileName() + QStringLiteral("/Quillmoor");
    EXPECT_EQ(qm::supportFilePath(folder, QStringLiteral("x.json")), folder + QStringLiteral("/x.json"));
}

} // namespace
