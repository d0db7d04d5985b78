/*
 * Runs a scrolling wall of posters frame by frame. Input, new walls, sizes and finished posters
 * are posted into mailboxes under locks; frame() empties them and then works without a lock on its
 * own state: layout, scrolling, hover, springs and the upload queue. It applies size and wall
 * first, uploads posters, moves the view, places the cells, asks for posters, publishes and draws.
 * Events, hover and statistics go back as copies behind locks of their own. After a frame, rest()
 * tells the caller whether it may pause and for how long.
 */
#include "walls/MosaicEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qm {

double mosaicMediaTime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

MosaicEngine::MosaicEngine(MosaicTimeSource time)
    : time_(time ? std::move(time) : MosaicTimeSource(mosaicMediaTime)) {}

MosaicEngine::~MosaicEngine() = default;

std::unique_ptr<MosaicEngine> MosaicEngine::create(float width, float height, float scale, MosaicGpu& gpu,
                                                   std::optional<CellShape> cellShape, std::optional<Fan> fan,
                                                   MosaicTimeSource time) {
    std::unique_ptr<MosaicEngine> engine(new MosaicEngine(std::move(time)));
    engine->started_ = engine->now();
    engine->intervals_.reserve(256);
    if (cellShape) {
        engine->wall_.targetWidth = cellShape->width;
        engine->wall_.aspect = cellShape->aspect;
    }
    if (fan) {
        // More than one card turns on fan mode; zero or a negative count becomes one, a plain
        // poster wall.
        engine->cards_ = std::max<qint64>(fan->cards, 1);
        engine->captionHeight_ = fan->caption;
    }
    engine->renderer_ = MosaicRenderer::create(gpu, width, height, scale);
    // The other methods use renderer_ unchecked, so an engine without one is not handed out.
    if (!engine->renderer_) return nullptr;
    return engine;
}

// ---- mailboxes

void MosaicEngine::postScroll(float dy, bool ended) {
    {
        // The braces free the lock before ring(), here and in the other posts. Scrolls, pages and
        // missing keys pile up until the next frame; for the pointer, size, wall and key focus the
        // last post wins.
        std::lock_guard lock(inboxLock_);
        inbox_.scroll.push_back(Inbox::Wheel{dy, ended});
    }
    ring();
}

void MosaicEngine::postWheelRows(float rows) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.scroll.push_back(Inbox::Wheel{0, false, rows});
    }
    ring();
}

void MosaicEngine::postPage(MosaicPage page) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.pages.push_back(page);
    }
    ring();
}

void MosaicEngine::postKeyFocus(quint64 key) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.keyFocus = key;
    }
    ring();
}

void MosaicEngine::postPointer(MosaicPoint point) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.pointer = std::optional<MosaicPoint>(point);
    }
    ring();
}

void MosaicEngine::postPointerLeft() {
    {
        std::lock_guard lock(inboxLock_);
        // The outer optional says that something was posted, the empty inner one that the pointer
        // is gone.
        inbox_.pointer = std::optional<MosaicPoint>();
    }
    ring();
}

void MosaicEngine::postWall(PostedWall wall) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.wall = std::move(wall);
    }
    ring();
}

void MosaicEngine::postSize(Size size) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.size = size;
    }
    ring();
}

void MosaicEngine::postMissing(quint64 key) {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.missing.push_back(key);
    }
    ring();
}

void MosaicEngine::setMenuOpening() {
    {
        std::lock_guard lock(inboxLock_);
        inbox_.menuOpening = true;
    }
    ring();
}

void MosaicEngine::postArrival(Arrival arrival) {
    bool first = false;
    {
        std::lock_guard lock(arrivalsLock_);
        first = arrivals_.empty();
        arrivals_.push_back(std::move(arrival));
    }
    // Later arrivals find the bell rung: the frame that takes the first takes them too.
    if (first) ring();
}

std::vector<MosaicEvent> MosaicEngine::takeEvents() {
    std::lock_guard lock(outboxLock_);
    std::vector<MosaicEvent> events(outbox_.begin(), outbox_.end());
    outbox_.clear();
    return events;
}

