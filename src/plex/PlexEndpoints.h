#pragma once

#include <QString>
#include <QUrl>

namespace qm {

// Addresses of the Plex services outside the user's own server. Public defaults; tests point each one
// at a fake on 127.0.0.1. Set them before the first request (they are read without a lock).
namespace plexEndpoints {

// The account service's API root; its path ends in "/api/v2".
QString plexTV();
void setPlexTV(const QString& base);

// The Discover service that keeps the watchlist: an origin with an empty path.
QUrl discover();
void setDiscover(const QUrl& base);

// The metadata service that answers for one Discover item ("/library/metadata/<ratingKey>"): an origin
// with an empty path.
QUrl metadataProvider();
void setMetadataProvider(const QUrl& base);

// The Plex web app: sign-in pages and the details page of an item hang below it.
QString webApp();
void setWebApp(const QString& base);

// The identity endpoint of a media server on this machine.
QUrl localServerIdentity();
void setLocalServerIdentity(const QUrl& url);

void resetToDefaults();

} // namespace plexEndpoints

} // namespace qm
