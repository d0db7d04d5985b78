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

} // namespace qm::requestLimits
