#pragma once

#include <QString>

#include <array>
#include <chrono>
#include <optional>

namespace qm {

// The kind of a Stremio stream addon. It sits beside the stream candidate, which carries it; the
// resolver's providers build on it.
enum class StreamProviderKind { torrentio, comet, mediafusion };

namespace streamProviderKind {

inline constexpr std::array<StreamProviderKind, 3> allCases{
    StreamProviderKind::torrentio, StreamProviderKind::comet, StreamProviderKind::mediafusion};

inline QString rawValue(StreamProviderKind kind) {
    switch (kind) {
    case StreamProviderKind::torrentio:
        return QStringLiteral("torrentio");
    case StreamProviderKind::comet:
        return QStringLiteral("comet");
    case StreamProviderKind::mediafusion:
        return QStringLiteral("mediafusion");
    }
    return {};
}

// The kind whose raw value is exactly `text`; nothing for any other text.
inline std::optional<StreamProviderKind> fromRawValue(const QString& text) {
    for (auto kind : allCases)
        if (rawValue(kind) == text) return kind;
    return std::nullopt;
}

// What logs and the source picker show.
inline QString displayName(StreamProviderKind kind) {
    switch (kind) {
    case StreamProviderKind::torrentio:
        return QStringLiteral("Torrentio");
    case StreamProviderKind::comet:
        return QStringLiteral("Comet");
    case StreamProviderKind::mediafusion:
        return QStringLiteral("MediaFusion");
    }
    return {};
}

// Whole-request time-out of one stream request to an addon of this kind.
inline std::chrono::milliseconds requestTimeout(StreamProviderKind kind) {
    using namespace std::chrono_literals;
    switch (kind) {
    case StreamProviderKind::torrentio:
        return 30s;
    case StreamProviderKind::comet:
        return 120s;
    case StreamProviderKind::mediafusion:
        return 60s;
    }
    return 30s;
}

} // namespace streamProviderKind

} // namespace qm
