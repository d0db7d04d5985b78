#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

// A Stremio addon on 127.0.0.1 that serves both roles: a catalog addon like Cinemeta (manifest, catalog
// pages with genre and skip extras, search, meta of films and shows) and a stream addon (streams of films
// and "tt…:S:E" episodes, below any configuration path segments, so one fake stands in for Torrentio,
// Comet and MediaFusion at once). Replies use the shapes of the payloads in tests/data/stremio. Scripted failures, slow
// answers and malformed replies: add a route on server() for the path (a later route wins), e.g.
//   addon.server().on("GET", "/meta/movie/tt1.json").replies({Reply::withStatus(500), Reply::json(...)});
class FakeStremioAddon {
  public:
    explicit FakeStremioAddon(Clock* clock = nullptr);

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>, or with configuration segments: base("realdebrid=KEY").
    QUrl base(const QString& config = QString()) const;

    QByteArray manifest; // the recorded catalog addon's manifest by default

    // A catalog's items (pages of catalogPageSize by skip), optionally only for one genre ("year" catalogs
    // take the year as their genre, as Cinemeta's do).
    void setCatalog(const QString& type, const QString& id, QJsonArray items,
                    const std::optional<QString>& genre = std::nullopt);
    void setSearch(const QString& type, const QString& query, QJsonArray items);
    // The "meta" object of a title (the recorded film tt9100001 and show tt9200002 are there already).
    void setMeta(const QString& type, const QString& id, QJsonObject meta);
    // The rows of a film ("movie", "tt…") or an episode ("series", "tt…:S:E").
    void setStreams(const QString& type, const QString& id, QJsonArray rows);
    // The subtitles addon's rows of a title ({"id", "url", "lang"}), served at /subtitles/{type}/{id}.json
    // and with extras.
    void setSubtitles(const QString& type, const QString& id, QJsonArray rows);

    // How many items a catalog page holds (Cinemeta's catalogs answer 50 at a time, other addons 100).
    int catalogPageSize = 100;

    // Configuration segments of the stream requests, in order ("" without one).
    QStringList streamConfigs;
    // Search queries received, decoded.
    QStringList searches;

    // Rows in the three addons' shapes.
    static QJsonObject torrentioRow(const QString& release, const QString& quality, const QString& size,
                                    int seeders, bool cached, const QString& url);
    static QJsonObject cometRow(const QString& release, const QString& quality, qint64 bytes, int seeders,
                                bool cached, const QString& infoHash, const QString& url);
    static QJsonObject mediafusionRow(const QString& release, const QString& quality, qint64 bytes,
                                      int seeders, bool cached, const QString& url);

    // One file of a torrent as the addons offer it. Each addon's row carries the torrent's info hash where
    // that addon really puts it (Torrentio's link …/<hash>/null/<index>/<file>, Comet's binge group and
    // link …/playback/<hash>/realdebrid/<index>/…, MediaFusion's link …/playback/<hash>/…) and shows the
    // size it shows: MediaFusion the whole torrent's (in its hints and on its 📦 line), Torrentio and Comet
    // the file's, or the whole torrent's too when `showsTorrentSize` (a torrent whose file sizes the
    // addon's index never read). The same torrent can so be offered by all three.
    struct TorrentOffer {
        QString release;  // the file's name
        QString infoHash; // 40 hexadecimal digits
        int fileIndex = 0;
        qint64 fileBytes = 0;
        qint64 torrentBytes = 0; // the file's own when it is alone in its torrent
        QString quality = QStringLiteral("1080p");
        int seeders = 100;
        bool cached = true;
        bool showsTorrentSize = false;
        QString debridKey = QStringLiteral("RDTESTKEY"); // in Torrentio's link
    };
    enum class Form { torrentio, comet, mediafusion };
    // The row of an offer in one addon's form, its link under `linkBase` ("http://host"); the path of that
    // link, for a video host to serve.
    static QJsonObject offerRow(Form form, const TorrentOffer& offer, const QString& linkBase);
    static QString offerLinkPath(Form form, const TorrentOffer& offer);

  private:
    FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);

    FakeHttpServer server_;
    QMap<QString, QJsonArray> catalogs_; // "type/id" or "type/id/genre"
    QMap<QString, QJsonArray> searchResults_;
    QMap<QString, QJsonObject> metas_;
    QMap<QString, QJsonArray> streams_;
    QMap<QString, QJsonArray> subtitles_;
};

} // namespace qm::test
