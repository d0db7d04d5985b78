#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace qm {

// What the library records read of a release name: its picture resolution ("4K", "1080p", "720p",
// "480p") and its release group. The release parser lives above this library, so it plugs in here at
// start (installReleaseNameReader() in release/ReleaseNameReader.h, called by the program's start-up
// and by tests). Without a reader every name reads as naming neither, and a warning is logged once.
// A reader is asked for one part at a time: the resolution alone costs a fraction of a whole reading.
enum class ReleaseNamePart { resolution, group };
using ReleaseNameReader =
    std::function<std::optional<QString>(const QString& releaseName, ReleaseNamePart part)>;

// Any thread; nullptr removes the reader.
void setReleaseNameReader(ReleaseNameReader reader);

std::optional<QString> releaseResolution(const QString& releaseName);
std::optional<QString> releaseGroup(const QString& releaseName);

} // namespace qm
