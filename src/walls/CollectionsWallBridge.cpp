/*
 * Feeds the mosaic engine a wall of lists, each a fan of up to three cover cards, and reads back
 * what the labels and the hover controls need. deal() posts the wall; tick() then takes the
 * engine's events, serves the covers it wants, places the labels and syncs the hover, while
 * followScroll() reacts to each frame between ticks. A wanted list waits in pending_ until all its
 * covers were found in the cache, and dealt_ remembers what each card was last given. order_ holds
 * the display order and entries_ the data by key, so key moves work on indices in order_ and
 * look-ups go through entries_.
 */
#include "walls/CollectionsWallBridge.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <cmath>

#include "platform/Tasks.h"
#include "ui/ImageCache.h"
#include "walls/MosaicGPUTexture.h"

namespace qm {

// Picks up to three URLs from the offset on, wrapping round the end. Five URLs with offset 4 give
// numbers 4, 0 and 1; two URLs with offset 1 give 1 and 0, without repeating one to fill the fan.
// A negative offset counts as 0.
QStringList fanFaces(const QStringList& urls, qint64 offset) {
    const qint64 n = urls.size();
    QStringList out;
    if (n == 0) return out;
    const qint64 start = std::max<qint64>(offset, 0) % n;
    for (qint64 i = 0; i < std::min<qint64>(n, 3); ++i)
        out.append(urls[qsizetype((start + i) % n)]);
    return out;
}

CollectionsWallBridge::CollectionsWallBridge(MosaicHost& host, MosaicPosterSource& posters,
                                             PreviewSource previews, Clock& clock, bool poll, QObject* parent)
    : QObject(parent), host_(host), posters_(posters), previews_(std::move(previews)), clock_(clock) {
    if (poll) {
        polls_ = true;
        poll_.setInterval(kPollMs);
        connect(&poll_, &QTimer::timeout, this, &CollectionsWallBridge::tick);
        auto* widget = dynamic_cast<QWidget*>(&host_);
        if (widget) widget->installEventFilter(this);
        // A host that is no widget sends no Show event, so its poll has to start here. A widget
        // still hidden starts it through eventFilter().
        if (!widget || widget->isVisible()) poll_.start();
    }
    // The host keeps this callback and may call it after the bridge is gone; the guarded pointer
    // then makes it do nothing.
    QPointer<CollectionsWallBridge> self(this);
    host_.setFrameTick([self] {
        if (self) self->followScroll();
    });
    connect(&posters_, &MosaicPosterSource::arrived, this, [this] {
        wake();
        if (host_.engine()) retryPending();
    });
}

bool CollectionsWallBridge::eventFilter(QObject* watched, QEvent* event) {
    if (polls_ && watched == dynamic_cast<QWidget*>(&host_)) {
        if (event->type() == QEvent::Show) {
            quietTicks_ = 0;
            poll_.start(kPollMs);
        } else if (event->type() == QEvent::Hide) {
            poll_.stop();
        }
    }
    return QObject::eventFilter(watched, event);
}

void CollectionsWallBridge::wake() {
    quietTicks_ = 0;
    // A stopped timer stays stopped, so a hidden wall is not polled. One already at the full rate
    // is left alone: followScroll() can call this every frame, and restarting a 50 ms timer every
    // 16 ms would keep it from ever firing.
    if (polls_ && poll_.isActive() && poll_.interval() != kPollMs) poll_.start(kPollMs);
}

void CollectionsWallBridge::deal(QList<CollectionsWallEntry> entries, QString scope) {
    wake();
    MosaicEngine* engine = host_.engine();
    scope_ = std::move(scope);
    if (!engine) {
        // Without an engine the entries are held until a tick finds one. The order is filled at
        // once, so listCount() and the key moves already work on the new lists.
        order_.clear();
        for (const CollectionsWallEntry& e : entries)
            order_.append(e.wallKey());
        held_ = std::move(entries);
        return;
    }
    held_.reset();

    MosaicEngine::PostedWall wall;
    QHash<quint64, CollectionsWallEntry> byKey;
    order_.clear();
    for (CollectionsWallEntry& e : entries) {
        const quint64 key = e.wallKey();
        wall.films.push_back({key, e.subscribed});
        order_.append(key);
        byKey.insert(key, std::move(e)); // two rows of one list: two cells, the later entry known
    }
    entries_ = std::move(byKey);
    // A focus on a list that is no longer dealt is given up, and so are its waiting poster
    // requests below.
    if (keyFocus_ && !entries_.contains(*keyFocus_)) {
        keyFocus_.reset();
        Q_EMIT keyFocusChanged();
    }
    pending_.removeIf([this](quint64 key) { return !entries_.contains(key); });
    // A card's key is its list's key, plain or XORed with fanCardKeys[1] or [2], so the same XOR
    // again gives the list back. Cards of lists still on the wall keep their record and are not
    // baked again after a new deal.
    dealt_.removeIf([this](const QHash<quint64, QString>::iterator& it) {
        const quint64 card = it.key();
        return !(entries_.contains(card) || entries_.contains(card ^ fanCardKeys[1]) ||
                 entries_.contains(card ^ fanCardKeys[2]));
    });
    wall.chapters = {{qint64(wall.films.size()), 0}};
    wall.scope = scope_;
    wall.opensAtEnd = false;
    engine->postWall(std::move(wall));
}

void CollectionsWallBridge::tick() {
    MosaicEngine* engine = host_.engine();
    if (!engine) return;
    if (held_) {
        // Taken out of held_ before the call, because deal() itself resets or refills held_.
        QList<CollectionsWallEntry> held = std::move(*held_);
        held_.reset();
        deal(std::move(held), scope_);
    }
    // Events are not taken while the wall is not showing.
    if (!host_.isShowing()) return;

    const std::vector<MosaicEvent> events = engine->takeEvents();
    const std::size_t count = std::min<std::size_t>(events.size(), kEventsPerTick);
    for (std::size_t i = 0; i < count; ++i) {
        const MosaicEvent& event = events[i];
        // From now on the keys move from this list, until focusList() clears it.
        if (event.kind == MosaicEvent::Kind::hover && entries_.contains(event.key)) pointerList_ = event.key;
        if (event.kind != MosaicEvent::Kind::wantPoster || !entries_.contains(event.key)) continue;
        cellSize();
        if (cardSize().width() <= 1) continue;
        // The engine asks only while the list's front card has no texture. When that card was sent, it
        // was dropped on the way or the GL context went: every card is sent again. When it never came
        // (its poster does not load), the other two are where they were.
        if (dealt_.contains(fanCardKey(event.key, 0)))
            for (qint64 card = 0; card < 3; ++card)
                dealt_.remove(fanCardKey(event.key, card));
        // Goes into the set first: servePosters() takes the key out again if every cover is
        // already in the cache, and otherwise retryPending() goes on with it.
        pending_.insert(event.key);
        servePosters(event.key);
    }
    retryPending();
    // Kept from before placeLabels(), so that the test for a wall at rest below can tell whether
    // the labels moved.
    const QList<ShelfLabel> labels = labels_;
    placeLabels();
    syncHover();
    // A wall at rest (nothing from the engine, no list under the pointer, the labels where they were)
    // is polled once a second: what waits on the clock (a cover asked again after its rest) still comes.
    if (count == 0 && !hover_ && labels == labels_) {
        // Twenty quiet ticks of 50 ms make one second. The test is for equality, so the timer is
        // switched to the slow rate once and not restarted by each later quiet tick.
        if (++quietTicks_ == kQuietTicksBeforeRest && polls_ && poll_.isActive()) poll_.start(kRestingPollMs);
    } else {
        wake();
    }
}

// The engine's published cell size, or the last usable one while there is no engine or it has
// published none yet. Before the first, the size is invalid, with a width below 1.
QSizeF CollectionsWallBridge::cellSize() {
    if (const MosaicEngine* engine = host_.engine()) {
        const MosaicEngine::Published p = engine->published();
        if (p.cellWidth > 1 && p.cellHeight > 1) lastCell_ = QSizeF(p.cellWidth, p.cellHeight);
    }
    return lastCell_;
}

// The size of one card in the fan: the cell without the 24 points kept for the caption, put
// through the fan's geometry. Callers take a width of 1 or less to mean that the size is not known
// yet.
QSizeF CollectionsWallBridge::cardSize() {
    const QSizeF cell = cellSize();
    if (cell.width() <= 1) return {};
    const MosaicFanGeometry g = MosaicWall::fanGeometry(kFan.cards, float(cell.width()),
                                                        std::max(float(cell.height()) - kFan.caption, 1.0f));
    return QSizeF(g.cardW, g.cardH);
}

void CollectionsWallBridge::retryPending() {
    if (pending_.isEmpty() || cardSize().width() <= 1) return;
    // Works on a copy, since servePosters() removes keys from pending_ during the loop.
    const QSet<quint64> keys = pending_;
    for (const quint64 key : keys)
        servePosters(key);
}

void CollectionsWallBridge::servePosters(quint64 key) {
    const auto found = entries_.constFind(key);
    if (found == entries_.constEnd()) {
        pending_.remove(key);
        return;
    }
    const QSizeF card = cardSize();
    if (card.width() <= 1) return;
    const QStringList urls = faces(key, *found);
    // No URLs yet: the list stays in pending_ and is tried again once its preview has come.
    if (urls.isEmpty()) return;
    const qreal scale = host_.backingScale();
    MosaicEngine* engine = host_.engine();

    qsizetype available = 0;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const quint64 cardKey = fanCardKey(key, i);
        // The width is cut to whole points: a change from 180.6 to 180.2 keeps the tag and bakes
        // nothing, while one to 181 makes a new tag.
        const QString tag = QString::number(qint64(card.width())) + u'|' + urls[i];
        const QUrl url(urls[i]);
        if (!url.isValid() || url.isEmpty()) continue;
        const QString cacheKey = ui::ImageCache::key(url, card);
        const std::optional<QImage> image = posters_.cached(cacheKey);
        if (!image) {
            // Once in a while: an address that does not load would otherwise be asked 20 times a second.
            const Millis now = clock_.monotonic();
            const auto asked = prefetched_.constFind(cacheKey);
            // A cover asked for at second 10 is asked for again from second 70 on, if it still is
            // not in the cache.
            if (asked == prefetched_.constEnd() || now - *asked >= kPrefetchRest) {
                prefetched_.insert(cacheKey, now);
                posters_.prefetch(url, card, scale);
            }
            continue;
        }
        // Forgetting the time lets a cover that later drops out of the cache be fetched again
        // without waiting out the minute.
        prefetched_.remove(cacheKey);
        // Counted before the tag is compared, so a card that already has its poster also counts
        // towards a finished list.
        ++available;
        if (dealt_.value(cardKey) == tag) continue; // this card has this poster at this width
        dealt_.insert(cardKey, tag);
        if (!engine) continue;
        const QString bakeKey = url.toString(QUrl::FullyEncoded) + u'@' +
                                QString::number(qint64(card.width())) + u'x' +
                                QString::number(qint64(card.height()));
        MosaicBakeQueue::shared().post([image = *image, bakeKey, engine, cardKey] {
            const MosaicGPUTexture::Baked baked = MosaicGPUTexture::bake(image, bakeKey);
            if (baked.isUsable())
                engine->postArrival({cardKey, baked.bytes, baked.width, baked.height, baked.stride, false});
        });
    }
    // With two of three covers in the cache those two are sent now, and the list stays pending for
    // the third.
    if (available == urls.size()) pending_.remove(key);
}

