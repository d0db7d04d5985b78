/*
 * Translates one store's films, loading and failure flags into a screen state, a status line and
 * focus requests, and turns keys into store changes or signals. Store signals come in through the
 * constructor's connections and go out as this object's own, while setLibrary() and setNetwork()
 * can swap their sources at any time. The in-Plex set is derived from the store's films and the
 * library, and is guarded by a key of counts so that frequent film changes do not each walk the
 * whole list. Loading starts with the first setActive(true), not with construction.
 */
#include "browse/PlaygroundScreenModel.h"

#include <QElapsedTimer>

#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "engine/NetworkReach.h"
#include "playground/PlaygroundPerf.h"
#include "playground/PlaygroundStore.h"

namespace qm {

PlaygroundScreenModel::PlaygroundScreenModel(PlaygroundStore& store, LibraryStore* library, NetworkReach* network,
                                             QObject* parent)
    : QObject(parent), store_(&store) {
    // stateChanged goes out before the in-Plex set is brought up to date, so its handlers still
    // read the previous set; inPlexChanged follows if the set turns out different.
    connect(&store, &PlaygroundStore::filmsChanged, this, [this] {
        Q_EMIT stateChanged();
        refreshIfKeyChanged();
    });
    connect(&store, &PlaygroundStore::isLoadingChanged, this, &PlaygroundScreenModel::stateChanged);
    connect(&store, &PlaygroundStore::isLoadingChanged, this, &PlaygroundScreenModel::noteChanged);
    connect(&store, &PlaygroundStore::failedChanged, this, &PlaygroundScreenModel::stateChanged);
    connect(&store, &PlaygroundStore::failedChanged, this, &PlaygroundScreenModel::noteChanged);
    connect(&store, &PlaygroundStore::sweepTroubleChanged, this, &PlaygroundScreenModel::noteChanged);
    // Closing the header's search field gives the keys back to the wall on screen.
    connect(&store, &PlaygroundStore::searchFieldOpenChanged, this, [this] {
        if (store_ && !store_->searchFieldOpen() && isActive_) {
            // The flag is normally still true from setActive(), and setWantsFocus() ignores an
            // equal value; clearing it first forces the signal out again.
            wantsFocus_ = false;
            setWantsFocus(true);
        }
    });
    setNetwork(network);
    setLibrary(library);
}

void PlaygroundScreenModel::setNetwork(NetworkReach* network) {
    // Drops the old source's connections first, so that setting the same network twice does not
    // lead to two retries for one restored signal.
    if (network_) disconnect(network_, nullptr, this, nullptr);
    network_ = network;
    // A first wall that could not load tries again as soon as the network is back.
    if (network) connect(network, &NetworkReach::restored, this, &PlaygroundScreenModel::tryAgain);
}

void PlaygroundScreenModel::setLibrary(LibraryStore* library) {
    if (library_) disconnect(library_, nullptr, this, nullptr);
    library_ = library;
    if (library) {
        connect(library, &LibraryStore::titlesByImdbChanged, this, &PlaygroundScreenModel::refreshIfKeyChanged);
        connect(library, &LibraryStore::titlesBySeriesChanged, this, &PlaygroundScreenModel::refreshIfKeyChanged);
        // A wall kept to its size never drops a title the user has in Plex.
        store_->setInPlexLookup([library = QPointer<LibraryStore>(library)](const QString& id) {
            return library && CatalogStore::isInLibrary(id, *library);
        });
    }
    // Rebuilds without comparing keys, because a different library can have the same counts as the
    // one before.
    refreshInPlex();
}

// The guarded pointer is taken by value, so the coroutine's frame holds its own copy and does not
// depend on the closure that called it.
QCoro::Task<void> PlaygroundScreenModel::startStore(QPointer<PlaygroundStore> store) {
    if (store) co_await store->start();
}

PlaygroundScreenModel::State PlaygroundScreenModel::state() const {
    // Failure is tested first and so wins over films already there. An empty store that has not
    // started yet also counts as loading, although showsLoadingWall() is still false then.
    if (store_->failed()) return State::failed;
    if (!store_->films().empty()) return State::ready;
    return State::loading;
}

bool PlaygroundScreenModel::showsLoadingWall() const {
    return store_->isLoading() && store_->films().empty() && !store_->failed();
}

QString PlaygroundScreenModel::note() const {
    using Kind = CatalogTrouble::Kind;
    const std::optional<CatalogTrouble>& trouble = store_->sweepTrouble();
    // While the loading wall shows, the trouble only changes the wording, since the load is still
    // running; the failure reason further down is for a load that has ended.
    if (showsLoadingWall()) {
        if (!trouble) return QStringLiteral("Loading the catalog…");
        switch (trouble->kind) {
        case Kind::unreachable:
            return QStringLiteral("Can’t reach the catalog service.");
        case Kind::timedOut:
            return QStringLiteral("The catalog service is slow to answer. Still trying…");
        case Kind::serverError:
            return QStringLiteral("The catalog service has a problem. Still trying…");
        case Kind::other:
            return QStringLiteral("Loading the catalog…");
        }
    }
    if (state() != State::failed) return {};
    // Without a network object the reason is worked out as if online.
    return catalogFailureReason(!network_ || network_->online(), trouble);
}

void PlaygroundScreenModel::tryAgain() {
    // Both the button and the restored signal lead here, so a second request during a running
    // load, or one on a wall that did not fail, does nothing.
    if (state() != State::failed || store_->isLoading()) return;
    QPointer<PlaygroundStore> store = store_;
    TaskHandle::start([store](CancelToken) -> QCoro::Task<void> {
        if (store) co_await store->tryAgain();
    });
}

void PlaygroundScreenModel::setActive(bool active) {
    isActive_ = active;
    setWantsFocus(active);
    if (active) {
        // The store runs its start-up once, whatever the number of calls.
        if (!store_->started()) {
            QPointer<PlaygroundStore> store = store_;
            TaskHandle::start([store](CancelToken) { return startStore(store); });
        }
    } else {
        PlaygroundPerf::shared().stop();
    }
}

void PlaygroundScreenModel::setWantsFocus(bool focus) {
    if (wantsFocus_ == focus) return;
    wantsFocus_ = focus;
    Q_EMIT wantsFocusChanged();
}

bool PlaygroundScreenModel::handleKey(Key key) {
    const auto move = [this](PlaygroundStore::Move m) {
        store_->moveFocus(m, inPlex_, kKeyColumns);
        // Reported as handled even if the focus had nowhere to go, so an arrow key at the wall's
        // edge is not passed on to other widgets.
        Q_EMIT keyFocusMoved();
        return true;
    };
    const auto page = [this](MosaicPage p) {
        if (store_->stillsOpen()) return false; // the panel covers the wall
        Q_EMIT pageRequested(p);
        return true;
    };
    switch (key) {
    case Key::up:
        return move(PlaygroundStore::Move::Up);
    case Key::down:
        return move(PlaygroundStore::Move::Down);
    case Key::left:
        return move(PlaygroundStore::Move::Left);
    case Key::right:
        return move(PlaygroundStore::Move::Right);
    case Key::pageUp:
        return page(MosaicPage::up);
    case Key::pageDown:
        return page(MosaicPage::down);
    case Key::home:
        return page(MosaicPage::home);
    case Key::end:
        return page(MosaicPage::end);
    case Key::space:
        store_->setStillsOpen(!store_->stillsOpen());
        return true;
    case Key::escape:
        if (store_->stillsOpen()) store_->setStillsOpen(false);
        // Counted up on each press, whether or not the stills were open, so that two presses in a
        // row are still two different values.
        store_->setEscapes(store_->escapes() + 1);
        return true;
    }
    return false;
}

QString PlaygroundScreenModel::inPlexKey() const {
    const qsizetype titles = library_ ? library_->titlesByImdb().size() : 0;
    const qsizetype series = library_ ? library_->titlesBySeries().size() : 0;
    // With 240 films, 31 titles and 5 series this gives "240|31|5"; without a library it is
    // "240|0|0". The separators keep 1 and 23 apart from 12 and 3.
    return QString::number(store_->films().size()) + u'|' + QString::number(titles) + u'|' + QString::number(series);
}

void PlaygroundScreenModel::refreshIfKeyChanged() {
    if (inPlexKey() != lastKey_) refreshInPlex();
}

void PlaygroundScreenModel::refreshInPlex() {
    // The key is stored before the work, so later signals with the same counts end in
    // refreshIfKeyChanged().
    lastKey_ = inPlexKey();
    QElapsedTimer timer;
    timer.start();
    QSet<QString> ids;
    if (library_) {
        for (const PlaygroundFilm& film : store_->films())
            if (CatalogStore::isInLibrary(film.id(), *library_)) ids.insert(film.id());
    }
    // Nanoseconds to seconds: 2,500,000 ns is recorded as 0.0025.
    PlaygroundPerf::shared().record(PlaygroundPerf::Stage::Plex, double(timer.nsecsElapsed()) / 1e9);
    // Equal sets end here, so listeners are not told of a change when new films brought no new
    // match. Without a library the set is empty, which clears earlier marks.
    if (ids == inPlex_) return;
    inPlex_ = std::move(ids);
    Q_EMIT inPlexChanged();
}

} // namespace qm
