#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"

// What a remote video file holds, learnt without playing it: from its first bytes where the container
// tells (Matroska, AVI), otherwise from the media tools. Neither probe throws (but for Cancelled), logs or
// keeps state; both answer none when they cannot tell. Time-outs run on the clock (null: Clock::shared()).
namespace qm {

// The first bytes of a file and the address that finally answered (after redirects).
struct StreamHead {
    QByteArray bytes;
    QUrl finalUrl;
};

inline constexpr qint64 kRuntimeHeadBytes = 262'144;   // 256 KiB
inline constexpr qint64 kResolutionHeadBytes = 65'536; // 64 KiB

// One ranged GET of the first `byteCount` bytes (15 s at most); only a 2xx answer counts, and no more
// than `byteCount` bytes are read, even from a server that ignores the range.
QCoro::Task<std::optional<StreamHead>> fetchStreamHead(QUrl url, qint64 byteCount, Clock* clock = nullptr,
                                                       CancelToken token = CancelToken());

// The running time in seconds: from a Matroska head alone (a Matroska head without a duration gives
// none), else from the media tools on the address as given. Only a finite, positive time is answered.
QCoro::Task<std::optional<double>> probeMedia(QString url, Clock* clock = nullptr,
                                              CancelToken token = CancelToken());

// "4K", "1080p", "720p" or "480p" from the picture size: a Matroska or AVI head's, else the first
// video track's as the media tools read it at the final address. None for a head that cannot be fetched,
// a placeholder video, or a Matroska or AVI head that states no size.
QCoro::Task<std::optional<QString>> probeResolution(QString url, Clock* clock = nullptr,
                                                    CancelToken token = CancelToken());

} // namespace qm
