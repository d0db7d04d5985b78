#pragma once

#include <QString>

namespace qm {

// The two library folders the program keeps, each served by an engine of its own and shown in Plex
// by a section of the matching type: films, and series (episodes).
enum class LibraryKind { movie, tv };

// The folder a kind's engine serves and Plex scans: "Library" or "Library TV" in the data folder.
QString libraryFolderPath(LibraryKind kind);
// The same folder under another data folder.
QString libraryFolderPath(LibraryKind kind, const QString& dataFolder);

} // namespace qm
