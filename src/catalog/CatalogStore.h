#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "catalog/CatalogNetwork.h"
#include "catalog/CollectionPlexDelivery.h"
#include "catalog/StreamVetting.h"
#include "core/CatalogCollection.h"
#include "core/CatalogMeta.h"
#include "core/SerialFileWriter.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm {

Q_DECLARE_LOGGING_CATEGORY(lcCatalog)

class AppConfig;
class LibraryStore;
struct LibraryTitle;

// The user's collections and everything remembered about them: members, cached title metadata, which
// collections are subscribed (materialised) and which of those are still revealed to Plex gradually
// (staging), the Plex collections the program owns, and the stream-vetting record. Seven JSON files in
// the data folder, each with its own serial writer; metadata saves are debounced by 0.3 s.
//
// Main thread only. Observed fields have a getter and a change signal; assigning an equal value emits
// nothing, in-place edits always emit.
class CatalogStore : public QObject {
    Q_OBJECT
  public:
    struct SyncBackoff {
        qint64 failures = 0;
        QDateTime last;
    };

    // One page of a catalog (type, catalog id, optional genre, skip); none when the request failed.
    using CatalogPageFetcher = std::function<QCoro::Task<std::optional<QList<CatalogMeta>>>(
        QString type, QString catalogId, std::optional<QString> genre, qint64 skip)>;

    // A Plex artwork found for a member: its checked path, marked as a store keeps it (PlexArtworkPath;
    // the token is added only when the image is requested), and Plex's title and year.
    struct PlexPoster {
        QString imdbId;
        QString path;
        QString title;
        QString year;
    };
    // Plex's title and year of film-library titles that gave no usable artwork, by IMDb id.
    using PlexKnownTitles = QHash<QString, std::pair<QString, QString>>;

    static constexpr auto kFirstRefreshDelay = std::chrono::seconds(120);
    static constexpr auto kRefreshPeriod = std::chrono::seconds(15);
    static constexpr int kPosterRequestsInFlight = 4;
    static constexpr int kPosterBatch = 8;

    // Loads the seven files from `directory` (the data folder), repairs what it loaded, ensures and
    // normalises the system collections and starts the refresh scheduler. Never fails: unreadable files
    // leave their fields empty.
    explicit CatalogStore(QString directory, Clock& clock = Clock::shared(), QObject* parent = nullptr);
    ~CatalogStore() override;
    // The same, with the seven files read and decoded on a worker thread; the store is made on the calling
    // thread once they are read.
    static QCoro::Task<std::unique_ptr<CatalogStore>> open(QString directory, Clock& clock = Clock::shared());

    // ---- observed state -------------------------------------------------------------------------------
    const QList<CatalogCollection>& collections() const { return collections_; }
    const QHash<QString, CatalogMeta>& metaCache() const { return metaCache_; }
    const QList<QUuid>& materialisedIds() const { return materialisedIds_; }
    const QSet<QUuid>& stagingIds() const { return stagingIds_; }
    const QHash<QUuid, QSet<QString>>& stagedRevealedIds() const { return stagedRevealedIds_; }
    const QSet<QUuid>& fetchingIds() const { return fetchingIds_; }
    const QHash<QUuid, CollectionPlexDelivery>& plexDelivery() const { return plexDelivery_; }
    const QSet<QString>& ownedGroupings() const { return ownedGroupings_; }
    const StreamVetting& streamVetting() const { return streamVetting_; }
    const QHash<QString, QString>& watchlistGuidCache() const { return watchlistGuidCache_; }
    void setWatchlistGuidCache(QHash<QString, QString> cache);
    bool hasPendingMetaSave() const { return saveMetaToken_.has_value(); }

    const std::optional<QDateTime>& refreshDeferredUntil() const { return refreshDeferredUntil_; }
    void setRefreshDeferredUntil(std::optional<QDateTime> until);
    bool isRefreshDeferred() const;

    // Names of Plex collections queued for deletion; the launch sequence takes and empties it.
    const QStringList& retiredPlexGroupings() const { return retiredPlexGroupings_; }
    void setRetiredPlexGroupings(QStringList names);

    // True when this run's load set collections.json or materialised.json aside (undecodable, or there
    // but not openable). The store then started with fewer collections or subscriptions than the user
    // has, so the launch prune of library titles and the retirement of Plex groupings must be skipped in
    // this run.
    bool didSetAsideStoreFile() const { return didSetAsideStoreFile_; }

    // Installed by the engine supervisor; an absent callback is not called.
    std::function<void(QUuid)> onPublishedCatalogSynced;
    std::function<void()> onPublishedMembershipShrunk;

