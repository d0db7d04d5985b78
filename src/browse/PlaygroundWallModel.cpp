/*
 * Decides when the wall's chapters go to the bridge and what a click on the wall opens. Store
 * signals end in a comparison of the film count, a key string and the in-Plex set with the values
 * kept from the last feed, and a difference sends the wall again. Feeding begins with attached(),
 * which hands the bridge its store first. The store is held weakly and may disappear, while the
 * bridge is a plain reference and has to outlive the calls made here.
 */
#include "browse/PlaygroundWallModel.h"

#include "browse/MosaicGPUBridge.h"
#include "platform/Clock.h"
#include "playground/PlaygroundPerf.h"
#include "playground/PlaygroundStore.h"

namespace qm {

PlaygroundWallModel::PlaygroundWallModel(PlaygroundStore& store, MosaicGPUBridge& bridge, Clock* clock,
                                         QObject* parent)
    : QObject(parent), store_(&store), bridge_(bridge), clock_(clock ? clock : &Clock::shared()) {
    // One loop can connect these because the signals share a signature. Several may fire for one
    // user action; the comparison in feedIfChanged keeps that from feeding the same wall twice.
    for (auto signal : {&PlaygroundStore::filmsChanged, &PlaygroundStore::wallFilterChanged,
                        &PlaygroundStore::watchlistIdsChanged, &PlaygroundStore::searchQueryChanged})
        connect(&store, signal, this, &PlaygroundWallModel::feedIfChanged);
    // The search state decides whether "Nothing matches" may be said yet, so it refreshes the line
    // without a feed.
    connect(&store, &PlaygroundStore::isRemoteSearchingChanged, this, &PlaygroundWallModel::refreshEmptyLine);
    refreshEmptyLine();
    // The screen handled an Escape: an open episode picker closes.
    connect(&store, &PlaygroundStore::escapesChanged, this, [this] { bridge_.setPicking(std::nullopt); });
}

PlaygroundWallModel::~PlaygroundWallModel() {
    fill_.cancel();
}

qint64 PlaygroundWallModel::wallCount() const {
    return store_ ? qint64(store_->wallFilms(inPlex_).size()) : 0;
}

// XOR makes the hash independent of the order in which the ids are visited, and the id count tells
// apart sets whose hashes happen to combine alike. A search for dune with two watchlist ids gives
// "dune|", the filter's raw value, "|", the hash and ":2".
QString PlaygroundWallModel::wallKey() const {
    if (!store_) return QString();
    size_t hash = 0;
    for (const QString& id : store_->watchlistIds())
        hash ^= qHash(id, 0x9e3779b9);
    return store_->searchQuery().value_or(QStringLiteral("-")) + u'|' + wallFilter::rawValue(store_->wallFilter()) +
           u'|' + QString::number(hash) + u':' + QString::number(store_->watchlistIds().size());
}

void PlaygroundWallModel::setInPlex(const QSet<QString>& inPlex) {
    inPlex_ = inPlex;
    feedIfChanged();
    refreshEmptyLine();
}

// Going inactive also drops the picking, so no episode picker stays open over a wall that is not
// showing.
void PlaygroundWallModel::setActive(bool active) {
    isActive_ = active;
    bridge_.setShowing(active);
    if (!active) bridge_.setPicking(std::nullopt);
}

// The bridge needs its store before the first feed. setActive then repeats the state held so far,
// and an earlier fill is cancelled so that two never run side by side.
void PlaygroundWallModel::attached() {
    bridge_.setStore(store_);
    feedWall();
    setActive(isActive_);
    fill_.cancel();
    // The task captures the store and the clock, not this, so it does not depend on the model's
    // lifetime.
    QPointer<PlaygroundStore> store = store_;
    Clock* clock = clock_;
    fill_ = TaskHandle::start([store, clock](CancelToken token) { return fillAfterDelay(store, clock, token); });
}

void PlaygroundWallModel::detached() {
    fill_.cancel();
}

QCoro::Task<void> PlaygroundWallModel::fillAfterDelay(QPointer<PlaygroundStore> store, Clock* clock,
                                                      CancelToken token) {
    co_await clock->sleep(kFillDelay, token);
    // During the wait the fill may have been cancelled or the store destroyed, so both are tested
    // before the store is used.
    if (token.isCancelled() || !store) co_return;
    co_await store->fillLoop(token);
}

void PlaygroundWallModel::feedWall() {
    if (!store_) return;
    // The values are recorded before setWall, so a store signal raised during that call is
    // compared with this feed and not the one before.
    fedCount_ = wallCount();
    fedKey_ = wallKey();
    fedInPlex_ = inPlex_;
    ++feeds_;
    ++PlaygroundPerf::shared().counters().bodyW;
    bridge_.setWall(store_->chapters(inPlex_), inPlex_);
}

void PlaygroundWallModel::feedIfChanged() {
    // Runs before the early return because the empty line must be right even while the wall is not
    // attached. Replacing one watchlist id by another keeps the watchlist's size, but the key's
    // hash still changes and feeds the wall.
    refreshEmptyLine();
    if (!store_ || fedCount_ < 0) return; // not attached yet: the first feed comes with attached()
    if (wallCount() != fedCount_ || wallKey() != fedKey_ || inPlex_ != fedInPlex_) feedWall();
}

QString PlaygroundWallModel::emptyLine(qint64 wallCount, const QString& catalogType, WallFilter filter,
                                       const std::optional<QString>& search, bool searching) {
    // Titles on the wall silence the line, and a search takes precedence over the filter. No
    // titles, no search, the catalog type "series" and the Watchlist filter give "No shows on your
    // Plex Watchlist yet."; the All filter says nothing.
    if (wallCount > 0) return QString();
    if (search) return searching ? QString() : QStringLiteral("Nothing matches \u201C%1\u201D.").arg(*search);
    const QString titles = catalogType == u"series" ? QStringLiteral("shows") : QStringLiteral("films");
    switch (filter) {
    case WallFilter::OnPlex:
        return QStringLiteral("No %1 on Plex yet.").arg(titles);
    case WallFilter::Watchlist:
        return QStringLiteral("No %1 on your Plex Watchlist yet.").arg(titles);
    case WallFilter::All:
        break;
    }
    return QString();
}

void PlaygroundWallModel::refreshEmptyLine() {
    QString line;
    if (store_)
        line = emptyLine(wallCount(), store_->catalogType(), store_->wallFilter(), store_->searchQuery(),
                         store_->isRemoteSearching());
    // Many signals lead here, so listeners hear of real changes alone, and the new line is stored
    // before they are told.
    if (line == emptyLine_) return;
    emptyLine_ = std::move(line);
    Q_EMIT emptyLineChanged();
}

void PlaygroundWallModel::showKeyFocus() {
    if (store_) bridge_.postKeyFocus(store_->focusedFilmID());
}

void PlaygroundWallModel::endKeyFocus() {
    bridge_.postKeyFocus(std::nullopt);
}

void PlaygroundWallModel::scrollPage(MosaicPage page) {
    bridge_.postPage(page);
}

QString PlaygroundWallModel::focusedTitle() const {
    const std::optional<PlaygroundFilm> film = store_ ? store_->focusedFilm() : std::nullopt;
    return film ? film->name() : QString();
}

void PlaygroundWallModel::tapWall() {
    // A copy, so the hover stays valid while the calls below change the bridge's state.
    const auto hover = bridge_.hover();
    if (!hover) return;
    if (hover->film.mediaType() == u"series")
        bridge_.setPicking(hover);
    else if (store_)
        store_->setStillsOpen(true);
}

} // namespace qm
