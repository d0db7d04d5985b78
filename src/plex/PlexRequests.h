#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <exception>
#include <utility>

#include "platform/Clock.h"
#include "platform/Http.h"

// Request pieces shared by the clients of the media server, the account service and Discover.
namespace qm::plexRequests {

// The product name every Plex service sees.
inline const QByteArray kProduct = QByteArrayLiteral("Quillmoor");

// Name=value pairs, each name and value percent-encoded (all but A–Z a–z 0–9 - . _ ~), joined by "&".
QString queryText(const QList<std::pair<QString, QString>>& pairs);

// `path` (beginning with "/") appended to the base address's own path, with the query only when it has
// pairs.
QUrl joinedAddress(QUrl base, const QString& path, const QList<std::pair<QString, QString>>& query);

// One id as one path segment: "/", "?", "#" and the like are escaped, so an id from a reply can never
// steer a request to another endpoint; "." and ".." fail as an invalid address (HttpError).
QString segment(const QString& id);

// A request whose time-out is both its longest silence and its whole deadline, whose reply may not
// pass `maxBytes` (HttpError TooLarge), and whose redirects are not followed (a token is only ever sent
// to the address it was meant for).
HttpRequest bounded(QUrl url, QByteArray method, Millis timeout, qint64 maxBytes);

// "Accept", "X-Plex-Token", "X-Plex-Product", "X-Plex-Client-Identifier", in that order.
void addServerHeaders(HttpRequest& request, const QString& token, const QString& clientIdentifier);

// The user-facing text of a failure of a Plex request (a service error, a transport error, a reply that
// does not decode), for log lines.
QString errorDescription(const std::exception& error);

} // namespace qm::plexRequests