// Finds a list's cover URLs: its own posters first, then known previews turned by the entry's
// offset. Failing both, it starts one preview request, with resolving_ barring a second for the
// same list, and returns nothing for now.
QStringList CollectionsWallBridge::faces(quint64 key, const CollectionsWallEntry& entry) {
    if (!entry.posterURLs.isEmpty()) return entry.posterURLs;
    if (const auto known = faceURLs_.constFind(key); known != faceURLs_.constEnd())
        return fanFaces(*known, entry.offset);
    if (resolving_.contains(key) || faceless_.contains(key) || !previews_) return {};
    resolving_.insert(key);
    QPointer<CollectionsWallBridge> self(this);
    // Row and source are copied into the task, because the entry belongs to entries_ and a new
    // deal may replace it during the wait. The bridge may be gone by then too, hence the check
    // after it.
    TaskHandle::start([self, key, row = entry.row, previews = previews_](CancelToken) -> QCoro::Task<void> {
        const QStringList urls = co_await previews(row);
        if (!self) co_return;
        self->resolving_.remove(key);
        if (!urls.isEmpty()) {
            // Nothing is served from here: if the list is still in pending_, the next
            // retryPending() finds these URLs.
            self->faceURLs_.insert(key, urls);
            co_return;
        }
        // Asked again once the preview's rest is over (previewDue); meanwhile the list keeps its
        // placeholder cards and the engine stops asking for it.
        self->faceless_.insert(key);
        if (MosaicEngine* engine = self->host_.engine()) engine->postMissing(key);
    });
    return {};
}