MosaicEngine::Published MosaicEngine::published() const {
    std::lock_guard lock(publishedLock_);
    return published_;
}

MosaicStats MosaicEngine::stats() const {
    std::lock_guard lock(statsLock_);
    return sharedStats_;
}

std::optional<MosaicEngine::HoverInfo> MosaicEngine::hover() const {
    const Published p = published();
    if (p.hoverKey == 0 || !(p.hoverRect.w > 0 && p.hoverRect.h > 0)) return std::nullopt;
    return HoverInfo{p.hoverKey, p.hoverRect.x, p.hoverRect.y, p.hoverRect.w, p.hoverRect.h};
}

// Reads the layout and the scroll position, which frame() changes without a lock, so it belongs on
// the frame's thread.
std::optional<std::pair<quint64, quint64>> MosaicEngine::visibleKeyRange() {
    const float viewH = float(renderer_->pixelHeight()) / renderer_->scale();
    rangeKeys_.clear();
    wall_.keys(scroll_.y, scroll_.y + viewH, rangeKeys_);
    if (rangeKeys_.empty()) return std::nullopt;
    return std::make_pair(rangeKeys_.front(), rangeKeys_.back());
}

float MosaicEngine::swell(MosaicCursor cursor) const {
    const auto found = springs_.find(cursor);
    return found == springs_.end() ? 1.0f : found->second.value;
}

// ---- the frame

