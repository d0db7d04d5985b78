/*
 * Turns ids, paths and name/value pairs into addresses, wraps those in requests with fixed limits,
 * and puts failures into words. Escaping happens before the pieces are joined, and the joining
 * steps keep those escapes as they are.
 */
#include "plex/PlexRequests.h"

#include "platform/Json.h"
#include "plex/PMSClient.h"
#include "plex/PlexAuth.h"
#include "plex/PlexWatchlistClient.h"

namespace qm::plexRequests {

// The pairs ("type", "1") and ("title", "A&B") give "type=1&title=A%26B"; an empty list gives
// empty text.
QString queryText(const QList<std::pair<QString, QString>>& pairs) {
    QByteArray text;
    for (const auto& [name, value] : pairs) {
        if (!text.isEmpty()) text += '&';
        text += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return QString::fromLatin1(text);
}

QUrl joinedAddress(QUrl base, const QString& path, const QList<std::pair<QString, QString>>& query) {
    QString joined = base.path(QUrl::FullyEncoded);
    // A base path of "/api/v2/" and a path of "/pins" give "/api/v2/pins", not a double slash.
    if (joined.endsWith(u'/')) joined.chop(1);
    // Tolerant mode accepts existing escapes; the default decoded mode would turn the "%" of "%2F"
    // into "%25".
    base.setPath(joined + path, QUrl::TolerantMode);
    // With no pairs, a query already on the base address stays.
    if (!query.isEmpty()) base.setQuery(queryText(query), QUrl::TolerantMode);
    return base;
}

QString segment(const QString& id) {
    if (auto encoded = urlPathSegment(id)) return *encoded;
    throw HttpError(HttpError::Case::InvalidUrl, QStringLiteral("The address is not valid."));
}

HttpRequest bounded(QUrl url, QByteArray method, Millis timeout, qint64 maxBytes) {
    HttpRequest request(std::move(url), HttpLimits{timeout, maxBytes}, std::move(method));
    request.redirects = HttpRequest::Redirects::Manual;
    return request;
}

void addServerHeaders(HttpRequest& request, const QString& token, const QString& clientIdentifier) {
    request.header("Accept", "application/json");
    request.header("X-Plex-Token", token.toUtf8());
    request.header("X-Plex-Product", kProduct);
    request.header("X-Plex-Client-Identifier", clientIdentifier.toUtf8());
}

QString errorDescription(const std::exception& error) {
    if (const auto* e = dynamic_cast<const PMSClient::PMSError*>(&error)) return e->description();
    if (const auto* e = dynamic_cast<const HttpError*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const json::JsonError*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const PlexAuth::AuthError*>(&error)) return e->description();
    if (const auto* e = dynamic_cast<const PlexWatchlistClient::WatchlistError*>(&error))
        return e->description();
    // Other exception types fall back to their own what() text.
    return QString::fromUtf8(error.what());
}

} // namespace qm::plexRequests
