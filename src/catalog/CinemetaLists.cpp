/*
 * Builds the directory's movie and series rows and fetches poster previews for single rows.
 * buildRows() runs rowsOf() once per media type, publishes the result and then sets the flags;
 * previewPosters() goes through fetchPreview() to notePreview(), which files each outcome as a
 * cached preview or a miss with a growing rest. Both paths write unreachable_ and trouble_, so a
 * preview's answer can clear what a failed build left there. Code that resumes after a wait checks
 * a QPointer to the object before touching its members.
 */
#include "catalog/CinemetaLists.h"

#include "catalog/CatalogStore.h"

namespace qm {

namespace {

// The posters of the row's first page; none when the page could not be read.
QCoro::Task<std::optional<QStringList>> posterAddresses(QPointer<CatalogStore> store, CatalogListRow row) {
    if (!store) co_return std::nullopt;
    const std::optional<QList<CatalogMeta>> metas =
        co_await store->previewMetas(row.catalogId, row.genre, row.mediaType);
    if (!metas) co_return std::nullopt;
    QStringList urls;
    // Entries without a poster are skipped, so a page that was read can still give an empty list.
    // That differs from nullopt: notePreview() counts both as a miss, but only nullopt as
    // unreachable.
    for (const CatalogMeta& meta : *metas)
        if (meta.posterURL) urls.append(*meta.posterURL);
    co_return urls;
}

} // namespace

// The title is left out, so two rows that differ only in title have the same key and share one
// preview.
QString CatalogListRow::key() const {
    return mediaType + QLatin1Char('|') + catalogId + QLatin1Char('|') + genre.value_or(QStringLiteral("-"));
}

CinemetaLists::CinemetaLists(CatalogStore& store, Clock& clock, QObject* parent)
    : QObject(parent), store_(&store), clock_(clock) {}

CinemetaLists::~CinemetaLists() {
    // The wake tasks from notePreview() are started with this token and hold the clock as a raw
    // pointer.
    lifetime_.cancel();
}

void CinemetaLists::setUnreachable(bool unreachable) {
    if (unreachable_ == unreachable) return;
    unreachable_ = unreachable;
    Q_EMIT unreachableChanged();
}

void CinemetaLists::setTrouble(const std::optional<CatalogTrouble>& trouble) {
    if (trouble_ == trouble) return;
    trouble_ = trouble;
    Q_EMIT troubleChanged();
}

void CinemetaLists::setBuildingRows(bool building) {
    if (buildingRows_ == building) return;
    buildingRows_ = building;
    Q_EMIT buildingRowsChanged();
}

QCoro::Task<void> CinemetaLists::buildRows(QList<CatalogCollection> collections) {
    // Nothing suspends between this check and setting the flag, so on the one thread a second call
    // cannot start a parallel build.
    if (loaded_ || buildingRows_) co_return;
    setBuildingRows(true);
    QPointer<CinemetaLists> self(this);
    // Read once, before any wait, so both media types get the same year even if it changes during
    // the build.
    const QString year = QString::number(clock_.now().toLocalTime().date().year());
    const TypeRows films = co_await rowsOf(QStringLiteral("movie"), year, collections);
    if (!self) co_return;
    const TypeRows series = co_await rowsOf(QStringLiteral("series"), year, collections);
    if (!self) co_return;

    const QHash<QString, QList<CatalogListRow>> rows{{QStringLiteral("movie"), films.rows},
                                                     {QStringLiteral("series"), series.rows}};
    // Rows are published even when no genre was found: the fixed rows and the collection rows do
    // not depend on them.
    if (rows != rowsByType_) {
        rowsByType_ = rows;
        Q_EMIT rowsByTypeChanged();
    }
    const QList<CatalogListSection> sections{{QStringLiteral("movie")}, {QStringLiteral("series")}};
    if (sections != sections_) {
        sections_ = sections;
        Q_EMIT sectionsChanged();
    }
    // Without any genre list Cinemeta was out of reach: the next call builds again.
    if (films.hasGenres || series.hasGenres) {
        // Genres for one media type are enough. loaded_ is never reset, so the other type then
        // stays without genre rows.
        loaded_ = true;
        Q_EMIT loadedChanged();
    }
    // The films' trouble wins when both types have one. If the build failed without a known cause,
    // the earlier trouble stays.
    if (loaded_)
        setTrouble(std::nullopt);
    else if (films.trouble || series.trouble)
        setTrouble(films.trouble ? films.trouble : series.trouble);
    setUnreachable(!loaded_);
    // Cleared before the closing signals, so a slot that calls buildRows() from one of them is not
    // turned away as a running build.
    setBuildingRows(false);
    // A manifest that arrived without genres still counts as an answer here, although loaded_
    // stays false. With neither an answer nor a cause, no signal is sent.
    if (films.answered || series.answered)
        Q_EMIT catalogAnswered();
    else if (const std::optional<CatalogTrouble>& trouble = films.trouble ? films.trouble : series.trouble)
        Q_EMIT catalogFailed(*trouble);
}

QCoro::Task<CinemetaLists::TypeRows> CinemetaLists::rowsOf(QString mediaType, QString year,
                                                           QList<CatalogCollection> collections) {
    TypeRows out;
    // These three rows need no request, so they exist even when the store is gone.
    out.rows = {{QStringLiteral("Popular"), QStringLiteral("top"), std::nullopt, mediaType},
                {QStringLiteral("New releases"), QStringLiteral("year"), year, mediaType},
                {QStringLiteral("Top rated"), QStringLiteral("imdbRating"), std::nullopt, mediaType}};
    QStringList genres;
    if (store_) {
        // The object may be destroyed during this wait; everything after it uses only locals and
        // the by-value parameters.
        CatalogStore::GenreOptions options = co_await store_->genreOptions(QStringLiteral("top"), mediaType);
        genres = std::move(options.genres);
        out.trouble = std::move(options.trouble);
        out.answered = options.answered;
    }
    out.hasGenres = !genres.isEmpty();
    for (const QString& genre : genres)
        out.rows.append({genre, QStringLiteral("top"), genre, mediaType});

    // A collection on "top" without a genre has the key "movie|top|-", the same as "Popular", and
    // is therefore dropped.
    QSet<QString> keys;
    for (const auto& row : std::as_const(out.rows))
        keys.insert(row.key());
    for (const auto& c : std::as_const(collections)) {
        if (!c.source.isStremioCatalog() || c.source.type != mediaType) continue;
        const CatalogListRow row{c.name, c.source.catalogId, c.source.genre, mediaType};
        if (keys.contains(row.key())) continue;
        // Recorded so that a later collection with the same key is skipped too: the first one's
        // name is kept.
        keys.insert(row.key());
        out.rows.append(row);
    }
    co_return out;
}

QCoro::Task<QStringList> CinemetaLists::previewPosters(CatalogListRow row) {
    const QString key = row.key();
    // previews_ holds only non-empty lists, and its entries are not dropped or refreshed while the
    // object lives.
    if (const auto cached = previews_.constFind(key); cached != previews_.constEnd()) co_return *cached;
    // Once the rest is over the entry stays in place, so another miss continues the count and not
    // from one.
    if (const auto missed = noPreview_.constFind(key);
        missed != noPreview_.constEnd() && clock_.monotonic() < missed->retryAt)
        co_return QStringList();
    // A named fetch: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    InFlight<QString, QStringList>::Fetch fetch = [self = QPointer<CinemetaLists>(this), store = store_, row] {
        return fetchPreview(self, store, row);
    };
    co_return co_await previewTasks_.run(key, std::move(fetch));
}

