/*
 * Looks after the two built-in collections, the Plex watchlist and the library of all titles.
 * ensureSystemCollections creates the missing ones; normaliseSystemCollections then resets their
 * names and folds manual collections into the library, which works only once a library exists.
 * Both are found by source kind, not by name or id, and are materialised here without a staging
 * phase. The library grows from the names of files, and the watchlist is refreshed when the
 * application becomes active.
 */
#include "catalog/CatalogStore.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>

#include "core/ImdbIds.h"

namespace qm {

namespace {

const QString kWatchlistName = QStringLiteral("Plex Watchlist");
const QString kLibraryName = QStringLiteral("All titles");

// Each call makes a new random id, so the collection keeps its identity across launches only if it
// is saved.
CatalogCollection newSystemCollection(CollectionSource source, const QString& name) {
    CatalogCollection c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.source = std::move(source);
    c.maxItems = CatalogStore::kSystemCollectionMaxItems;
    return c;
}

bool hasSource(const QList<CatalogCollection>& collections, CollectionSource::Kind kind) {
    return std::any_of(collections.begin(), collections.end(),
                       [&](const CatalogCollection& c) { return c.source.kind == kind; });
}

} // namespace

void CatalogStore::ensureSystemCollections() {
    bool created = false;
    // A new watchlist goes to the front and a new library to the end; existing ones keep their
    // places.
    if (!hasSource(collections_, CollectionSource::Kind::watchlist)) {
        collections_.prepend(newSystemCollection(CollectionSource::watchlist(), kWatchlistName));
        created = true;
    }
    if (!hasSource(collections_, CollectionSource::Kind::library)) {
        collections_.append(newSystemCollection(CollectionSource::library(), kLibraryName));
        created = true;
    }
    if (!created) return;
    Q_EMIT collectionsChanged();
    saveCollections();
}

void CatalogStore::normaliseSystemCollections() {
    bool renamed = false;
    for (auto& c : collections_) {
        const QString* name = c.source.kind == CollectionSource::Kind::watchlist ? &kWatchlistName
                              : c.source.kind == CollectionSource::Kind::library ? &kLibraryName
                                                                                 : nullptr;
        if (name && c.name != *name) {
            c.name = *name;
            renamed = true;
        }
    }
    if (renamed) Q_EMIT collectionsChanged();
    // Called whether or not a name changed. A true result means that collections_ was altered and
    // is still to be saved; the materialised and staging lists are saved by the call itself.
    const bool folded = foldManualCollectionsIntoLibrary();
    if (renamed || folded) saveCollections();
}

bool CatalogStore::foldManualCollectionsIntoLibrary() {
    if (!libraryCollection()) return false;
    QList<qsizetype> manualPositions;
    for (qsizetype i = 0; i < collections_.size(); ++i)
        if (collections_[i].source.kind == CollectionSource::Kind::manual) manualPositions.append(i);
    if (manualPositions.isEmpty()) return false;

    // Runs from the back, so that a removal leaves the positions still to come valid: with manual
    // collections at 1 and 3, taking out 3 first doesn't move 1.
    for (auto pos = manualPositions.crbegin(); pos != manualPositions.crend(); ++pos) {
        const CatalogCollection manual = collections_[*pos];
        const QUuid libraryId = libraryCollection()->id;
        // Looked up again in each pass, because the previous removal may have shifted the library.
        const qsizetype li = indexOf(libraryId);
        const bool wasSubscribed = materialisedIds_.contains(manual.id);
        collections_[li].itemImdbIds = uniqued(collections_[li].itemImdbIds + manual.itemImdbIds);
        // The library becomes materialised only if a manual collection that was folded in had
        // been; that collection's name is then noted in retiredPlexGroupings_.
        if (wasSubscribed) {
            materialiseWithoutStaging(libraryId);
            retiredPlexGroupings_.append(manual.name);
            Q_EMIT retiredPlexGroupingsChanged();
        }
        // The id leaves the other per-collection state too, or entries would remain for a
        // collection that no longer exists. The signals for these follow once, after the loop.
        materialisedIds_.removeAll(manual.id);
        stagingIds_.remove(manual.id);
        stagedRevealedIds_.remove(manual.id);
        plexDelivery_.remove(manual.id);
        collections_.remove(*pos);
    }
    Q_EMIT collectionsChanged();
    Q_EMIT materialisedIdsChanged();
    Q_EMIT stagingIdsChanged();
    Q_EMIT stagedRevealedIdsChanged();
    Q_EMIT plexDeliveryChanged();
    saveMaterialised();
    saveStaging();
    saveStagingRevealed();
    return true;
}

// Sets the delivery state to metadataReady at once and leaves stagingIds_ alone, whereas
// materialise drops the state and stages the id. An id already in the list is left as it is.
void CatalogStore::materialiseWithoutStaging(QUuid collectionId) {
    if (materialisedIds_.contains(collectionId)) return;
    materialisedIds_.append(collectionId);
    Q_EMIT materialisedIdsChanged();
    setResolvePaused(false, collectionId);
    saveMaterialised();
    setPlexDelivery(CollectionPlexDelivery::metadataReady, collectionId);
}

void CatalogStore::materialiseWatchlistIfNeeded() {
    const auto watchlist = watchlistCollection();
    if (watchlist && !watchlist->itemImdbIds.isEmpty() && !materialisedIds_.contains(watchlist->id))
        materialiseWithoutStaging(watchlist->id);
}

std::optional<CatalogCollection> CatalogStore::materialiseLibraryIfNeeded() {
    const auto library = libraryCollection();
    if (!library) return std::nullopt;
    if (!materialisedIds_.contains(library->id)) materialiseWithoutStaging(library->id);
    // Read again, because setResolvePaused may have changed the stored entry after library was
    // copied.
    if (const CatalogCollection* current = collection(library->id)) return *current;
    return library;
}

// Only adds: the ids found in the file names, less those already members. If the files give a and
// b and the library holds a, just b is added. A file that has gone removes nothing.
void CatalogStore::syncLibraryCollection(const QSet<QString>& fileNames) {
    QSet<QString> ids;
    for (const QString& name : fileNames)
        if (auto id = imdbId(name)) ids.insert(*id);
    if (const auto library = libraryCollection())
        for (const QString& member : library->itemImdbIds)
            ids.remove(member);
    if (ids.isEmpty()) return;

    // Comes before addTitles, so even a library that is still empty is materialised when its first
    // titles arrive.
    const auto library = materialiseLibraryIfNeeded();
    if (!library) return;

    QSet<QString> seriesIds;
    // section keeps the part before the first colon, so a key a:1:2 gives a.
    for (const QString& name : fileNames)
        if (auto key = episodeKey(name)) seriesIds.insert(key->section(QLatin1Char(':'), 0, 0));

    // A QSet has no fixed order; sorting makes the order of the new titles repeatable.
    QStringList sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    QList<CatalogMeta> metas;
    for (const QString& id : std::as_const(sorted)) {
        if (auto cached = metaCache_.constFind(id); cached != metaCache_.constEnd()) {
            metas.append(*cached);
            continue;
        }
        CatalogMeta placeholder = placeholderMeta(id);
        // The file names decide the type of new placeholders only; a cached meta is passed on
        // unchanged.
        if (seriesIds.contains(id)) placeholder.mediaType = QStringLiteral("series");
        metas.append(placeholder);
    }
    addTitles(metas, library->id);
}

// Returns a copy of the first match, so changes to it don't reach collections_.
std::optional<CatalogCollection> CatalogStore::watchlistCollection() const {
    for (const auto& c : collections_)
        if (c.source.kind == CollectionSource::Kind::watchlist) return c;
    return std::nullopt;
}

std::optional<CatalogCollection> CatalogStore::libraryCollection() const {
    for (const auto& c : collections_)
        if (c.source.kind == CollectionSource::Kind::library) return c;
    return std::nullopt;
}

QList<CatalogCollection> CatalogStore::materialisedListCollections(const QString& imdbId) const {
    QList<CatalogCollection> out;
    for (const auto& c : collections_)
        if (c.source.kind != CollectionSource::Kind::library && materialisedIds_.contains(c.id) &&
            c.itemImdbIds.contains(imdbId))
            out.append(c);
    return out;
}

// True for a cached series that no materialised collection besides the library holds. An id that
// isn't cached gives false.
bool CatalogStore::isOnDemandSeries(const QString& imdbId) const {
    const auto meta = metaCache_.constFind(imdbId);
    return meta != metaCache_.constEnd() && meta->mediaType == QStringLiteral("series") &&
           materialisedListCollections(imdbId).isEmpty();
}

void CatalogStore::startWatchlistForegroundObserver() {
    if (didStartWatchlistForegroundObserver_) return;
    // Set before the application is looked up, so a call without a GUI application also counts and
    // later calls return at once.
    didStartWatchlistForegroundObserver_ = true;
    // A GUI application tells when it comes to the front; a console run (tests, tools) never does.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    // With the store as context object, Qt drops the connection when the store is destroyed.
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshWatchlistOnActivation();
    });
}

void CatalogStore::refreshWatchlistOnActivation() {
    const auto watchlist = watchlistCollection();
    if (!watchlist || fetchingIds_.contains(watchlist->id)) return;
    // A QCoro task starts at once and runs on after its handle is dropped, so nothing has to keep
    // the result.
    runWatchlistRefresh(QPointer<CatalogStore>(this), watchlist->id);
}

QCoro::Task<void> CatalogStore::runWatchlistRefresh(QPointer<CatalogStore> self, QUuid collectionId) {
    if (!self) co_return;
    co_await self->refreshWatchlist(collectionId);
}

} // namespace qm
