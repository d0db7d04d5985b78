/*
 * Works out what the controls over a hovered list say and do, and carries out the choice in the
 * catalog store. A tap to subscribe passes through whenConnected to subscribeAndPublish, which
 * files a collection, fills it, shows a confirmation, then starts a sync and a timer that ends the
 * confirmation. Removing or resizing a list first finds its collection through
 * subscribedCollection, so a row with no match is treated as not subscribed.
 */
#include "walls/CollectionsWallChromeModel.h"

#include "core/CollectionSource.h"
#include "platform/Tasks.h"
#include "resolve/StremioCatalogClient.h"
#include "walls/MosaicEngine.h"

namespace qm {

const CatalogCollection* subscribedCollection(const CatalogStore& store, const CatalogListRow& row) {
    for (const CatalogCollection& c : store.collections()) {
        const CollectionSource& s = c.source;
        if (s.isStremioCatalog() && s.catalogId == row.catalogId && s.type == row.mediaType &&
            s.genre == row.genre)
            return &c;
    }
    return nullptr;
}

// An absent clock or catalog address gets its default here, so the later code uses both without a
// check.
CollectionsWallChromeModel::CollectionsWallChromeModel(CollectionsWallActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)),
      clock_(actions_.clock ? *actions_.clock : Clock::shared()) {
    if (!actions_.catalogBase) actions_.catalogBase = [] { return StremioCatalogClient::cinemetaBase(); };
}

CollectionsWallChromeModel::~CollectionsWallChromeModel() {
    // Ends the wait behind a confirmation still showing. The syncs from syncSoon are not tied to
    // this token.
    lifetime_.cancel();
}

void CollectionsWallChromeModel::setDefaultSize(qint64 size) {
    if (defaultSize_ == size) return;
    defaultSize_ = size;
    Q_EMIT defaultSizeChanged(size);
}

bool CollectionsWallChromeModel::showsConfirmation(const CollectionsWallEntry& entry) const {
    // The entry must be subscribed too: a list taken off Plex elsewhere loses its confirmation
    // with the next deal, even before the time is up.
    return justSubscribedID_ == entry.listKey() && entry.subscribed;
}

QString CollectionsWallChromeModel::verbText(const CollectionsWallEntry& entry) const {
    if (showsConfirmation(entry))
        return QStringLiteral("Subscribed \u2022 %1 titles rotating").arg(justSubscribedSize_);
    return entry.subscribed ? QStringLiteral("Remove from Plex") : QStringLiteral("Add to Plex");
}

QString CollectionsWallChromeModel::verbHelp(const CollectionsWallEntry& entry) const {
    if (showsConfirmation(entry))
        return QStringLiteral("Subscribed \u2014 %1 titles will rotate on Plex").arg(justSubscribedSize_);
    return entry.subscribed ? QStringLiteral("Unsubscribe and take this list off Plex")
                            : QStringLiteral("Subscribe and publish this list to Plex");
}

QRectF CollectionsWallChromeModel::chromeRect(const QRectF& cell) {
    // A cell 200 high gives 176. One of 20 gives 1, so the height stays positive.
    return QRectF(cell.left(), cell.top(), cell.width(), std::max(cell.height() - kCaption, 1.0));
}

void CollectionsWallChromeModel::tapVerb(const CollectionsWallEntry& entry, MosaicEngine* engine) {
    if (engine) engine->setMenuOpening();
    // The list is already subscribed while its confirmation shows, so a tap removes it as usual
    // and also clears the confirmation without waiting for the timer.
    if (showsConfirmation(entry)) {
        unsubscribe(entry);
        setJustSubscribed(std::nullopt);
    } else if (entry.subscribed) {
        unsubscribe(entry);
    } else {
        subscribe(entry);
    }
}

void CollectionsWallChromeModel::subscribe(const CollectionsWallEntry& entry) {
    // The action may stay parked for a long time, so it holds a copy of the entry and a guarded
    // pointer, and does nothing once the model is gone.
    QPointer<CollectionsWallChromeModel> self(this);
    actions_.whenConnected([self, entry] {
        if (self) self->subscribeAndPublish(entry);
    });
}