    // The settings store, held weakly; the application shell sets it right after constructing the store.
    AppConfig* config() const;
    void setConfig(AppConfig* config);

    const QHash<QUuid, SyncBackoff>& syncBackoff() const { return syncBackoff_; }
    bool watchlistEmptyOnce() const { return watchlistEmptyOnce_; }
    bool didStartWatchlistForegroundObserver() const { return didStartWatchlistForegroundObserver_; }

    // ---- files ----------------------------------------------------------------------------------------
    const QString& directory() const { return directory_; }
    QString collectionsURL();
    QString metaCacheURL();
    QString materialisedURL();
    QString ownedGroupingsURL();
    QString stagingURL();
    QString stagingRevealedURL();
    QString streamVettingURL();

    void scheduleMetaSave();
    void pruneMetaCache();
    void addOwnedGrouping(const QString& name);
    void removeOwnedGrouping(const QString& name);
    void saveStreamVetting();
    // Blocks until every write handed to the seven writers so far has landed (tests, orderly quit).
    void waitForPendingWrites();

    // ---- membership -----------------------------------------------------------------------------------
    qint64 addTitles(const QList<CatalogMeta>& metas, QUuid collectionId);
    void removeTitle(const QString& imdbId, QUuid collectionId);
    void markChanged(QUuid collectionId);
    QList<CatalogCollection> removeFromAllLists(const QString& imdbId);
    void setMaxItems(qint64 maxItems, QUuid collectionId); // a cap below 0 is stored as 0
    void setItems(const QStringList& imdbIds, QUuid collectionId);
    void deleteCollection(QUuid collectionId);
    void cacheMeta(const QList<CatalogMeta>& metas);
    void mergeFetchedMetas(const QList<CatalogMeta>& metas);
    void reconcileMembership(const QList<CatalogMeta>& fetched, CatalogCollection& collection) const;
    static QCoro::Task<std::optional<QList<CatalogMeta>>> fetchDistinctMetas(CatalogPageFetcher fetchPage,
                                                                             QString type, QString catalogId,
                                                                             std::optional<QString> genre,
                                                                             qint64 limit);
    void notifyMembershipShrunk(QUuid collectionId);

    static QStringList uniqued(const QStringList& ids);
    bool isOnWatchlist(const QString& imdbId) const;
    bool isInCatalogOrWatchlist(const QString& imdbId) const;
    QList<CatalogCollection> materialisedCollections() const;
    QList<CatalogCollection> materialisedListCollections() const;
    QSet<QString> materialisedImdbIds() const;
    const CatalogCollection* collection(QUuid id) const;

    // ---- subscription, staging and reveal -------------------------------------------------------------
    void materialise(QUuid collectionId, qsizetype position, bool append);
    void dematerialise(QUuid collectionId);
    void stage(QUuid collectionId);
    void unstage(QUuid collectionId);
    void markRevealed(const QSet<QString>& keys, QUuid collectionId);
    bool isHeldBackByStaging(const LibraryTitle& title) const;
    struct RevealKeys {
        std::optional<QString> imdbId;
        QStringList keys;
    };
    static RevealKeys revealKeys(const LibraryTitle& title);
    void materialiseAtLaunch();
    void upsertCollection(const CatalogCollection& collection);
    QCoro::Task<bool> syncCatalog(QUuid collectionId);

    void setPlexDelivery(CollectionPlexDelivery delivery, QUuid collectionId);
    void markPlexPlayable(QUuid collectionId) {
        setPlexDelivery(CollectionPlexDelivery::playable, collectionId);
    }
    void markPlexMetadataReady(QUuid collectionId) {
        setPlexDelivery(CollectionPlexDelivery::metadataReady, collectionId);
    }
    void restorePlexDelivery();

    QStringList pendingItems(const CatalogCollection& collection, const LibraryStore& library) const;
    void setResolvePaused(bool paused, QUuid collectionId);
    void resumeIfNothingPending(QUuid collectionId, const LibraryStore& library);
    static bool isInLibrary(const QString& imdbId, const LibraryStore& library);
    qint64 libraryCount(const CatalogCollection& collection, const LibraryStore& library) const;
    void markPublished(const QList<QUuid>& collectionIds, const QDateTime& at);
    void setPlexRatingKey(const QString& ratingKey, QUuid collectionId);

    void recordRelease(const QString& imdbId, const std::optional<QString>& released,
                       const std::optional<QString>& year);
    void markOnlyInCinemas(const QString& imdbId);
    bool isUnreleased(const QString& imdbId) const;

