#pragma once

namespace qm {

// The two library folders the program keeps, each served by an engine of its own and shown in Plex
// by a section of the matching type: films, and series (episodes).
enum class LibraryKind { movie, tv };

} // namespace qm
