#pragma once

#include <QUrl>

#include <optional>

#include "platform/Http.h"

namespace qm {
class AppConfig;
}

namespace qm::app {

// The image loader's request for an address: an artwork address of the user's own Plex server (one
// PMSClient::artworkAddress makes) goes out as the Plex client's artwork request, the token in a header;
// every other address is a plain GET that carries nothing of the user's.
std::optional<HttpRequest> artworkRequest(const AppConfig& config, const QUrl& url);

// Makes the shared image loader build its requests so, for the life of the process.
void installArtworkRequests(const AppConfig& config);

} // namespace qm::app