    // ---- system collections ---------------------------------------------------------------------------
    static constexpr qint64 kSystemCollectionMaxItems = 200;
    void ensureSystemCollections();
    void normaliseSystemCollections();
    bool foldManualCollectionsIntoLibrary();
    void materialiseWithoutStaging(QUuid collectionId);
    void materialiseWatchlistIfNeeded();
    std::optional<CatalogCollection> materialiseLibraryIfNeeded();
    void syncLibraryCollection(const QSet<QString>& fileNames);
    std::optional<CatalogCollection> watchlistCollection() const;
    std::optional<CatalogCollection> libraryCollection() const;
    QList<CatalogCollection> materialisedListCollections(const QString& imdbId) const;
    bool isOnDemandSeries(const QString& imdbId) const;
    void startWatchlistForegroundObserver();
    void refreshWatchlistOnActivation();

    // ---- stream vetting -------------------------------------------------------------------------------
    bool isCoolingDown(const QString& key) const;
    bool isVetted(const QString& key) const;
    bool isSeriesCompleteRecently(const QString& key) const;
    void markVetted(const QString& key);
    void markFailed(const QString& key);
    void markSeriesComplete(const QString& key);
    void clearSeriesComplete(const QString& key);
    void pruneStreamVetting();

    // ---- catalog synchronisation ----------------------------------------------------------------------
    // The network side (see CatalogNetwork). Until one is installed nothing is fetched: syncs and
    // watchlist refreshes answer false, look-ups answer empty, posters are not looked for.
    void setNetwork(std::shared_ptr<CatalogNetwork> network) { network_ = std::move(network); }
    const std::shared_ptr<CatalogNetwork>& network() const { return network_; }

    // A name no collection has in any letter case, at most 25 characters.
    QString uniqueCollectionName(const QString& proposed) const;
    QCoro::Task<bool> syncCatalog(QUuid collectionId, bool reconcile);
    // Removes the id from fetchingIds (an observed change).
    void endFetching(QUuid collectionId);
    // Replaces the watchlist collection's members with the user's Plex watchlist. True when the answer
    // was applied, or when a first empty answer for a non-empty list was set aside.
    QCoro::Task<bool> refreshWatchlist(QUuid collectionId);
    // The genres of one Cinemeta catalog, in manifest order; none on a failure, with its cause (none when
    // the store went or has no network side). `answered` only when Cinemeta sent its manifest.
    struct GenreOptions {
        QStringList genres;
        std::optional<CatalogTrouble> trouble;
        bool answered = false;
    };
    QCoro::Task<GenreOptions> genreOptions(QString catalogId, QString type);
    // At most the first 8 records of a Cinemeta catalog's first page; none when the page could not be read.
    QCoro::Task<std::optional<QList<CatalogMeta>>> previewMetas(QString catalogId, std::optional<QString> genre,
                                                                QString type);

    // ---- refresh scheduler ----------------------------------------------------------------------------
    // Ends the running loop, if any, and starts a new one: 120 s, then a pass every 15 s after the last.
    void startRefreshScheduler();
    const TaskHandle& refreshSchedulerTask() const { return refreshSchedulerTask_; }
    // One pass: every due collection not being fetched, one after the other, in collection order;
    // catalogs behind their back-off (min(15·2^failures, 1800) s after the last failure) wait.
    QCoro::Task<void> refreshDueCollections();

    // ---- poster prefetch ------------------------------------------------------------------------------
    // Fills missing posters of a collection's members, from the Plex film library and then Cinemeta, in
    // a task of its own; a second start while one runs for the collection does nothing.
    void startPosterPrefetch(QUuid collectionId, AppConfig* config);
    const QHash<QUuid, TaskHandle>& posterPrefetchTasks() const { return posterPrefetchTasks_; }
    QCoro::Task<void> prefetchPosters(QUuid collectionId, QPointer<AppConfig> config, CancelToken token);
    // The members without a cached poster, in member order.
    QStringList idsLackingPosters(const QStringList& members) const;
    void applyPlexPosters(const QList<PlexPoster>& posters);
    // Stores each record whole under its id; one save for the lot.
    void applyFetchedMetas(const QList<CatalogMeta>& metas);

  Q_SIGNALS:
    void collectionsChanged();
    void metaCacheChanged();
    void materialisedIdsChanged();
    void stagingIdsChanged();
    void stagedRevealedIdsChanged();
    void fetchingIdsChanged();
    void plexDeliveryChanged();
    void ownedGroupingsChanged();
    void streamVettingChanged();
    void watchlistGuidCacheChanged();
    void refreshDeferredUntilChanged();
    void retiredPlexGroupingsChanged();
    void configChanged();
    void posterPrefetchTasksChanged();