void CollectionsWallBridge::previewDue(const QString& listKey) {
    wake();
    const quint64 key = mosaicKey(listKey);
    // A list not on the wall only loses its mark, so its preview can be asked for when it is next
    // wanted.
    if (faceless_.remove(key) && entries_.contains(key)) pending_.insert(key);
}

void CollectionsWallBridge::followScroll() {
    const MosaicEngine* engine = host_.engine();
    const double y = engine ? engine->published().scrollY : 0.0;
    // The engine draws at the screen's rate whether or not anything moves: a frame wakes the poll only when
    // the wall scrolls or the pointer is on a list.
    if (std::fabs(y - labelScroll_) > 0.25 || (engine && engine->hover())) wake();
    // Every comparison here needs the old labelScroll_, so it is updated last. A scroll of 0.3
    // moves the labels but keeps the hover; one of 0.6 drops it as well.
    if (hover_ && std::fabs(y - labelScroll_) > 0.5) {
        setHover(std::nullopt);
        hoverGrace_ = 0;
    }
    if (std::fabs(y - labelScroll_) > 0.25) {
        labelScroll_ = y;
        Q_EMIT labelScrollChanged();
    }
}

// Needs an engine, which tick() has checked. Computes the cells of the rows in view, plus one row
// above and below, and signals only when the result differs.
void CollectionsWallBridge::placeLabels() {
    const MosaicEngine::Published p = host_.engine()->published();
    const qint64 columns = p.columns;
    const double cw = p.cellWidth, ch = p.cellHeight, inset = p.topInset;
    if (columns <= 0 || cw <= 1 || ch <= 1) return;
    const double y = p.scrollY;
    const double stride = ch + 1;
    // Cells stand one point apart. With a cell height of 200, an inset of 50, a scroll of 500 and
    // a view 600 high, the stride is 201, first is 2 - 1 = 1 and last is 5 + 1 = 6. In four
    // columns that is indices 4 to 27.
    const qint64 first = qint64(std::floor((y - inset) / stride)) - 1;
    const qint64 last = qint64(std::floor((y + host_.boundsSize().height() - inset) / stride)) + 1;

    QList<ShelfLabel> labels;
    const qint64 from = std::max<qint64>(first, 0) * columns;
    const qint64 to = std::min<qint64>(order_.size(), (last + 1) * columns);
    for (qint64 i = from; i < to; ++i) {
        const qint64 row = i / columns;
        const auto entry = entries_.constFind(order_[qsizetype(i)]);
        if (entry == entries_.constEnd()) continue;
        labels.append({entry.key(), entry->row.title,
                       QRectF((cw + 1) * double(i - row * columns), inset + stride * double(row), cw, ch)});
    }
    if (labels != labels_) {
        labels_ = std::move(labels);
        Q_EMIT labelsChanged();
    }
}