QCoro::Task<QStringList> CinemetaLists::fetchPreview(QPointer<CinemetaLists> self, QPointer<CatalogStore> store,
                                                    CatalogListRow row) {
    // Static and working through QPointers, so callers still get their posters if the object goes
    // away meanwhile; only the bookkeeping is skipped.
    const std::optional<QStringList> posters = co_await posterAddresses(store, row);
    if (self) self->notePreview(row.key(), posters);
    co_return posters.value_or(QStringList());
}

void CinemetaLists::notePreview(const QString& key, const std::optional<QStringList>& posters) {
    // An answer: whatever kept the directory from its genres is gone for now.
    if (posters) setTrouble(std::nullopt);
    setUnreachable(!posters);
    if (posters) Q_EMIT catalogAnswered();
    if (posters && !posters->isEmpty()) {
        previews_.insert(key, *posters);
        // The pending wake is cancelled first, as a row that now has a preview should not be
        // announced as due.
        if (const auto missed = noPreview_.constFind(key); missed != noPreview_.constEnd()) missed->wake.cancel();
        noPreview_.remove(key);
        return;
    }
    // No preview for now: asked again after 1, 2, 4 … minutes, at most 30, or once the network is back.
    NoPreview& missed = noPreview_[key];
    ++missed.misses;
    // Misses 1 to 5 give 1, 2, 4, 8 and 16 minutes; the sixth gives 32, cut to 30. Capping the
    // shift at 5 keeps it in range however long the misses go on.
    const Millis rest =
        std::min<Millis>(kLongestPreviewRest, kFirstPreviewRest * (qint64(1) << std::min(missed.misses - 1, 5)));
    // Monotonic time, so changing the system clock neither shortens nor prolongs the rest.
    missed.retryAt = clock_.monotonic() + rest;
    // Leaves one wake per row, the one that matches the new retryAt.
    missed.wake.cancel();
    QPointer<CinemetaLists> self(this);
    Clock* clock = &clock_;
    missed.wake = TaskHandle::start(
        [self, clock, key, rest](CancelToken token) -> QCoro::Task<void> {
            co_await clock->sleep(rest, token);
            if (self) Q_EMIT self->previewDue(key);
        },
        lifetime_);
}

void CinemetaLists::networkRestored() {
    // The keys are copied because slots of previewDue() may call previewPosters(), which can
    // change noPreview_ during the loop.
    const QList<QString> keys = noPreview_.keys();
    for (NoPreview& missed : noPreview_)
        missed.wake.cancel();
    // Must come before the signals: with the entries still there, previewPosters() would answer
    // with an empty list at once. It also starts the misses from zero again.
    noPreview_.clear();
    for (const QString& key : keys)
        Q_EMIT previewDue(key);
    if (!loaded_) Q_EMIT rebuildDue();
}

} // namespace qm