  private:
    // What the seven files hold, read and decoded on any thread; none where a file was missing, unreadable
    // or undecodable.
    struct Files {
        std::optional<QList<CatalogCollection>> collections;
        std::optional<QHash<QString, CatalogMeta>> metaCache;
        std::optional<QList<QUuid>> materialised;
        std::optional<QSet<QString>> ownedGroupings;
        std::optional<QSet<QUuid>> staging;
        std::optional<QHash<QUuid, QSet<QString>>> stagingRevealed;
        std::optional<StreamVetting> streamVetting;
        bool collectionsSetAside = false;
        bool materialisedSetAside = false;
    };
    CatalogStore(QString directory, Clock& clock, Files files, QObject* parent);
    static Files readFiles(const QString& directory, Clock& clock);
    void load(Files files);
    void loadOwnedGroupings(std::optional<QSet<QString>> stored);
    bool dedupeCollections();
    bool capCollections();
    QString fileURL(std::optional<QString>& cache, const char* fileName);
    void ensureDirectoryOnce();

    void saveCollections();
    void saveMaterialised();
    void saveOwnedGroupings();
    void saveStaging();
    void saveStagingRevealed();

    qsizetype indexOf(QUuid id) const;
    static QStringList trimmedToCap(const QStringList& items, const QSet<QString>& pinned, qint64 cap);
    static CatalogMeta placeholderMeta(const QString& imdbId, const QString& year = {});
    void setStreamVetting(StreamVetting vetting);
    static QCoro::Task<void> runMetaSave(QPointer<CatalogStore> self, Clock* clock, CancelToken wait,
                                         QHash<QString, CatalogMeta> snapshot);
    static QCoro::Task<void> runWatchlistRefresh(QPointer<CatalogStore> self, QUuid collectionId);
    void applyWatchlist(QUuid collectionId, const QList<CatalogNetwork::WatchlistItem>& items);
    static QCoro::Task<void> refreshLoop(QPointer<CatalogStore> self, Clock* clock, CancelToken token);
    QCoro::Task<PlexKnownTitles> fetchPlexPosters(QStringList ids, QPointer<AppConfig> config,
                                                  CancelToken token);
    QCoro::Task<void> fetchCatalogPosters(QStringList ids, PlexKnownTitles plexKnown, CancelToken token);
    static QCoro::Task<void> runPosterPrefetch(QPointer<CatalogStore> self, QUuid collectionId,
                                               QPointer<AppConfig> config, CancelToken token);
    void endPosterPrefetch(QUuid collectionId);
    void writeMetaCache(QHash<QString, CatalogMeta> snapshot, const CancelToken& wait);

    QString directory_;
    Clock& clock_;
    bool directoryEnsured_ = false;
    std::optional<QString> collectionsURL_, metaCacheURL_, materialisedURL_, ownedGroupingsURL_, stagingURL_,
        stagingRevealedURL_, streamVettingURL_;

    QList<CatalogCollection> collections_;
    QHash<QString, CatalogMeta> metaCache_;
    QList<QUuid> materialisedIds_;
    QSet<QUuid> stagingIds_;
    QHash<QUuid, QSet<QString>> stagedRevealedIds_;
    QSet<QUuid> fetchingIds_;
    QHash<QUuid, CollectionPlexDelivery> plexDelivery_;
    QHash<QString, QString> watchlistGuidCache_;
    QHash<QUuid, SyncBackoff> syncBackoff_;
    bool watchlistEmptyOnce_ = false;
    bool didStartWatchlistForegroundObserver_ = false;
    QSet<QString> ownedGroupings_;
    std::optional<CancelToken> saveMetaToken_;
    std::optional<QDateTime> refreshDeferredUntil_;
    QStringList retiredPlexGroupings_;
    StreamVetting streamVetting_;
    bool didSetAsideStoreFile_ = false;

    QPointer<QObject> config_;
    std::shared_ptr<CatalogNetwork> network_;
    // Cancelled when the store goes: its fetches under way end with it rather than wait on the clock.
    CancelToken lifetime_;
    TaskHandle refreshSchedulerTask_;
    QHash<QUuid, TaskHandle> posterPrefetchTasks_;

    SerialFileWriter collectionsWriter_;
    SerialFileWriter metaWriter_;
    SerialFileWriter materialisedWriter_;
    SerialFileWriter ownedGroupingsWriter_;
    SerialFileWriter stagingWriter_;
    SerialFileWriter stagingRevealedWriter_;
    SerialFileWriter streamVettingWriter_;
};

} // namespace qm
