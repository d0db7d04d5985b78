#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

#include "core/AppConfig.h"
#include "core/CatalogMeta.h"
#include "core/CatalogTrouble.h"
#include "platform/Cancel.h"

namespace qm {

// A fetch of the catalog store's network side that did not give an answer. The text is for the log: it
// names a host at most, never a token or a path.
class CatalogFetchError : public std::exception {
  public:
    enum class Case { status, decode, transport };
    CatalogFetchError(Case c, QString description, int status = 0);
    // A transport failure with what it was (a time-out, a host that cannot be reached).
    explicit CatalogFetchError(const CatalogTrouble& transport);

    Case errorCase() const { return case_; }
    // The failure as the walls tell it.
    CatalogTrouble trouble() const;
    int statusCode() const { return status_; } // status
    QString description() const { return description_; }
    const char* what() const noexcept override { return text_.constData(); }

  private:
    Case case_;
    CatalogTrouble::Kind transportKind_ = CatalogTrouble::Kind::other;
    int status_;
    QString description_;
    QByteArray text_;
};

// What the catalog store asks of the outside world: Stremio addon catalogs and Cinemeta, the user's Plex
// watchlist and the film library of the user's Plex server. The store links neither the Stremio nor the
// Plex client (both sit above it, as their passes read the store); the application installs the
// implementation that does (`OnlineCatalogNetwork`, in qm_catalogfetch), and tests may install their
// own. Every call is bounded by the client behind it (a byte cap and a whole deadline per request).
class CatalogNetwork {
  public:
    struct ManifestCatalog {
        QString type;
        QString id;
        QStringList genres; // the options of its "genre" extra, in manifest order
    };
    struct WatchlistItem {
        QString imdbId;
        QString title;
        QString year;
        std::optional<QString> posterURL;
        QString mediaType; // "movie" or "series"
        friend bool operator==(const WatchlistItem&, const WatchlistItem&) = default;
    };
    // A title of the Plex film library, by IMDb id.
    struct PlexTitle {
        std::optional<QString> thumb; // its artwork as a path on that server, never with a token
        QString title;
        QString year;
        friend bool operator==(const PlexTitle&, const PlexTitle&) = default;
    };
    using GuidCache = QHash<QString, QString>;

    virtual ~CatalogNetwork() = default;

    // The public Cinemeta addon, the default catalog service.
    virtual QUrl cinemetaBase() const = 0;
    // One page of an addon catalog from `skip` on; none when it could not be read.
    virtual QCoro::Task<std::optional<QList<CatalogMeta>>> catalogPage(QUrl base, QString type,
                                                                       QString catalogId,
                                                                       std::optional<QString> genre,
                                                                       qint64 skip, CancelToken token) = 0;
    // The catalogs an addon's manifest lists. Throws CatalogFetchError.
    virtual QCoro::Task<QList<ManifestCatalog>> manifestCatalogs(QUrl base, CancelToken token) = 0;
    // One title's catalog record; none on any failure.
    virtual QCoro::Task<std::optional<CatalogMeta>> meta(QUrl base, QString type, QString id,
                                                         CancelToken token) = 0;
    // At most `limit` watchlist entries in order, one per IMDb id. Lookups of entries whose page gives no
    // IMDb id go through `guidCache`, which gains their answers. Throws CatalogFetchError.
    virtual QCoro::Task<QList<WatchlistItem>> watchlist(QString token, QString clientId, qint64 limit,
                                                        std::shared_ptr<GuidCache> guidCache,
                                                        CancelToken cancel) = 0;
    // The titles of the server's film library section (none when no section lists that folder). Throws
    // CatalogFetchError.
    virtual QCoro::Task<QHash<QString, PlexTitle>> filmLibraryTitles(AppConfig::PMSAccess server,
                                                                     CancelToken token) = 0;
};

} // namespace qm