void CollectionsWallBridge::syncHover() {
    const MosaicEngine* engine = host_.engine();
    const auto info = engine->hover();
    if (info && entries_.contains(info->key)) {
        hoverGrace_ = 0;
        const CollectionsWallEntry& entry = entries_[info->key];
        const QRectF rect(info->x, info->y, info->w, info->h);
        // Same list, same state and moved by less than half a point: no signal, or the chrome
        // would be refreshed on every tick.
        if (hover_ && hover_->entry.listKey() == entry.listKey() &&
            hover_->entry.subscribed == entry.subscribed && hover_->entry.size == entry.size &&
            std::fabs(hover_->rect.center().x() - rect.center().x()) < 0.5 &&
            std::fabs(hover_->rect.bottom() - rect.bottom()) < 0.5)
            return;
        setHover(Hover{entry, rect});
        return;
    }
    // A short grace while the wall stands still: the pointer may be on its way to the list's chrome.
    if (std::fabs(engine->published().scrollY - labelScroll_) <= 0.5 && hover_ &&
        entries_.contains(hover_->entry.wallKey())) {
        // The hover survives three ticks without a list under the pointer and goes on the fourth,
        // about 200 ms at the full rate. A scroll or a list dealt away ends it at once.
        if (++hoverGrace_ < 4) return;
    }
    if (hover_) setHover(std::nullopt);
    hoverGrace_ = 0;
}

