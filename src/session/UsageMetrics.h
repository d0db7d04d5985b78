#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

#include "engine/EngineStatusPayload.h"
#include "resolve/RDClient.h"

namespace qm {

// One engine's cache: bytes on disk, and the titles it serves and can start at once (absent when the
// engine gave no status).
struct CachePoolUsage {
    qint64 diskBytes = 0;
    std::optional<qint64> readyCount{};
    std::optional<qint64> titleCount{};
    bool operator==(const CachePoolUsage&) const = default;
};

struct CacheUsage {
    CachePoolUsage movies{};
    CachePoolUsage tv{};
    bool operator==(const CacheUsage&) const = default;

    // The field of both pools added up, an absent one counting as 0; absent only when both are.
    std::optional<qint64> total(std::optional<qint64> CachePoolUsage::*field) const;
};

// What the Settings window shows of the caches and the Real-Debrid account.
struct UsageSnapshot {
    CacheUsage cache{};
    std::optional<RDUserInfo> rdUser{};
    bool operator==(const UsageSnapshot&) const = default;
};

// The measurements behind the Settings window's usage figures. Stateless.
namespace UsageMetrics {

struct EngineUsage {
    qint64 readyCount = 0;
    qint64 titleCount = 0;
    bool operator==(const EngineUsage&) const = default;
};

// Logical size of the regular files under the folder at any depth, walked on a worker thread. Hidden
// files and folders (names starting with ".") and symbolic links count nothing; a folder or file that
// cannot be read counts nothing and the walk goes on; 0 when the folder cannot be walked.
QCoro::Task<qint64> diskBytes(QString folder);
qint64 diskBytesNow(const QString& folder);

// Titles the engine serves and how many of them are ready to start, from its status; absent when the
// address is absent or the engine gave no status.
QCoro::Task<std::optional<EngineUsage>> engineUsage(std::optional<QUrl> controlURL);
// The counting step: subtitle files (".srt") left out; files grouped by title (a name with "/" is its
// own title, else the name up to its first "}"); a title is ready when any of its files is.
EngineUsage countTitles(const EngineStatusPayload& status);

// The Real-Debrid account for the key, through the sign-in coordinator's key check; absent for an empty
// key (no request) and on any failure.
QCoro::Task<std::optional<RDUserInfo>> rdUser(QString key);

// Byte counts in units of 1024, as megabytes or gigabytes only ("512.5 MB", "1.53 GB").
QString formatBytes(qint64 bytes);

} // namespace UsageMetrics

} // namespace qm
