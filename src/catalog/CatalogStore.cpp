/*
 * Loads the store's JSON files, repairs what they held and writes the fields back when they
 * change. Reading is a static step that touches no store object, so it can run on a worker thread;
 * the private constructor then applies the result, and its order matters because later fields are
 * checked against earlier ones. Each save hands its writer a copy of the field together with the
 * code that encodes it. Metadata saves first wait out a short delay that a newer request restarts.
 * The rest are small setters that signal on a real change, and lookups by id.
 */
#include "catalog/CatalogStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <chrono>

#include "core/AppConfig.h"
#include "core/CatalogJson.h"
#include "core/JsonEncode.h"
#include "core/JsonWriter.h"
#include "core/QuarantineUnreadable.h"
#include "platform/Files.h"

namespace qm {

Q_LOGGING_CATEGORY(lcCatalog, "qm.catalog")

using namespace catalogjson;

namespace {

constexpr auto kMetaSaveDebounce = std::chrono::milliseconds(300);
// Mode 0711: the owner has full access, while others can pass through to a path they already know
// but cannot list the folder.
constexpr QFileDevice::Permissions kDataFolderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                     QFileDevice::ExeOther;

// The small files are read with Qt's reader, through the same typed readers as the large ones.
QJsonDocument parseDocument(const QByteArray& bytes) {
    // Qt reports a parse failure through this out parameter; turning it into an exception lets the
    // decoders return plain values.
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw CatalogRecordError(QString(), QStringLiteral("the data isn't valid JSON (%1 at offset %2)")
                                                .arg(error.errorString())
                                                .arg(error.offset));
    return document;
}

QJsonArray topArray(const QByteArray& bytes) {
    const QJsonDocument document = parseDocument(bytes);
    // Valid JSON of the wrong shape, such as {} where a list belongs, is refused like broken JSON.
    if (!document.isArray()) throw CatalogRecordError(QString(), QStringLiteral("expected an array"));
    return document.array();
}

QJsonObject topObject(const QByteArray& bytes) {
    const QJsonDocument document = parseDocument(bytes);
    if (!document.isObject()) throw CatalogRecordError(QString(), QStringLiteral("expected an object"));
    return document.object();
}

// Labels an element by its position, such as "[3]", for readers that take a key name.
QString indexKey(qsizetype i) {
    return QStringLiteral("[%1]").arg(i);
}

QList<QUuid> decodeUuidList(const QByteArray& bytes) {
    const QJsonArray array = topArray(bytes);
    QList<QUuid> ids;
    for (qsizetype i = 0; i < array.size(); ++i)
        ids.append(readUuid(array.at(i), indexKey(i)));
    return ids;
}

// Repeated ids in the file collapse silently into one.
QSet<QUuid> decodeUuidSet(const QByteArray& bytes) {
    const QList<QUuid> ids = decodeUuidList(bytes);
    return QSet<QUuid>(ids.begin(), ids.end());
}

QSet<QString> decodeStringSet(const QByteArray& bytes) {
    return readStringSet(QJsonValue(topArray(bytes)), QString());
}

// A map whose keys are not text is a flat array of alternating keys and values.
QHash<QUuid, QSet<QString>> decodeRevealed(const QByteArray& bytes) {
    const QJsonArray array = topArray(bytes);
    // Checked before the loop, which reads two elements per step: three elements would leave the
    // last key without a value. If a key occurs twice, the later pair replaces the earlier.
    if (array.size() % 2 != 0)
        throw CatalogRecordError(QString(), QStringLiteral("expected key-value pairs, got an odd count"));
    QHash<QUuid, QSet<QString>> map;
    for (qsizetype i = 0; i < array.size(); i += 2)
        map.insert(readUuid(array.at(i), indexKey(i)), readStringSet(array.at(i + 1), indexKey(i + 1)));
    return map;
}

// Keeps the order of the list, unlike uuidSetArray, because materialisedIds_ is an ordered list.
QJsonArray uuidArray(const QList<QUuid>& ids) {
    QJsonArray array;
    for (const QUuid& id : ids)
        array.append(uuidText(id));
    return array;
}

QJsonArray uuidSetArray(const QSet<QUuid>& ids) {
    QStringList texts;
    for (const QUuid& id : ids)
        texts.append(uuidText(id));
    // A QSet has no stable iteration order; sorting makes equal sets produce equal bytes.
    texts.sort();
    return QJsonArray::fromStringList(texts);
}

// Reads and decodes one store file, on any thread. A missing file leaves the field as it is, silently. One
// that is there but cannot be opened (another owner, a folder in its place, more bytes than any real one
// holds) would be replaced by the next
// save, or make every save fail: it is logged and set aside, whichever file it is. One that cannot be
// decoded is logged and, for the files the store cannot do without (`setAside` given), set aside.
template <typename Decode>
auto readStoreFile(const QString& path, const char* fileName, Decode decode, Clock& clock, bool* setAside,
                   qint64 maxBytes = kStoreFileLimit) -> std::optional<decltype(decode(QByteArray()))> {
    const FileRead file = readWholeFile(path, maxBytes);
    if (file.status == FileRead::Status::Missing) return std::nullopt;
    if (file.status == FileRead::Status::Unreadable) {
        qCWarning(lcCatalog).noquote() << QStringLiteral("[CatalogStore] Failed to read %1: %2")
                                              .arg(QLatin1String(fileName), file.error);
        // Done even when the caller passed no setAside flag; the flag only reports it.
        quarantineUnreadable(path, clock);
        if (setAside) *setAside = true;
        return std::nullopt;
    }
    try {
        return decode(file.bytes);
    } catch (const json::JsonError& e) {
        qCWarning(lcCatalog).noquote() << QStringLiteral("[CatalogStore] Failed to decode %1: %2")
                                              .arg(QLatin1String(fileName), e.message());
        // Without the flag an undecodable file stays where it is until a later save replaces it,
        // and the field keeps its default.
        if (setAside) {
            quarantineUnreadable(path, clock);
            *setAside = true;
        }
        return std::nullopt;
    }
}

QString filePath(const QString& directory, const char* fileName) {
    return directory + QLatin1Char('/') + QLatin1String(fileName);
}

} // namespace

// The directory is copied rather than moved, because the order in which the arguments are
// evaluated is unspecified and readFiles needs it intact.
CatalogStore::CatalogStore(QString directory, Clock& clock, QObject* parent)
    : CatalogStore(directory, clock, readFiles(directory, clock), parent) {}

CatalogStore::CatalogStore(QString directory, Clock& clock, Files files, QObject* parent)
    : QObject(parent), directory_(std::move(directory)), clock_(clock) {
    // Runs first so that the system collections are ensured and normalised on top of the loaded
    // list, not an empty one.
    load(std::move(files));
    ensureSystemCollections();
    normaliseSystemCollections();
    // Set directly, without the signal, since nothing can be connected to an object still under
    // construction. Until this time passes or is changed, isRefreshDeferred answers true.
    refreshDeferredUntil_ = clock_.now().addSecs(120);
    startRefreshScheduler();
    startWatchlistForegroundObserver();
}

// The worker keeps only the address of the clock, so the clock must outlive the read as well as
// the store.
QCoro::Task<std::unique_ptr<CatalogStore>> CatalogStore::open(QString directory, Clock& clock) {
    Clock* c = &clock;
    // A named future: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    QFuture<Files> reading = QtConcurrent::run([directory, c] { return readFiles(directory, *c); });
    Files files = co_await reading;
    // make_unique cannot reach the private constructor. The store gets no parent, so the returned
    // pointer is its sole owner. The directory may be moved now, as the worker had its own copy.
    co_return std::unique_ptr<CatalogStore>(
        new CatalogStore(std::move(directory), clock, std::move(files), nullptr));
}

CatalogStore::~CatalogStore() {
    // A metadata save still in its delay is dropped here, not written early.
    if (saveMetaToken_) saveMetaToken_->cancel();
    lifetime_.cancel();
    // The loop and the poster runs hold the store weakly and would end at their next look; ending them
    // now also releases the clock they sleep on.
    refreshSchedulerTask_.cancel();
    for (const TaskHandle& task : std::as_const(posterPrefetchTasks_))
        task.cancel();
}

// ---- files ------------------------------------------------------------------------------------------

void CatalogStore::ensureDirectoryOnce() {
    if (directoryEnsured_) return;
    // Set before the attempt, so a failure is not retried by later calls.
    directoryEnsured_ = true;
    try {
        ensureDirectory(directory_, kDataFolderMode);
    } catch (const FileError&) {
        // The writes then fail inside their writers; the reads find nothing.
    }
}

// The first request for a path also creates the folder, so a save that asks for its path needs no
// step of its own for that. readFiles builds its paths with filePath instead and creates nothing.
QString CatalogStore::fileURL(std::optional<QString>& cache, const char* fileName) {
    if (!cache) {
        ensureDirectoryOnce();
        cache = filePath(directory_, fileName);
    }
    return *cache;
}

QString CatalogStore::collectionsURL() {
    return fileURL(collectionsURL_, "collections.json");
}
QString CatalogStore::metaCacheURL() {
    return fileURL(metaCacheURL_, "catalog-meta.json");
}
QString CatalogStore::materialisedURL() {
    return fileURL(materialisedURL_, "materialised.json");
}
QString CatalogStore::ownedGroupingsURL() {
    return fileURL(ownedGroupingsURL_, "owned-groupings.json");
}
QString CatalogStore::stagingURL() {
    return fileURL(stagingURL_, "staging.json");
}
QString CatalogStore::stagingRevealedURL() {
    return fileURL(stagingRevealedURL_, "staging-revealed.json");
}
QString CatalogStore::streamVettingURL() {
    return fileURL(streamVettingURL_, "stream-vetting.json");
}

void CatalogStore::saveCollections() {
    // The lambda owns its snapshot, so edits made after this call do not reach this write,
    // whenever the writer encodes it. Qt's implicit sharing keeps the copy cheap until one side
    // changes.
    collectionsWriter_.writeEncoded(collectionsURL(), [snapshot = collections_] {
        json::Writer w;
        w.beginArray();
        for (const auto& c : snapshot)
            c.write(w);
        w.endArray();
        return w.take();
    });
}

void CatalogStore::saveMaterialised() {
    materialisedWriter_.writeEncoded(
        materialisedURL(), [snapshot = materialisedIds_] { return encodeJsonCompact(uuidArray(snapshot)); });
}

void CatalogStore::saveOwnedGroupings() {
    ownedGroupingsWriter_.writeEncoded(ownedGroupingsURL(), [snapshot = ownedGroupings_] {
        return encodeJsonCompact(stringSetArray(snapshot));
    });
}

void CatalogStore::saveStaging() {
    stagingWriter_.writeEncoded(
        stagingURL(), [snapshot = stagingIds_] { return encodeJsonCompact(uuidSetArray(snapshot)); });
}

void CatalogStore::saveStagingRevealed() {
    stagingRevealedWriter_.writeEncoded(stagingRevealedURL(), [snapshot = stagedRevealedIds_] {
        // Writes the flat form that decodeRevealed reads: each id is followed by its set, as in
        // [A, [...], B, [...]]. Sorting the keys by their text keeps the output independent of
        // hash order.
        QList<QUuid> keys = snapshot.keys();
        std::sort(keys.begin(), keys.end(),
                  [](const QUuid& a, const QUuid& b) { return uuidText(a) < uuidText(b); });
        QJsonArray array;
        for (const QUuid& id : keys) {
            array.append(uuidText(id));
            array.append(stringSetArray(snapshot.value(id)));
        }
        return encodeJsonCompact(array);
    });
}

void CatalogStore::saveStreamVetting() {
    streamVettingWriter_.writeEncoded(
        streamVettingURL(), [snapshot = streamVetting_] { return encodeJsonCompact(snapshot.toJson()); });
}

// Covers only what the writers already have. A metadata save still in its delay is not among them;
// hasPendingMetaSave tells whether one is waiting.
void CatalogStore::waitForPendingWrites() {
    for (SerialFileWriter* writer :
         {&collectionsWriter_, &metaWriter_, &materialisedWriter_, &ownedGroupingsWriter_, &stagingWriter_,
          &stagingRevealedWriter_, &streamVettingWriter_})
        writer->waitForPendingWrites();
}

// ---- load -------------------------------------------------------------------------------------------

CatalogStore::Files CatalogStore::readFiles(const QString& directory, Clock& clock) {
    Files f;
    // What saves cut short by a kill or a crash left beside the files (the store is not saving yet).
    for (const char* name :
         {"collections.json", "catalog-meta.json", "materialised.json", "owned-groupings.json",
          "staging.json", "staging-revealed.json", "stream-vetting.json"})
        removeLeftoverTemporaries(filePath(directory, name));
    // The two that grow with the lists are read on demand.
    f.collections = readStoreFile(filePath(directory, "collections.json"), "collections.json",
                                  CatalogCollection::decodeList, clock, &f.collectionsSetAside);
    // The metadata of every title any list held: it grows with the lists.
    f.metaCache = readStoreFile(filePath(directory, "catalog-meta.json"), "catalog-meta.json",
                                CatalogMeta::decodeMap, clock, nullptr, kLargeStoreFileLimit);
    f.materialised = readStoreFile(filePath(directory, "materialised.json"), "materialised.json",
                                   decodeUuidList, clock, &f.materialisedSetAside);
    // Unreadable or undecodable: seeded from the collections, silently; only what cannot be opened is
    // logged (and set aside, so the seed can be written).
    const QString owned = filePath(directory, "owned-groupings.json");
    // Read by hand rather than through readStoreFile, because a decoding failure here must stay
    // silent and leave the field unset for loadOwnedGroupings to seed.
    const FileRead ownedFile = readWholeFile(owned);
    if (ownedFile.status == FileRead::Status::Unreadable) {
        // Called for its logging and quarantine; the result is not used.
        readStoreFile(owned, "owned-groupings.json", decodeStringSet, clock, nullptr);
    } else if (ownedFile.status == FileRead::Status::Read) {
        try {
            f.ownedGroupings = decodeStringSet(ownedFile.bytes);
        } catch (const json::JsonError&) {
        }
    }
    // With no flag given, an undecodable staging file is only logged, and the store starts with
    // nothing staged. The two files read after it are treated the same way.
    f.staging =
        readStoreFile(filePath(directory, "staging.json"), "staging.json", decodeUuidSet, clock, nullptr);
    f.stagingRevealed = readStoreFile(filePath(directory, "staging-revealed.json"), "staging-revealed.json",
                                      decodeRevealed, clock, nullptr);
    f.streamVetting = readStoreFile(
        filePath(directory, "stream-vetting.json"), "stream-vetting.json",
        [](const QByteArray& bytes) { return StreamVetting::fromJson(topObject(bytes)); }, clock, nullptr);
    return f;
}

// Fields are filled in order of dependence: staging is checked against the materialised ids, the
// revealed keys against staging, and vetting against the collections. An unset optional leaves the
// field empty.
void CatalogStore::load(Files files) {
    if (files.collections) collections_ = std::move(*files.collections);
    if (files.metaCache) metaCache_ = std::move(*files.metaCache);
    if (files.materialised) materialisedIds_ = std::move(*files.materialised);
    // Only these two count, since losing either makes the user's collections or subscriptions look
    // fewer than they are.
    didSetAsideStoreFile_ = files.collectionsSetAside || files.materialisedSetAside;
    loadOwnedGroupings(std::move(files.ownedGroupings));

    if (files.staging) stagingIds_ = std::move(*files.staging);
    // A staged id must also be materialised, so staged ids without a subscription are dropped.
    const QSet<QUuid> materialised(materialisedIds_.begin(), materialisedIds_.end());
    stagingIds_.intersect(materialised); // the file catches up at the next staging save

    if (files.stagingRevealed) stagedRevealedIds_ = std::move(*files.stagingRevealed);
    // Must follow the intersection above, so that entries of ids just dropped from staging go too.
    for (auto it = stagedRevealedIds_.begin(); it != stagedRevealedIds_.end();)
        it = stagingIds_.contains(it.key()) ? std::next(it) : stagedRevealedIds_.erase(it);

    if (files.streamVetting) streamVetting_ = std::move(*files.streamVetting);

    // With the collections set aside no title is held, and the prune would throw away every vetting
    // record; keep them in this run, so that a restored collections.json finds them again.
    if (!files.collectionsSetAside) pruneStreamVetting();
    restorePlexDelivery();
    // Duplicates go before the cap is applied, since they would use up its room: with a cap of 2,
    // [a, a, b] would be cut to [a, a], but once deduplicated it fits as [a, b].
    if (dedupeCollections()) saveCollections();
    if (capCollections()) saveCollections();
}

// A stored but empty set is taken as it is; only an unset one, from a missing or unusable file,
// leads to seeding.
void CatalogStore::loadOwnedGroupings(std::optional<QSet<QString>> stored) {
    if (stored) {
        ownedGroupings_ = std::move(*stored);
        return;
    }
    // Seeded, silently: the seed replaces the unreadable file.
    ownedGroupings_.clear();
    for (const auto& c : std::as_const(collections_))
        if (c.source.kind != CollectionSource::Kind::library) ownedGroupings_.insert(c.name);
    // Written at once, so that the next start finds a stored set and does not seed again.
    saveOwnedGroupings();
}

bool CatalogStore::dedupeCollections() {
    bool changed = false;
    for (auto& c : collections_) {
        const QStringList deduped = uniqued(c.itemImdbIds);
        // Comparing sizes is enough as long as uniqued does nothing but drop repeats.
        if (deduped.size() == c.itemImdbIds.size()) continue;
        qCInfo(lcCatalog).noquote() << QStringLiteral("[CatalogStore] deduped \"%1\": %2 \u2192 %3 item(s)")
                                           .arg(c.name)
                                           .arg(c.itemImdbIds.size())
                                           .arg(deduped.size());
        c.itemImdbIds = deduped;
        changed = true;
    }
    return changed;
}

// Applies to Stremio catalog collections alone; others may hold more than maxItems. The return
// value tells load whether a save is needed.
bool CatalogStore::capCollections() {
    bool changed = false;
    for (auto& c : collections_) {
        if (!c.source.isStremioCatalog() || c.itemImdbIds.size() <= c.maxItems) continue;
        const QStringList capped = trimmedToCap(c.itemImdbIds, c.pinnedImdbIds, c.maxItems);
        qCInfo(lcCatalog).noquote() << QStringLiteral(
                                           "[CatalogStore] capped \"%1\" at %2: %3 \u2192 %4 item(s)")
                                           .arg(c.name)
                                           .arg(c.maxItems)
                                           .arg(c.itemImdbIds.size())
                                           .arg(capped.size());
        c.itemImdbIds = capped;
        changed = true;
    }
    return changed;
}

// Pinned members always stay; unpinned ones fill the room the pins leave under the cap, in list order.
QStringList CatalogStore::trimmedToCap(const QStringList& items, const QSet<QString>& pinned, qint64 cap) {
    // Counts the pins present in the list, not the size of the pinned set, so a pin whose title is
    // absent takes no room.
    qint64 pinnedCount = 0;
    for (const QString& id : items)
        if (pinned.contains(id)) ++pinnedCount;
    // Cap 5 with 2 pins present leaves room for 3 others. Cap 2 with 3 pins leaves 0, and the
    // result is 3 long, above the cap. A negative cap works as 0.
    const qint64 room = std::max<qint64>(std::max<qint64>(cap, 0) - pinnedCount, 0);
    QStringList kept;
    qint64 unpinnedKept = 0;
    // One pass over the list keeps its order: [a, b, c, d] with d pinned and a cap of 2 has room
    // for one other and gives [a, d].
    for (const QString& id : items) {
        if (pinned.contains(id)) {
            kept.append(id);
        } else if (unpinnedKept < room) {
            kept.append(id);
            ++unpinnedKept;
        }
    }
    return kept;
}

// ---- metadata cache -----------------------------------------------------------------------------------

void CatalogStore::scheduleMetaSave() {
    // Ends the previous wait, so a burst of changes closer together than the delay leads to one
    // write, after the last of them.
    if (saveMetaToken_) saveMetaToken_->cancel();
    CancelToken wait;
    saveMetaToken_ = wait;
    // The snapshot is taken now, not when the delay ends, so a later change to metaCache_ needs
    // its own call to be saved. A QCoro task starts at once and keeps running when the returned
    // object is discarded.
    runMetaSave(QPointer<CatalogStore>(this), &clock_, wait, metaCache_);
}

// Static, with its arguments taken by value, so the coroutine frame holds what it needs even if
// the store is destroyed during the sleep.
QCoro::Task<void> CatalogStore::runMetaSave(QPointer<CatalogStore> self, Clock* clock, CancelToken wait,
                                            QHash<QString, CatalogMeta> snapshot) {
    try {
        co_await clock->sleep(kMetaSaveDebounce, wait);
    } catch (const Cancelled&) {
        // Reached when a newer save has replaced this one or the store is being destroyed; either
        // way this snapshot must not be written.
        co_return;
    }
    // The weak pointer is checked after the sleep, as the store may have gone in the meantime.
    if (self) self->writeMetaCache(std::move(snapshot), wait);
}

void CatalogStore::writeMetaCache(QHash<QString, CatalogMeta> snapshot, const CancelToken& wait) {
    // Cleared only if it is still this save's token. A token from a newer request stays, so that
    // request can still be cancelled and hasPendingMetaSave remains true.
    if (saveMetaToken_ == wait) saveMetaToken_.reset();
    metaWriter_.writeEncoded(metaCacheURL(), [snapshot = std::move(snapshot)] {
        // QJsonObject keeps its keys sorted, so the hash order does not show in the file.
        QJsonObject object;
        for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
            object.insert(it.key(), it.value().toJson());
        return encodeJsonCompact(object);
    });
}

void CatalogStore::pruneMetaCache() {
    // Members of every collection count as held, whether or not the collection is materialised.
    QSet<QString> held;
    for (const auto& c : std::as_const(collections_))
        for (const QString& id : c.itemImdbIds)
            held.insert(id);
    bool removed = false;
    for (auto it = metaCache_.begin(); it != metaCache_.end();) {
        if (held.contains(it.key())) {
            ++it;
        } else {
            it = metaCache_.erase(it);
            removed = true;
        }
    }
    // With nothing erased there is no signal and no save.
    if (!removed) return;
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

// ---- owned groupings, deferral, retired groupings ------------------------------------------------------

void CatalogStore::addOwnedGrouping(const QString& name) {
    if (ownedGroupings_.contains(name)) return;
    ownedGroupings_.insert(name);
    Q_EMIT ownedGroupingsChanged();
    saveOwnedGroupings();
}

void CatalogStore::removeOwnedGrouping(const QString& name) {
    // remove answers false for an absent name, which ends the call without a signal or a write.
    if (!ownedGroupings_.remove(name)) return;
    Q_EMIT ownedGroupingsChanged();
    saveOwnedGroupings();
}

// Passing no value lifts the deferral.
void CatalogStore::setRefreshDeferredUntil(std::optional<QDateTime> until) {
    if (until == refreshDeferredUntil_) return;
    refreshDeferredUntil_ = std::move(until);
    Q_EMIT refreshDeferredUntilChanged();
}

bool CatalogStore::isRefreshDeferred() const {
    // The comparison is strict, so the deferral is over at the stored instant itself.
    return refreshDeferredUntil_ && clock_.now() < *refreshDeferredUntil_;
}

// No save follows: none of the store's files holds this list, so it lasts only for the run.
void CatalogStore::setRetiredPlexGroupings(QStringList names) {
    if (names == retiredPlexGroupings_) return;
    retiredPlexGroupings_ = std::move(names);
    Q_EMIT retiredPlexGroupingsChanged();
}

AppConfig* CatalogStore::config() const {
    // The header only forward-declares AppConfig, so the field is a QPointer to QObject. The cast
    // holds because setConfig, which takes an AppConfig, is what fills it. Once the settings
    // object is destroyed this returns null.
    return static_cast<AppConfig*>(config_.data());
}

void CatalogStore::setConfig(AppConfig* config) {
    if (config_.data() == config) return;
    config_ = config;
    Q_EMIT configChanged();
}

// Kept in memory for the run, like the retired groupings; nothing here writes it to a file.
void CatalogStore::setWatchlistGuidCache(QHash<QString, QString> cache) {
    if (cache == watchlistGuidCache_) return;
    watchlistGuidCache_ = std::move(cache);
    Q_EMIT watchlistGuidCacheChanged();
}

// ---- lookups ----------------------------------------------------------------------------------------

qsizetype CatalogStore::indexOf(QUuid id) const {
    for (qsizetype i = 0; i < collections_.size(); ++i)
        if (collections_[i].id == id) return i;
    return -1;
}

// The pointer leads into collections_ and may dangle after the list changes; use it at once rather
// than keep it. An unknown id gives null.
const CatalogCollection* CatalogStore::collection(QUuid id) const {
    const qsizetype i = indexOf(id);
    return i < 0 ? nullptr : &collections_[i];
}

CatalogMeta CatalogStore::placeholderMeta(const QString& imdbId, const QString& year) {
    CatalogMeta meta;
    meta.id = imdbId;
    // The id doubles as the name, so a title without fetched metadata still has something to show.
    meta.name = imdbId;
    meta.year = year;
    return meta;
}

} // namespace qm
