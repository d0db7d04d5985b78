#include "plex/LibraryKind.h"

#include "core/DataFolder.h"

namespace qm {

QString libraryFolderPath(LibraryKind kind) {
    return appSupportFolder() +
           (kind == LibraryKind::tv ? QStringLiteral("/Library TV") : QStringLiteral("/Library"));
}

} // namespace qm
