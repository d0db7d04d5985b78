#pragma once

#include <QString>

#include <optional>

namespace qm::playground {

// The public image service that serves small posters by IMDb id under /poster/small/<id>/img: the
// posters of corpus titles.
QString defaultPosterBase();

// The installed title corpus of a catalog type ("corpus-<type>.qmc" in <prefix>/share/quillmoor, beside
// the program's folder), when there is one. The program ships none; `qm-corpus` makes one.
std::optional<QString> installedCorpusPath(const QString& catalogType);

// Whether a file lies under the program's installation prefix (the folder above the program's own): such a
// file belongs to the installation and is never moved or renamed by the program.
bool isInstalledFile(const QString& path);

} // namespace qm::playground