void CollectionsWallChromeModel::subscribeAndPublish(const CollectionsWallEntry& entry) {
    CatalogStore* store = actions_.store;
    if (!store) return;
    // A second tap, or a subscription parked behind the connect sheet, finds the list already filed:
    // it is not filed twice (as "… 2").
    if (subscribedCollection(*store, entry.row)) return;
    const QString title =
        collectionSourceTitle(CollectionSource::stremioCatalog(QString(), entry.row.mediaType,
                                                               entry.row.catalogId, entry.row.genre))
            .trimmed()
            .left(25);
    // A row that yields no title is not filed at all. Longer titles keep their first 25 characters
    // before the store makes the name unique.
    if (title.isEmpty()) return;

    CatalogCollection collection;
    collection.id = QUuid::createUuid();
    collection.name = store->uniqueCollectionName(title);
    collection.source = CollectionSource::stremioCatalog(
        actions_.catalogBase().toString(), entry.row.mediaType, entry.row.catalogId, entry.row.genre);
    collection.maxItems = entry.size;
    collection.refreshInterval = CatalogRefreshInterval::sixHours;
    store->upsertCollection(collection);
    store->materialise(collection.id, 0, /*append*/ true);
    // The size is set before the key, because setJustSubscribed emits at once and verbText then
    // reads both.
    justSubscribedSize_ = entry.size;
    setJustSubscribed(entry.listKey());

    // Both tasks begin once the collection is stored and materialised.
    syncSoon(collection.id);
    QPointer<CollectionsWallChromeModel> self(this);
    const QString key = entry.listKey();
    Clock* clock = &clock_;
    TaskHandle::start(
        [self, key, clock](CancelToken token) -> QCoro::Task<void> {
            try {
                co_await clock->sleep(kConfirmation, token);
            } catch (const Cancelled&) {
            }
            // The key is compared because another list may have been subscribed meanwhile. With A
            // at 0 s and B at 1 s, A's timer at 2.5 s finds B's key and leaves it, and B's own
            // timer clears it at 3.5 s.
            if (self && self->justSubscribedID_ == key) self->setJustSubscribed(std::nullopt);
        },
        lifetime_);
}

void CollectionsWallChromeModel::syncSoon(QUuid collectionId) {
    QPointer<CatalogStore> store = actions_.store;
    TaskHandle::start([store, collectionId](CancelToken) -> QCoro::Task<void> {
        if (store) co_await store->syncCatalog(collectionId);
    });
}

void CollectionsWallChromeModel::unsubscribe(const CollectionsWallEntry& entry) {
    CatalogStore* store = actions_.store;
    if (!store || !actions_.unsubscribe) return;
    const CatalogCollection* collection = subscribedCollection(*store, entry.row);
    if (!collection) return;
    // The action takes the collection by value, so it does not depend on the store keeping its
    // own.
    actions_.unsubscribe(*collection);
}

QList<qint64> CollectionsWallChromeModel::sizeOptions(qint64 size) {
    QList<qint64> options{20, 50, 100};
    // An unusual size goes last, not in order: 30 gives 20, 50, 100, 30.
    if (!options.contains(size)) options.append(size);
    return options;
}

QString CollectionsWallChromeModel::sizeOptionText(qint64 size) {
    return QStringLiteral("%1 titles").arg(size);
}

void CollectionsWallChromeModel::chooseSize(const CollectionsWallEntry& entry, qint64 size,
                                            MosaicEngine* engine) {
    if (engine) engine->setMenuOpening();
    setSize(entry, size);
}

void CollectionsWallChromeModel::setSize(const CollectionsWallEntry& entry, qint64 size) {
    CatalogStore* store = actions_.store;
    if (!store) return;
    const CatalogCollection* collection = subscribedCollection(*store, entry.row);
    // With no collection to change, the choice becomes the default for all unsubscribed lists, and
    // the signal lets the wall deal again.
    if (!collection) {
        setDefaultSize(size);
        return;
    }
    if (collection->maxItems == size) return;
    // The id is copied before the store changes, so the sync does not read through the collection
    // pointer afterwards.
    const QUuid id = collection->id;
    store->setMaxItems(size, id);
    syncSoon(id);
}

void CollectionsWallChromeModel::setJustSubscribed(std::optional<QString> key) {
    justSubscribedID_ = std::move(key);
    Q_EMIT confirmationChanged();
}

} // namespace qm
