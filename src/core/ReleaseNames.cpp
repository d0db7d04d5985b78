#include "core/ReleaseNames.h"

#include <QtGlobal>

#include <memory>
#include <mutex>

namespace qm {

namespace {

std::mutex readerMutex;
std::shared_ptr<const ReleaseNameReader> installedReader;

ReleaseNameReading read(const QString& releaseName) {
    std::shared_ptr<const ReleaseNameReader> reader;
    {
        std::lock_guard lock(readerMutex);
        reader = installedReader;
    }
    if (!reader) {
        static std::once_flag warned;
        std::call_once(warned,
                       [] { qWarning("release names are read without the release parser installed"); });
        return {};
    }
    return (*reader)(releaseName);
}

} // namespace

void setReleaseNameReader(ReleaseNameReader reader) {
    std::lock_guard lock(readerMutex);
    installedReader = reader ? std::make_shared<const ReleaseNameReader>(std::move(reader)) : nullptr;
}

std::optional<QString> releaseResolution(const QString& releaseName) {
    return read(releaseName).resolution;
}

std::optional<QString> releaseGroup(const QString& releaseName) {
    return read(releaseName).group;
}

} // namespace qm
