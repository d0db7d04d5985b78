#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace qm {

// What the library records read of a release name: its picture resolution ("4K", "1080p", "720p",
// "480p") and its release group. The release parser lives above this library, so it plugs in here at
// start (installReleaseNameReader() in release/ReleaseNameReader.h, called by the program's start-up
// and by tests). Without a reader every name reads as naming neither, and a warning is logged once.
struct ReleaseNameReading {
    std::optional<QString> resolution;
    std::optional<QString> group;
};
using ReleaseNameReader = std::function<ReleaseNameReading(const QString& releaseName)>;

// Any thread; nullptr removes the reader.
void setReleaseNameReader(ReleaseNameReader reader);

std::optional<QString> releaseResolution(const QString& releaseName);
std::optional<QString> releaseGroup(const QString& releaseName);

} // namespace qm
