/*
 * Chooses the request for each image address when it is asked for, from the settings as they stand
 * then, so a later sign-in needs no second install.
 */
#include "app/ArtworkRequests.h"

#include "core/AppConfig.h"
#include "plex/PMSClient.h"
#include "ui/ImageLoader.h"

namespace qm::app {

std::optional<HttpRequest> artworkRequest(const AppConfig& config, const QUrl& url) {
    if (const std::optional<AppConfig::PMSAccess> access = config.pmsClient()) {
        const PMSClient client(access->baseURL, access->token, access->clientIdentifier);
        if (std::optional<HttpRequest> request = client.artworkRequest(url)) return request;
    }
    return HttpRequest(url, ui::ImageLoader::kLimits);
}

void installArtworkRequests(const AppConfig& config) {
    // The factory keeps a reference, so the settings must outlive its use.
    ui::ImageLoader::shared().setRequestFactory(
        [&config](const QUrl& url) { return artworkRequest(config, url); });
}

} // namespace qm::app
