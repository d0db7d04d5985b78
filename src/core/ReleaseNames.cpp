/*
 * Holds one process-wide reader function behind a mutex and passes both release-name questions to
 * it through read().
 */
#include "core/ReleaseNames.h"

#include <QtGlobal>

#include <memory>
#include <mutex>

namespace qm {

namespace {

std::mutex readerMutex;
std::shared_ptr<const ReleaseNameReader> installedReader;

std::optional<QString> read(const QString& releaseName, ReleaseNamePart part) {
    std::shared_ptr<const ReleaseNameReader> reader;
    {
        std::lock_guard lock(readerMutex);
        // The copied pointer keeps this reader alive if another thread replaces it meanwhile, and
        // lets it run after the lock is released.
        reader = installedReader;
    }
    if (!reader) {
        static std::once_flag warned;
        std::call_once(warned,
                       [] { qWarning("release names are read without the release parser installed"); });
        return {};
    }
    return (*reader)(releaseName, part);
}

} // namespace

void setReleaseNameReader(ReleaseNameReader reader) {
    std::lock_guard lock(readerMutex);
    // An empty function is stored as null, so the null check in read() covers it; calling an empty
    // std::function would throw.
    installedReader = reader ? std::make_shared<const ReleaseNameReader>(std::move(reader)) : nullptr;
}

std::optional<QString> releaseResolution(const QString& releaseName) {
    return read(releaseName, ReleaseNamePart::resolution);
}

std::optional<QString> releaseGroup(const QString& releaseName) {
    return read(releaseName, ReleaseNamePart::group);
}

} // namespace qm
