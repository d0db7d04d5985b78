#pragma once

#include "platform/Http.h"
#include "release/StreamProviderKind.h"

// The bounds of every request stream resolution sends. The deadline is the request's time-out, the
// longest wait for its whole reply; the cap leaves generous room above the largest real reply of its
// kind (a show with thousands of episodes, a season pack of thousands of files), so only a broken or
// hostile peer reaches it.
namespace qm::requestLimits {

using namespace std::chrono_literals;

inline constexpr qint64 kMiB = 1024 * 1024;

// Stremio addons and Cinemeta.
inline constexpr HttpLimits manifest{15s, 4 * kMiB};
inline constexpr HttpLimits catalogPage{20s, 8 * kMiB};
inline constexpr HttpLimits search{15s, 8 * kMiB};
inline constexpr HttpLimits singleMeta{10s, 16 * kMiB};
inline constexpr HttpLimits stills{12s, 16 * kMiB};
inline constexpr HttpLimits cinemetaMeta{15s, 16 * kMiB}; // the resolver's title meta and series meta
inline HttpLimits streams(StreamProviderKind kind) {
    return {streamProviderKind::requestTimeout(kind), 8 * kMiB};
}

// Real-Debrid REST: GETs and DELETEs, and form POSTs.
inline constexpr HttpLimits realDebridRequest{15s, 8 * kMiB};
inline constexpr HttpLimits realDebridForm{20s, 1 * kMiB};

// Link probes read the status and headers of a stream link and nothing of the file (a cap of 0 stops
// the transfer after the headers): HEAD, and the ranged GETs of bytes 0-0 that stand in for it.
inline constexpr Millis linkHead = 25s;
inline constexpr Millis linkRangeProbe = 45s;
inline constexpr Millis linkRangeTotal = 25s;
// A headers-only request with this deadline. A HEAD answer has no body to cap (and Qt reports an error
// twice when a HEAD answered with an error status is aborted).
inline HttpRequest headersOnly(QUrl url, Millis deadline, QByteArray method = QByteArrayLiteral("GET")) {
    HttpRequest request(std::move(url), std::move(method));
    request.idleTimeout = deadline;
    request.deadline = deadline;
    if (request.method != "HEAD") request.maxBytes = 0;
    return request;
}

} // namespace qm::requestLimits