void MosaicEngine::frame() {
    const double t = now();
    // The first frame has no predecessor and counts as 1/120 s; resumeStep_, when set, stands in
    // once for the measured gap.
    const double dt = !lastFrame_ ? 1.0 / 120.0 : resumeStep_ ? *resumeStep_ : t - *lastFrame_;
    lastFrame_ = t;
    resumeStep_.reset();
    // Motion advances by at most 1/60 s, so a stall of 100 ms does not make the springs or the
    // scroll jump; dt stays whole for the statistics.
    const float step = float(std::min(dt, 1.0 / 60.0));
    const double elapsed = t - started_;
    frameEvents_.clear();

    Inbox in;
    {
        std::lock_guard lock(inboxLock_);
        std::swap(in, inbox_);
    }

    bool insetChanged = false;
    if (in.size) {
        renderer_->resize(in.size->width, in.size->height, in.size->scale);
        // Only the collections wall sits under chrome that covers its top.
        const float inset = cards_ > 1 ? in.size->topInset : 0.0f;
        insetChanged = std::fabs(wall_.topInset - inset) > 0.5f;
        wall_.topInset = inset;
    }
    const float viewW = float(renderer_->pixelWidth()) / renderer_->scale();
    const float viewH = float(renderer_->pixelHeight()) / renderer_->scale();

    if (in.wall) {
        applyWall(viewW, viewH, std::move(*in.wall), t);
    } else if (insetChanged || std::fabs(wall_.width - viewW) > 0.5f) {
        relayoutKeepingPlace(viewW, viewH);
    }

    for (const quint64 key : in.missing) {
        requested_.erase(key);
        dead_.insert(key);
    }

    // Before requestPosters(), which skips what is queued or already sharp, and before
    // buildInstances(), which can then draw the new textures in this frame.
    uploadArrivals();

    // Taken after applyWall() and the relayout, so a jump to a remembered place is not mistaken
    // for a fling by requestPosters().
    const float y0 = scroll_.y;
    if (!in.scroll.empty()) {
        float sum = 0, rows = 0;
        bool pixels = false, ended = false;
        for (const Inbox::Wheel& w : in.scroll) {
            if (w.rows != 0) {
                rows += w.rows;
                continue;
            }
            pixels = true;
            sum += w.dy;
            ended = ended || w.ended;
        }
        if (pixels) {
            scroll_.y += sum;
            scroll_.coasting = false;
            scroll_.glideTo.reset();
            // Smoothed over frames: 10 points in 1/60 s is 600 a second, which takes a velocity of
            // 0 to 180 and then, repeated, to 306.
            if (step > 0) scroll_.velocity = (sum / step) * 0.3f + scroll_.velocity * 0.7f;
            if (ended) scroll_.coasting = true;
        }
        if (rows != 0) {
            scroll_.glideTo = scroll_.destination() + rows * std::max(wall_.rowStride(), 1.0f);
            scroll_.coasting = false;
            scroll_.velocity = 0;
        }
    }
    for (const MosaicPage page : in.pages) {
        scroll_.glideTo = MosaicScroll::pageTarget(scroll_.destination(), page, viewH,
                                                   std::max(wall_.rowStride(), 1.0f), wall_.contentHeight);
        scroll_.coasting = false;
        scroll_.velocity = 0;
    }
    // The wheel and the page keys move the view away from the keyboard's focus: the hover is free again.
    if (!in.scroll.empty() || !in.pages.empty()) endKeyFocus();
    // After endKeyFocus() above, so a focus posted in the same frame as a scroll holds against it.
    // Key 0 gives the focus up.
    if (in.keyFocus) {
        if (*in.keyFocus == 0) {
            endKeyFocus();
        } else {
            keyFocus_ = *in.keyFocus;
            applyKeyFocus(/*reveal*/ true, viewH);
        }
    }
    scroll_.step(step, wall_.contentHeight, viewH);

    updatePointer(elapsed, in);
    if (keyFocus_) {
        // The keyboard holds the hover, also while its cell glides into view.
    } else if (in.scroll.empty() && !scroll_.coasting && !scroll_.glideTo) {
        // Tested in each frame at rest, also without a pointer move, because another cell may have
        // come to lie under a still pointer.
        if (pointer_) hitTestHover(pointer_->x, pointer_->y);
    } else {
        clearHover();
    }
    if (releaseAt_ && *releaseAt_ <= elapsed) {
        clearHover();
        menuHold_ = false;
    }

    wall_.placeCells(scroll_.y, viewH, cells_);
    // Before publish(), so the hover rectangle handed out follows the gliding cell.
    animateShift(t);
    stepSprings(step);
    requestPosters(viewH, scroll_.y - y0, step, elapsed);
    publish();
    const double cpuMs = buildInstances(scroll_.y);
    recordFrame(dt, cpuMs);

    settled_ = settled();
    // The earliest moment something falls due with no new post: a poster to ask for again or a
    // hover to let go.
    due_ = nextAsk_;
    if (releaseAt_) due_ = std::min(due_.value_or(*releaseAt_), *releaseAt_);
}

bool MosaicEngine::settled() const {
    if (scroll_.coasting || scroll_.glideTo || !shiftFrom_.empty() || !queue_.empty() || requestsCut_)
        return false;
    if (!springsAtRest()) return false;
    // A frame that could not be drawn is drawn again by the next.
    return renderer_->showsFrame();
}

// Nothing returned means another frame is needed now; a Rest without wakeIn has no deadline and
// lasts until something is posted. The mailboxes are looked at again because a post may have come
// after frame() emptied them.
std::optional<MosaicEngine::Rest> MosaicEngine::rest() const {
    if (!settled_) return std::nullopt;
    {
        std::lock_guard lock(inboxLock_);
        if (!inbox_.empty()) return std::nullopt;
    }
    {
        std::lock_guard lock(arrivalsLock_);
        if (!arrivals_.empty()) return std::nullopt;
    }
    Rest rest;
    // due_ counts from started_: due at 12.5 with 12.1 gone gives 0.4; a moment already past gives
    // 0.
    if (due_) rest.wakeIn = std::max(*due_ - (now() - started_), 0.0);
    return rest;
}

void MosaicEngine::clearHover() {
    hovered_.reset();
    active_ = false;
    releaseAt_.reset();
}

