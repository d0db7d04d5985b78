#pragma once

#include <QString>

#include <optional>

namespace qm {

// What the library records read of a release name, through the release parser's cache.
// The picture resolution ("4K", "1080p", "720p", "480p"), absent when the name names none.
std::optional<QString> releaseResolution(const QString& releaseName);
// The release group, absent when the name has none.
std::optional<QString> releaseGroup(const QString& releaseName);

} // namespace qm
