#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

// Plex Discover on 127.0.0.1: the account's watchlist, paged by "X-Plex-Container-Start" and "-Size"
// (query or header; the page carries offset, size and totalSize and the paging headers; an empty page
// has no "Metadata"), and single metadata by ratingKey (404 when unknown). Entries carry their "Guid"
// list only when "includeGuids=1" is asked, as the service does. A missing or wrong token gets 401 with
// the account service's error body. Point plexEndpoints::setDiscover (and setMetadataProvider, which
// the service's metadata host answers for) at baseURL(). Everything sent is
// recorded on server(); add routes there for scripted failures.
class FakePlexDiscover {
  public:
    explicit FakePlexDiscover(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    QUrl baseURL() const;

    QString token = QStringLiteral("ACCOUNTTOKEN");
    // The watchlist in order, as Discover entries (see entry()).
    QList<QJsonObject> watchlist;
    // Entries by ratingKey for single metadata; watchlist entries are served too unless overridden here.
    QMap<QString, QJsonObject> metadata;
    bool sendTotalSize = true;
    // A server that ignores the start offset and always sends the first page.
    bool ignoreStart = false;
    // The most entries one page holds, whatever the client asks.
    int maxPageSize = 100;

    // An entry in the service's shape: type "movie" or "show", a 24-hex ratingKey made from `seed`,
    // absolute image addresses, and a Guid list with the IMDb id when one is given.
    static QJsonObject entry(const QString& type, const QString& title, std::optional<int> year, int seed,
                             const std::optional<QString>& imdbId);
    static QString ratingKey(int seed);

  private:
    FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);

    FakeHttpServer server_;
};

} // namespace qm::test