void MosaicEngine::applyKeyFocus(bool reveal, float viewH) {
    const auto cursor = keyFocus_ ? wall_.cursorOf(*keyFocus_) : std::nullopt;
    // keyFocus_ itself is kept, so the focus can return when a later wall has its key.
    if (!cursor || wall_.columns < 1) {
        clearHover();
        return;
    }
    hovered_ = cursor;
    active_ = true;
    releaseAt_.reset();
    menuHold_ = false;
    if (!reveal) return;
    // Into view with a little room for its lift, by the shortest glide.
    constexpr float kRoom = 8;
    const MosaicRect cell = wall_.cellRect(*cursor);
    const float from = scroll_.destination();
    // With the view at 1000, 600 high, and a cell at 1550, 150 high, the bottom needs 1708, so the
    // glide goes to 1108. For a cell already in view with its room, nothing moves.
    if (cell.y - kRoom < from)
        scroll_.glideTo = cell.y - kRoom;
    else if (cell.y + cell.h + kRoom > from + viewH)
        scroll_.glideTo = cell.y + cell.h + kRoom - viewH;
    else
        return;
    scroll_.coasting = false;
    scroll_.velocity = 0;
}

void MosaicEngine::endKeyFocus() {
    if (!keyFocus_) return;
    keyFocus_.reset();
    clearHover();
}

void MosaicEngine::relayoutKeepingPlace(float viewW, float viewH) {
    const auto anchor = wall_.anchorKey(scroll_.y);
    const float maxOld = std::max(wall_.contentHeight - viewH, 0.0f);
    wall_.layout(viewW);
    // A wall that opens at its end and stood within 1 of it stays there; otherwise the anchor row
    // returns to its old offset from the top of the view.
    if (opensAtEnd_ && scroll_.y >= maxOld - 1) {
        scroll_.y = std::max(wall_.contentHeight - viewH, 0.0f);
    } else if (anchor) {
        if (const auto top = wall_.rowTop(anchor->first)) scroll_.y = std::max(*top - anchor->second, 0.0f);
    }
    clearHover();
    if (keyFocus_) applyKeyFocus(/*reveal*/ false, viewH);
}

void MosaicEngine::applyWall(float viewW, float viewH, PostedWall posted, double t) {
    opensAtEnd_ = posted.opensAtEnd;

    // Where every cell stood on screen, so the cells glide from there to their new places.
    shiftFrom_.clear();
    for (const MosaicPlaced& cell : cells_)
        shiftFrom_[cell.key] = MosaicPoint{cell.rect.x, cell.rect.y - scroll_.y};
    shiftAt_ = t;

    Place place{wall_.anchorKey(scroll_.y),
                opensAtEnd_ && scroll_.y >= std::max(wall_.contentHeight - viewH, 0.0f) - 1};
    // Within a scope the view keeps its anchor. On a change the old scope's place is saved and the
    // new one's fetched; a scope not seen before, or forgotten, starts at the bottom if the wall
    // opens there.
    const bool scopeChanged = posted.scope != scope_;
    if (scopeChanged) {
        rememberPlace(scope_, place);
        const auto remembered = places_.find(posted.scope);
        place = remembered != places_.end() ? remembered->second : Place{std::nullopt, opensAtEnd_};
        scope_ = posted.scope;
    }

    wall_.chapters = std::move(posted.chapters);
    wall_.films = std::move(posted.films);
    wall_.layout(viewW);
    if (place.atBottom) {
        scroll_.y = std::max(wall_.contentHeight - viewH, 0.0f);
    } else if (place.anchor) {
        if (const auto top = wall_.rowTop(place.anchor->first))
            scroll_.y = std::max(*top - place.anchor->second, 0.0f);
    }

    // Cursors of another scope would point at unrelated films, so hover and springs survive only
    // within a scope, and springs only where the cursor still exists.
    if (!scopeChanged && hovered_ && wall_.key(*hovered_)) {
        std::erase_if(springs_, [this](const auto& s) { return !wall_.contains(s.first); });
    } else {
        clearHover();
        springs_.clear();
    }
    if (keyFocus_) applyKeyFocus(/*reveal*/ false, viewH);

    std::unordered_set<quint64> keys;
    keys.reserve(wall_.films.size());
    for (const MosaicFilmRef& f : wall_.films)
        keys.insert(f.key);
    // Forgetting keys that left the wall keeps both collections small and lets a film that comes
    // back be asked for afresh.
    std::erase_if(requested_, [&](const auto& r) { return !keys.contains(r.first); });
    std::erase_if(dead_, [&](quint64 k) { return !keys.contains(k); });
    // Queued posters follow the rule the textures follow: in fan mode the covers of cards 1 and 2 stay
    // with their list, or a back card whose cover was still queued would never get it.
    const bool fan = cards_ > 1;
    if (!queue_.empty() && queue_.front().rowsDone > 0) {
        // The poster half written starts again if it stays, from a texture of the pool.
        renderer_->abandonUpload();
        queue_.front().rowsDone = 0;
    }
    // XOR undoes itself: a cover whose key is the list's key ^ fanCardKeys[1] gives the list's key
    // back.
    std::erase_if(queue_, [&](const Arrival& a) {
        return !(keys.contains(a.key) ||
                 (fan && (keys.contains(a.key ^ fanCardKeys[1]) || keys.contains(a.key ^ fanCardKeys[2]))));
    });
    queuedBytes_ = 0;
    for (const Arrival& a : queue_)
        queuedBytes_ += a.bytes.size();

    renderer_->dropTextures(keys, fan);
}

