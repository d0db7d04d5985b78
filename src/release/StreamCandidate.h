#pragma once

#include <QString>
#include <QUuid>

#include <optional>

#include "release/StreamProviderKind.h"

namespace qm {

// One stream offered for a title. A plain value, never persisted. It lives with release ranking, which
// filters and scores it; the resolver, above, builds it.
struct StreamCandidate {
    QUuid id = QUuid::createUuid(); // fresh for every candidate built; lists and pickers select by it
    QString filename;               // the release's file name (never empty once built)
    QString url;                    // the addon's stream link, never empty
    std::optional<QString> size;    // display text of the size, when known
    bool isCached = false;          // already cached on Real-Debrid
    std::optional<QString> infoHash;
    StreamProviderKind provider = StreamProviderKind::torrentio;
    std::optional<int> seeders;

    friend bool operator==(const StreamCandidate&, const StreamCandidate&) = default;
};

} // namespace qm