std::optional<qsizetype> CollectionsWallBridge::keyBase() const {
    // A key whose list has been dealt away is not found in order_, so the next candidate gets its
    // turn.
    for (const std::optional<quint64>& key : {pointerList_, keyFocus_})
        if (key)
            if (const qsizetype at = order_.indexOf(*key); at >= 0) return at;
    return std::nullopt;
}

std::optional<qsizetype> CollectionsWallBridge::firstInView() const {
    if (order_.isEmpty()) return std::nullopt;
    if (MosaicEngine* engine = host_.engine())
        if (const auto range = engine->visibleKeyRange())
            if (const qsizetype at = order_.indexOf(range->first); at >= 0) return at;
    return 0;
}

// The index must lie within order_. Forgetting the pointer's list makes the next key move start
// from here.
void CollectionsWallBridge::focusList(qsizetype index) {
    const quint64 key = order_[index];
    pointerList_.reset();
    // Posted even when the focus stays on the same list, because endKeyFocus() may have taken the
    // ring away in between.
    if (MosaicEngine* engine = host_.engine()) engine->postKeyFocus(key);
    if (keyFocus_ == key) return;
    keyFocus_ = key;
    Q_EMIT keyFocusChanged();
}

bool CollectionsWallBridge::moveKeyFocus(MosaicKeyMove move) {
    const std::optional<qsizetype> at = keyBase();
    if (!at) {
        // Nothing focused or hovered yet: the first key shows where the focus starts.
        const std::optional<qsizetype> first = firstInView();
        if (!first) return false;
        focusList(*first);
        return true;
    }
    const MosaicEngine* engine = host_.engine();
    // Without an engine or a published layout the wall counts as one column.
    const qint64 columns = engine ? std::max<qint64>(engine->published().columns, 1) : 1;
    const std::optional<qint64> to = mosaicKeyStep(*at, order_.size(), columns, move);
    if (!to) return false;
    focusList(qsizetype(*to));
    return true;
}

void CollectionsWallBridge::showKeyFocus() {
    std::optional<qsizetype> at = keyBase();
    if (!at) at = firstInView();
    if (at) focusList(*at);
}

void CollectionsWallBridge::enterKeyFocus(bool fromStart) {
    if (order_.isEmpty()) return;
    focusList(fromStart ? 0 : order_.size() - 1);
}

void CollectionsWallBridge::endKeyFocus() {
    if (MosaicEngine* engine = host_.engine()) engine->postKeyFocus(0);
}

std::optional<CollectionsWallEntry> CollectionsWallBridge::keyFocusEntry() const {
    const std::optional<qsizetype> at = keyBase();
    if (!at) return std::nullopt;
    const auto found = entries_.constFind(order_[*at]);
    if (found == entries_.constEnd()) return std::nullopt;
    return *found;
}

// Signals on every call, so callers must sort out unchanged hovers first.
void CollectionsWallBridge::setHover(std::optional<Hover> hover) {
    hover_ = std::move(hover);
    Q_EMIT hoverChanged();
}

} // namespace qm
