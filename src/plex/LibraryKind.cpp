/*
 * Joins a data folder, the program's own unless one is given, with the subfolder of a library
 * kind.
 */
#include "plex/LibraryKind.h"

#include "core/DataFolder.h"

namespace qm {

QString libraryFolderPath(LibraryKind kind) {
    return libraryFolderPath(kind, appSupportFolder());
}

QString libraryFolderPath(LibraryKind kind, const QString& dataFolder) {
    return dataFolder + (kind == LibraryKind::tv ? QStringLiteral("/Library TV") : QStringLiteral("/Library"));
}

} // namespace qm
