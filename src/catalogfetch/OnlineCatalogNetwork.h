#pragma once

#include "catalog/CatalogNetwork.h"
#include "platform/Clock.h"

namespace qm {

// The catalog store's network side over the real clients: Stremio catalogs and Cinemeta through
// StremioCatalogClient, the watchlist through PlexWatchlistClient (Discover), the film library through
// PMSClient. Every wait and deadline runs on the given clock (nullptr: Clock::shared()). Install it with
// CatalogStore::setNetwork where the application makes the store.
class OnlineCatalogNetwork : public CatalogNetwork {
  public:
    explicit OnlineCatalogNetwork(Clock* clock = nullptr) : clock_(clock) {}

    QUrl cinemetaBase() const override;
    QCoro::Task<std::optional<QList<CatalogMeta>>> catalogPage(QUrl base, QString type, QString catalogId,
                                                               std::optional<QString> genre, qint64 skip,
                                                               CancelToken token) override;
    QCoro::Task<QList<ManifestCatalog>> manifestCatalogs(QUrl base, CancelToken token) override;
    QCoro::Task<std::optional<CatalogMeta>> meta(QUrl base, QString type, QString id,
                                                 CancelToken token) override;
    QCoro::Task<QList<WatchlistItem>> watchlist(QString token, QString clientId, qint64 limit,
                                                std::shared_ptr<GuidCache> guidCache,
                                                CancelToken cancel) override;
    QCoro::Task<QHash<QString, PlexTitle>> filmLibraryTitles(AppConfig::PMSAccess server,
                                                             CancelToken token) override;

  private:
    Clock* clock_;
};

} // namespace qm