void MosaicEngine::rememberPlace(const QString& scope, const Place& place) {
    // Updating a known scope does not move it in placeOrder_, so the scope first added longest ago
    // is forgotten, not the one visited longest ago.
    const auto [slot, inserted] = places_.insert_or_assign(scope, place);
    Q_UNUSED(slot);
    if (!inserted) return;
    placeOrder_.push_back(scope);
    while (placeOrder_.size() > kPlacesMax) {
        places_.erase(placeOrder_.front());
        placeOrder_.erase(placeOrder_.begin());
    }
}

void MosaicEngine::animateShift(double t) {
    if (shiftFrom_.empty()) return;
    const double progress = (t - shiftAt_) / 0.28;
    if (progress >= 1) {
        shiftFrom_.clear();
        return;
    }
    // An ease-out: halfway through the 0.28 s, e is 0.125, so a cell that moves by 80 is 10 short
    // of its place.
    const float e = float(std::pow(1 - progress, 3));
    for (MosaicPlaced& cell : cells_) {
        const auto from = shiftFrom_.find(cell.key);
        if (from == shiftFrom_.end()) continue;
        cell.rect.x += (from->second.x - cell.rect.x) * e;
        // shiftFrom_ holds screen positions, so scroll_.y comes off before the difference is
        // taken.
        cell.rect.y += (from->second.y - (cell.rect.y - scroll_.y)) * e;
    }
}

