/*
 * Joins one store's wall to its engine, mostly from a polled tick. setWall builds the key-to-film
 * table and posts the wall; a tick then takes the engine's events, sends poster requests through
 * servePoster and retryPending, and passes hover, visible dates and scrolling outward. Posters are
 * baked on a shared queue, which posts them to the engine itself. A wall set before there is an
 * engine is held, and the first tick that finds one posts it. The list of waiting asks and its key
 * set describe the same asks, so they must change together.
 */
#include "browse/MosaicGPUBridge.h"

#include <QEvent>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/Clock.h"
#include "playground/PlaygroundStore.h"
#include "ui/ImageCache.h"
#include "ui/PosterArrivals.h"
#include "walls/MosaicGPUTexture.h"
#include "walls/MosaicGPUView.h"
#include "walls/MosaicPlaceholderView.h"

namespace qm {

MosaicGPUBridge::MosaicGPUBridge(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    // A bridge handed its engine (tests) has no view of its own. Where the window cannot show a GL view
    // (it would bring the window down at its first flush), the wall stands on a placeholder without an
    // engine: the wall is held, and the overlays and keys still work.
    if (!options_.engine) {
        if (MosaicGPUView::openGLAvailable()) {
            // The view gets its engine later, so until then it reads the wall held here through
            // this callback.
            view_ = new MosaicGPUView(nullptr, options_.view);
            view_->setPreviewWall([this] { return heldWall(); });
        } else
            placeholder_ = new MosaicPlaceholderView;
    }
    // 0.05 s becomes an interval of 50 ms.
    poll_.setInterval(int(kPollSeconds * 1000));
    poll_.setTimerType(Qt::PreciseTimer);
    connect(&poll_, &QTimer::timeout, this, &MosaicGPUBridge::tick);
    // A wall that is not on screen (the other section's, or one whose store failed to load) has nothing to
    // take or answer: it wakes the program 20 times a second for nothing.
    if (QWidget* own = surface()) own->installEventFilter(this);
    // A bridge without a surface polls from the start. One whose surface is still hidden waits for
    // the Show event in eventFilter.
    if (options_.startPoll && (!surface() || surface()->isVisible())) poll_.start();
    // Waiting asks are retried as soon as this signal comes instead of at the next tick, and also
    // while the poll is stopped.
    connect(&ui::PosterArrivals::shared(), &ui::PosterArrivals::generationChanged, this, [this] {
        if (engine()) retryPending();
    });
}

bool MosaicGPUBridge::eventFilter(QObject* watched, QEvent* event) {
    // A surface being destroyed is only a QWidget by the time QWidget's destructor hides it: its own part
    // is gone, and neither it nor the wall it showed has anything to settle.
    const bool whole =
        qobject_cast<MosaicGPUView*>(watched) || qobject_cast<MosaicPlaceholderView*>(watched);
    if (whole && watched == surface() && options_.startPoll) {
        if (event->type() == QEvent::Show) {
            poll_.start();
        } else if (event->type() == QEvent::Hide && poll_.isActive()) {
            // The timer is stopped before the last tick, and the isActive test above keeps a
            // second Hide from running another one.
            poll_.stop();
            tick(); // what a hidden wall settles (the store's scrolling flag) is settled now
        }
    }
    return QObject::eventFilter(watched, event);
}

MosaicGPUBridge::~MosaicGPUBridge() {
    poll_.stop();
    naming_.cancel();
    // A surface that was put into a layout belongs to its parent widget, which deletes it; only
    // one without a parent is deleted here.
    if (QWidget* own = surface(); own && !own->parent()) delete own;
}

QWidget* MosaicGPUBridge::surface() const {
    if (view_) return view_.data();
    return placeholder_.data();
}

void MosaicGPUBridge::setShowing(bool showing) {
    if (view_) view_->setShowing(showing);
    if (placeholder_) placeholder_->setShowing(showing);
}

// A supplied engine function wins over the view. The result may be null, for a placeholder or a
// view that has no engine yet, so callers test it each time.
MosaicEngine* MosaicGPUBridge::engine() const {
    if (options_.engine) return options_.engine();
    return view_ ? view_->engine() : nullptr;
}

bool MosaicGPUBridge::showing() const {
    if (options_.isShowing) return options_.isShowing();
    if (view_) return view_->isShowing();
    return placeholder_ && placeholder_->isShowing();
}

double MosaicGPUBridge::now() const {
    return options_.time ? options_.time() : mosaicMediaTime();
}

void MosaicGPUBridge::setStore(PlaygroundStore* store) {
    store_ = store;
}

void MosaicGPUBridge::setPicking(std::optional<Hover> picking) {
    picking_ = std::move(picking);
    Q_EMIT pickingChanged();
}

void MosaicGPUBridge::setMenuOpening() {
    if (MosaicEngine* e = engine()) e->setMenuOpening();
}

void MosaicGPUBridge::postKeyFocus(const std::optional<QString>& id) {
    // Key 0 stands for no film.
    if (MosaicEngine* e = engine()) e->postKeyFocus(id ? mosaicKey(*id) : 0);
}

void MosaicGPUBridge::postPage(MosaicPage page) {
    if (MosaicEngine* e = engine()) e->postPage(page);
}

// Names what the wall currently shows, by search and filter. Without a search and with a filter
// whose raw value is "f", the scope is "-|f"; with the search "abc" it is "abc|f".
QString MosaicGPUBridge::scopeKey() const {
    if (!store_) return QString();
    return store_->searchQuery().value_or(QStringLiteral("-")) + u'|' + wallFilter::rawValue(store_->wallFilter());
}

// Keeps the last usable size, so a moment without an engine or with an empty published cell does
// not lose it. Before the first usable one it returns a default QSizeF, whose width is -1;
// servePoster and retryPending turn back on that.
QSizeF MosaicGPUBridge::cellSize() {
    if (MosaicEngine* e = engine()) {
        const MosaicEngine::Published p = e->published();
        if (p.cellWidth > 1 && p.cellHeight > 1) lastCell_ = QSizeF(p.cellWidth, p.cellHeight);
    }
    return lastCell_;
}

MosaicEngine::PostedWall MosaicGPUBridge::postedWall(const std::vector<PlaygroundChapter>& chapters,
                                                     const QSet<QString>& inPlex,
                                                     QHash<quint64, PlaygroundFilm>* films) const {
    MosaicEngine::PostedWall wall;
    size_t count = 0;
    for (const PlaygroundChapter& chapter : chapters)
        count += chapter.entries.size();
    wall.films.reserve(count);
    if (films) films->reserve(qsizetype(count));
    std::array<char16_t, 12> buffer;
    for (const PlaygroundChapter& chapter : chapters) {
        // Each chapter is posted as its entry count and the index of its first film in the flat
        // list. Chapters of 3 and 2 entries give {3, 0} and {2, 3}, so this must come before the
        // chapter's own films are added.
        wall.chapters.push_back({qint64(chapter.entries.size()), qint64(wall.films.size())});
        for (const PlaygroundChapterEntry& entry : chapter.entries) {
            const QStringView id = entry.film.idView(buffer);
            const quint64 key = mosaicKey(id);
            // Testing for an empty set first spares building an id string for every film when
            // nothing is in the library set.
            wall.films.push_back({key, !inPlex.isEmpty() && inPlex.contains(entry.film.id())});
            // A film found in two chapters stays twice in the posted wall but has one entry in
            // this table.
            if (films) films->insert(key, entry.film);
        }
    }
    wall.scope = scopeKey();
    wall.opensAtEnd = true;
    return wall;
}

std::optional<MosaicEngine::PostedWall> MosaicGPUBridge::heldWall() const {
    if (!held_) return std::nullopt;
    return postedWall(held_->chapters, held_->inPlex, nullptr);
}

// Without an engine only the latest wall is kept, as copies. With one, the film table is replaced
// first, because the pruning of asks and soft marks below is judged against the new table.
void MosaicGPUBridge::setWall(const std::vector<PlaygroundChapter>& chapters, const QSet<QString>& inPlex) {
    MosaicEngine* e = engine();
    if (!e) {
        held_ = Held{chapters, inPlex};
        return;
    }
    held_.reset();
    QHash<quint64, PlaygroundFilm> films;
    MosaicEngine::PostedWall wall = postedWall(chapters, inPlex, &films);
    films_ = std::move(films);
    // Asks for films still on the wall keep their age and place; the key set is then rebuilt from
    // what is left.
    std::erase_if(pending_, [this](const Ask& ask) { return !films_.contains(ask.key); });
    pendingSet_.clear();
    for (const Ask& ask : pending_)
        pendingSet_.insert(ask.key);
    // A film that leaves the wall loses its soft mark, so it can get a soft copy again if it
    // returns.
    for (auto it = softServed_.begin(); it != softServed_.end();)
        it = films_.contains(*it) ? std::next(it) : softServed_.erase(it);
    e->postWall(std::move(wall));
}

void MosaicGPUBridge::tick() {
    MosaicEngine* e = engine();
    if (!e) return;
    if (held_) {
        // The held wall is moved into a local first: setWall resets held_ before it reads its
        // arguments, so references into held_ would dangle.
        Held held = std::move(*held_);
        setWall(held.chapters, held.inPlex);
    }
    // A hidden wall takes no events and does not count as a tick. The scrolling flag is cleared
    // here because the code that would let it lapse is not reached.
    if (!showing()) {
        if (store_ && store_->isScrolling()) store_->setIsScrolling(false);
        return;
    }
    std::vector<MosaicEvent> events = e->takeEvents();
    // The engine asks again for posters it still needs: a burst beyond the bound is dropped.
    if (events.size() > kMaxEventsPerTick) events.resize(kMaxEventsPerTick);
    for (const MosaicEvent& event : events) {
        if (event.kind == MosaicEvent::Kind::wantPoster)
            servePoster(event.key);
        else
            handleHover(event.key);
    }
    retryPending();
    syncHover();

    if (store_) {
        // Without a visible range the label is emptied. If the range names a film the table does
        // not hold, the label stays as it was.
        if (const auto range = e->visibleKeyRange()) {
            const auto first = films_.constFind(range->first);
            const auto last = films_.constFind(range->second);
            if (first != films_.constEnd() && last != films_.constEnd())
                store_->setVisibleDates(PlaygroundStore::visibleDatesLabel(first->stamp(), last->stamp()));
        } else {
            store_->setVisibleDates(QString());
        }
        const float scrollY = e->published().scrollY;
        const double t = now();
        // The position is remembered only when it has moved by more than 0.5, so slow drift adds
        // up: steps of 0.2 count as movement on the third, at 0.6.
        if (std::abs(scrollY - lastScrollY_) > 0.5f) {
            lastScrollY_ = scrollY;
            lastMovedAt_ = t;
        }
        // The flag outlasts the movement by a quarter of a second, so short pauses between ticks
        // do not make it flicker. After a move at 10.00 it is still set at 10.20 and clear at
        // 10.25.
        store_->setIsScrolling(t - lastMovedAt_ < 0.25);
    }
    ++ticks_;
    Q_EMIT ticked();
}

// Answers one request with the best thing at hand: word that there is no poster, the sharp image,
// or a soft one while the sharp one is fetched. Only the last case leaves an ask behind for
// retryPending to finish.
void MosaicGPUBridge::servePoster(quint64 key) {
    const auto it = films_.constFind(key);
    if (it == films_.constEnd()) return;
    const std::optional<QUrl>& link = it->posterLink();
    MosaicEngine* e = engine();
    if (!link) {
        if (e) e->postMissing(key);
        return;
    }
    const QSizeF size = cellSize();
    if (size.width() <= 1) return;
    const QString sharpKey = ui::ImageCache::key(*link, size);
    if (const auto sharp = ui::ImageCache::shared().object(sharpKey)) {
        if (e) deliver(*sharp, sharpKey, key, false);
        softServed_.remove(key);
        dropPending(key);
        return;
    }
    // The soft copy is sent once per film, however often the engine asks, until a sharp one is
    // delivered and clears the mark.
    if (!softServed_.contains(key)) {
        if (const auto soft = ui::ImageCache::soft().object(ui::ImageCache::softKey(*link, size))) {
            softServed_.insert(key);
            // The suffix gives the soft copy a bake key of its own, apart from the sharp image's.
            if (e) deliver(*soft, sharpKey + QStringLiteral("#s"), key, true);
        }
    }
    // A repeated ask keeps its first time, so its lifetime is not extended, but the prefetch below
    // is still requested again.
    if (!pendingSet_.contains(key)) {
        pendingSet_.insert(key);
        pending_.push_back({key, now()});
        // A full list takes no new asks.
        while (pending_.size() > kMaxPending) {
            pendingSet_.remove(pending_.back().key);
            pending_.pop_back();
        }
    }
    // A scale of 2 is assumed until the surface sits in a window that has a native handle to ask.
    qreal scale = 2.0;
    if (QWidget* own = surface(); own && own->window() && own->window()->windowHandle())
        scale = own->window()->windowHandle()->devicePixelRatio();
    if (options_.prefetch)
        options_.prefetch(*link, size, scale);
    else
        ui::ImageCache::prefetch(*link, size, scale);
}

void MosaicGPUBridge::retryPending() {
    if (pending_.empty()) return;
    const QSizeF size = cellSize();
    if (size.width() <= 1) return;
    const double t = now();
    MosaicEngine* e = engine();
    int served = 0;
    // The index moves on only past an ask that is kept; after an erase the next ask has already
    // slid into this position.
    for (size_t i = 0; i < pending_.size();) {
        const Ask ask = pending_[i];
        const auto it = films_.constFind(ask.key);
        // An ask made at 100.0 is dropped from 108.0 on. A later request from the engine starts a
        // new one with a new time.
        if (it == films_.constEnd() || !it->posterLink() || t - ask.at >= kAskLifetime) {
            pendingSet_.remove(ask.key);
            pending_.erase(pending_.begin() + qsizetype(i));
            continue;
        }
        const QString sharpKey = ui::ImageCache::key(*it->posterLink(), size);
        if (const auto sharp = ui::ImageCache::shared().object(sharpKey)) {
            if (e) deliver(*sharp, sharpKey, ask.key, false);
            softServed_.remove(ask.key);
            pendingSet_.remove(ask.key);
            pending_.erase(pending_.begin() + qsizetype(i));
            // Bounds the work of one call. If 50 waiting posters are all cached, the first 32 are
            // delivered now and the other 18 by the next call. The ask is already out of both
            // containers, so returning here leaves them in step.
            if (++served >= kMaxServedPerRetry) return;
            continue;
        }
        ++i;
    }
}

// Only queues the bake, so callers settle their lists without knowing its result. The job holds
// its own QImage, which shares the pixels and keeps them alive if the cache drops the image.
void MosaicGPUBridge::deliver(const QImage& image, const QString& bakeKey, quint64 key, bool soft) {
    MosaicEngine* e = engine();
    if (!e) return;
    // The engine outlives every job queued before it goes: its view drains the queue first.
    MosaicBakeQueue::shared().post([image, bakeKey, key, soft, e] {
        const MosaicGPUTexture::Baked baked = MosaicGPUTexture::bake(image, bakeKey);
        if (!baked.isUsable()) return;
        e->postArrival({key, baked.bytes, baked.width, baked.height, baked.stride, soft});
    });
}

void MosaicGPUBridge::dropPending(quint64 key) {
    // The set answers the common case of no such ask without searching the list.
    if (!pendingSet_.remove(key)) return;
    const auto it = std::find_if(pending_.begin(), pending_.end(), [key](const Ask& a) { return a.key == key; });
    if (it != pending_.end()) pending_.erase(it);
}

void MosaicGPUBridge::syncHover() {
    MosaicEngine* e = engine();
    const auto info = e ? e->hover() : std::nullopt;
    const auto it = info ? films_.constFind(info->key) : films_.constEnd();
    // A hovered key that is not in the table, such as one from an earlier wall, counts as no
    // hover.
    if (!info || it == films_.constEnd()) {
        if (hover_) {
            hover_.reset();
            Q_EMIT hoverChanged();
        }
        return;
    }
    const QRectF rect(info->x, info->y, info->w, info->h);
    // Changes under half a point are ignored, so the overlays are not placed again for nothing.
    // The comparison is with the last reported rectangle, so small steps still add up to a signal.
    // Only the horizontal centre and the bottom edge are compared; a change of the top edge alone
    // is not reported.
    if (hover_ && hover_->film.isSameRecord(*it) && std::abs(hover_->rect.center().x() - rect.center().x()) < 0.5 &&
        std::abs(hover_->rect.bottom() - rect.bottom()) < 0.5)
        return;
    hover_ = Hover{*it, rect};
    Q_EMIT hoverChanged();
}

void MosaicGPUBridge::handleHover(quint64 key) {
    if (store_ && store_->stillsOpen()) return;
    // The earlier naming is cancelled before the film is looked up, so moving to a key without a
    // film also stops it.
    naming_.cancel();
    const auto it = films_.constFind(key);
    if (it == films_.constEnd()) return;
    QPointer<MosaicGPUBridge> self(this);
    Clock* clock = options_.clock ? options_.clock : &Clock::shared();
    // The id is copied because the table may be replaced by setWall before the delay ends.
    const QString id = it->id();
    naming_ = TaskHandle::start(
        [self, clock, id](CancelToken token) { return nameAfterDelay(self, clock, id, std::move(token)); });
}

// Static and given a QPointer, because the bridge may be destroyed while the coroutine sleeps. The
// arguments are taken by value so that they live in its frame.
QCoro::Task<void> MosaicGPUBridge::nameAfterDelay(QPointer<MosaicGPUBridge> self, Clock* clock, QString id,
                                                  CancelToken token) {
    // The pointer must rest on a poster a moment before the focus follows it.
    co_await clock->sleep(Millis(kNamingDelayMs), token);
    // Everything is tested again after the sleep: a newer hover may have cancelled the token, or
    // the bridge or its store may be gone.
    if (token.isCancelled() || !self || !self->store_) co_return;
    self->store_->setFocusedFilmID(id);
}

} // namespace qm
