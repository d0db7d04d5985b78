/*
 * Settles where the program keeps its data and creates that folder when a path in it is asked for.
 * The UI-test home and the folder derived from it are each computed once and kept; the path
 * helpers try to create the folder first and then return the path, whether or not that worked.
 */
#include "core/DataFolder.h"

#include <QDir>
#include <QStandardPaths>

#include "platform/Files.h"

namespace qm {

const std::optional<QString>& uiTestHome() {
    static const std::optional<QString> home = [] {
        // Tests for being set, not for having text: an empty value still yields a home, which
        // dataFolderFor() turns into the current folder.
        if (!qEnvironmentVariableIsSet("QM_UITEST_HOME")) return std::optional<QString>();
        return std::optional<QString>(qEnvironmentVariable("QM_UITEST_HOME"));
    }();
    return home;
}

QString dataFolderFor(const std::optional<QString>& testHome, const QString& xdgDataHome) {
    // An empty home names the current folder (never the file system root).
    if (testHome) return testHome->isEmpty() ? QDir::currentPath() : *testHome;
    return xdgDataHome + QStringLiteral("/Quillmoor");
}

const QString& appSupportFolder() {
    static const QString folder =
        dataFolderFor(uiTestHome(), QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    return folder;
}

namespace {
void createDataFolder(const QString& folder) {
    try {
        ensureDirectory(folder, kDataFolderMode);
    } catch (const FileError&) {
        // The file operations that use the path fail on their own terms.
    }
}
} // namespace

QString supportFilePath(const QString& folder, const QString& fileName) {
    // Repeated at each call, so a folder deleted while the program runs is created again.
    createDataFolder(folder);
    return folder + u'/' + fileName;
}

QString ensureDataFolder() {
    createDataFolder(appSupportFolder());
    return appSupportFolder();
}

QString supportFileURL(const QString& fileName) {
    return supportFilePath(appSupportFolder(), fileName);
}

} // namespace qm