void MosaicEngine::uploadArrivals() {
    {
        std::lock_guard lock(arrivalsLock_);
        // taken_ is empty here, so the swap leaves arrivals_ empty, which postArrival() needs to
        // ring again.
        std::swap(taken_, arrivals_);
    }
    for (Arrival& a : taken_) {
        if (a.width < 1 || a.height < 1) continue; // nothing to draw
        a.rowsDone = 0;
        queuedBytes_ += a.bytes.size();
        queue_.push_back(std::move(a));
    }
    taken_.clear();
    // Over the queue's bound the oldest go, but never the poster half written.
    const std::size_t keep = !queue_.empty() && queue_.front().rowsDone > 0 ? 1 : 0;
    while (queuedBytes_ > kQueueMaxBytes && queue_.size() > keep) {
        // Dropping a poster leaves requested_ alone, so its key is asked for again only after the
        // waiting time, if still wanted.
        queuedBytes_ -= queue_[keep].bytes.size();
        queue_.erase(queue_.begin() + std::ptrdiff_t(keep));
    }

    jobs_.clear();
    for (const Arrival& a : queue_)
        jobs_.push_back({a.width * 4, a.height, a.rowsDone});
    // Each poster begun takes a texture of its size from the pool: the frame begins no more than it holds.
    beginning_.clear();
    // beginning_ counts the posters this plan has begun: with two textures of a size ready, the
    // third poster of that size is refused and waits for a later frame.
    const auto slices = uploads_.plan(jobs_, [this](std::size_t i) {
        const Arrival& a = queue_[i];
        const auto size = std::make_pair(a.width, a.height);
        const qint64 taken = std::count(beginning_.begin(), beginning_.end(), size);
        if (renderer_->texturesReady(a.width, a.height) <= taken) return false;
        beginning_.push_back(size);
        return true;
    });
    const double start = now();
    for (const MosaicUploadScheduler::Slice& slice : slices) {
        Arrival& a = queue_[slice.job];
        const MosaicRenderer::Written written =
            renderer_->writeRows(a.key, a.bytes.data(), a.bytes.size(), a.width, a.height, a.stride, a.soft,
                                 slice.firstRow, slice.rows);
        if (written == MosaicRenderer::Written::restart) {
            a.rowsDone = 0;
            break;
        }
        a.rowsDone = written == MosaicRenderer::Written::some ? a.rowsDone + slice.rows : a.height;
        if (written == MosaicRenderer::Written::some) break; // the frame's share is spent
        // Only a sharp poster settles the request; after a soft one the sharp one may still be
        // asked for.
        if (!a.soft) requested_.erase(a.key);
        // Checked after a write, so a frame with slices planned tries at least one.
        if (now() - start >= kUploadPerFrameSeconds) break;
    }
    // Only the front is popped: a poster finished behind an unfinished one waits for it.
    while (!queue_.empty() && queue_.front().rowsDone >= queue_.front().height) {
        queuedBytes_ -= queue_.front().bytes.size();
        queue_.pop_front();
    }
}

void MosaicEngine::publish() {
    if (!frameEvents_.empty()) {
        std::lock_guard lock(outboxLock_);
        outbox_.insert(outbox_.end(), frameEvents_.begin(), frameEvents_.end());
        // When nobody takes the events, the oldest are lost rather than the box growing without
        // end.
        while (outbox_.size() > kOutboxMax)
            outbox_.pop_front();
    }
    const auto target = hoverTarget();
    std::lock_guard lock(publishedLock_);
    published_.cellWidth = wall_.cellW;
    published_.cellHeight = wall_.cellH;
    published_.scrollY = scroll_.y;
    published_.columns = wall_.columns;
    published_.topInset = wall_.topInset;
    published_.hoverKey = target ? target->first : 0;
    published_.hoverRect = target ? target->second : MosaicRect{};
}

void MosaicEngine::recordFrame(double dt, double cpuMs) {
    const float ms = float(dt * 1000);
    intervals_.push_back(ms);
    if (intervals_.size() > 240) intervals_.erase(intervals_.begin());
    stats_.worstMs = std::min(std::max(stats_.worstMs, ms), 10000.0f);
    stats_.cpuMs = float(cpuMs);
    stats_.frames += 1;
    if (ms > 12.5f) stats_.late += 1;
    constexpr qint64 mb = 1 << 20;
    stats_.textures = quint32(renderer_->textureCount());
    stats_.textureMB = quint32(renderer_->residentBytes() / mb);
    stats_.poolMB = quint32(renderer_->pooledBytes() / mb);
    stats_.queuedMB = quint32(queuedBytes_ / mb);
    stats_.visible = quint32(cells_.size());
    // The sort of up to 240 intervals is done only every 15th frame; with all 240 the median is
    // the entry at index 120.
    if (stats_.frames % 15 == 0) {
        sorted_.assign(intervals_.begin(), intervals_.end());
        std::sort(sorted_.begin(), sorted_.end());
        stats_.p50Ms = sorted_.empty() ? 0 : sorted_[sorted_.size() / 2];
    }
    std::lock_guard lock(statsLock_);
    sharedStats_ = stats_;
}

} // namespace qm
