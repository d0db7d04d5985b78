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

} // namespace qm::playground
