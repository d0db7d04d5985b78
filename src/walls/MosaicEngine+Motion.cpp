// Scrolling, hover springs and poster requests of a mosaic wall: what the pointer and the wheel do and
// which posters the wall asks for, as part of MosaicEngine::frame.
#include "walls/MosaicEngine.h"

#include <cfloat>
#include <cmath>

namespace qm {

namespace {

constexpr double kReleaseDelay = 0.42;   // after the pointer leaves the view
constexpr double kMenuReleaseDelay = 15; // while a context menu opened over the cell is up
constexpr double kRequestAgainAfter = 1.5;
constexpr float kSwellHovered = 1.7f;

} // namespace

void MosaicEngine::updatePointer(double elapsed, const Inbox& inbox) {
    if (inbox.menuOpening && hovered_) {
        menuHold_ = true;
        if (releaseAt_) releaseAt_ = elapsed + kMenuReleaseDelay;
    }
    if (!inbox.pointer) return;
    const std::optional<MosaicPoint> was = pointer_;
    pointer_ = *inbox.pointer;
    if (pointer_) {
        menuHold_ = false;
        // The pointer moved (a post of the same place is no move): it takes the hover back from the keys.
        if (pointer_ != was) endKeyFocus();
    } else if (active_ && !releaseAt_ && !keyFocus_) {
        releaseAt_ = elapsed + (menuHold_ ? kMenuReleaseDelay : kReleaseDelay);
    }
}

std::optional<std::pair<quint64, MosaicRect>> MosaicEngine::hoverTarget() const {
    if (!active_ || !hovered_) return std::nullopt;
    const auto key = wall_.key(*hovered_);
    if (!key) return std::nullopt;
    for (const MosaicPlaced& cell : cells_) {
        if (cell.cursor == *hovered_) {
            MosaicRect rect = cell.rect;
            rect.y -= scroll_.y;
            return std::make_pair(*key, rect);
        }
    }
    return std::nullopt;
}

void MosaicEngine::hitTestHover(float x, float y) {
    releaseAt_.reset();
    if (const auto target = hoverTarget()) {
        const MosaicRect& r = target->second;
        if (x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h) return;
    }
    const auto cursor = wall_.cursor(x, y + scroll_.y);
    if (!cursor) {
        // A gap or past the last film: the cell stays hovered but lets its swell go.
        active_ = false;
        return;
    }
    if (hovered_ == cursor && active_) return;
    hovered_ = cursor;
    active_ = true;
    releaseAt_.reset();
    if (const auto key = wall_.key(*cursor))
        frameEvents_.push_back(MosaicEvent{MosaicEvent::Kind::hover, *key});
}

void MosaicEngine::ensureSprings(MosaicCursor around) {
    springs_.try_emplace(around, MosaicSpring{});
}

void MosaicEngine::stepSprings(float dt) {
    if (active_ && hovered_ && wall_.columns >= 1) ensureSprings(*hovered_);
    for (auto it = springs_.begin(); it != springs_.end();) {
        MosaicSpring& s = it->second;
        const float target = (active_ && hovered_ == it->first) ? kSwellHovered : 1.0f;
        s.velocity = s.velocity + dt * ((target - s.value) * 420 - s.velocity * 34);
        s.value = s.value + dt * s.velocity;
        if (std::fabs(target - s.value) < 0.0005f && std::fabs(s.velocity) < 0.01f) {
            s.value = target;
            s.velocity = 0;
        }
        const bool keep = s.velocity != 0 || target != 1.0f || std::fabs(s.value - target) >= FLT_EPSILON;
        it = keep ? std::next(it) : springs_.erase(it);
    }
}

bool MosaicEngine::springsAtRest() const {
    for (const auto& [cursor, s] : springs_) {
        const float target = (active_ && hovered_ == cursor) ? kSwellHovered : 1.0f;
        if (s.velocity != 0 || s.value != target) return false;
    }
    return true;
}

void MosaicEngine::requestPosters(float viewH, float moved, float step, double elapsed) {
    requestsCut_ = false;
    nextAsk_.reset();
    const float speed = std::fabs(moved) / std::max(step, 0.0001f);
    // During a fling of two screens a second or faster nothing is asked for: it would be gone before it came.
    if (speed >= 2 * viewH) {
        requestsCut_ = true;
        return;
    }
    const float rowH = std::max(wall_.cellH + 1, 1.0f);
    const float aheadRows = std::clamp(speed / rowH * 0.35f + 4, 4.0f, 14.0f);
    const float y = scroll_.y;
    const float visTop = y - rowH;
    const float visBottom = y + viewH + rowH;
    float aheadTop, aheadBottom, behindTop, behindBottom;
    if (moved >= 0) {
        aheadTop = visBottom;
        aheadBottom = visBottom + rowH * aheadRows;
        behindTop = visTop - 2 * rowH;
        behindBottom = visTop;
    } else {
        aheadTop = visTop - rowH * aheadRows;
        aheadBottom = visTop;
        behindTop = visBottom;
        behindBottom = visBottom + 2 * rowH;
    }
    wanted_.clear();
    wall_.keys(visTop, visBottom, wanted_);
    wall_.keys(aheadTop, aheadBottom, wanted_);
    wall_.keys(behindTop, behindBottom, wanted_);

    // A poster that arrived and waits for its turn to upload is not asked for again.
    queuedSharp_.clear();
    for (const Arrival& a : queue_)
        if (!a.soft) queuedSharp_.insert(a.key);
    int made = 0;
    for (const quint64 key : wanted_) {
        if (made >= kRequestsPerFrame) {
            requestsCut_ = true; // the rest in the next frame
            break;
        }
        if (renderer_->hasSharp(key) || dead_.contains(key) || queuedSharp_.contains(key)) continue;
        const auto asked = requested_.find(key);
        if (asked != requested_.end() && elapsed - asked->second < kRequestAgainAfter) {
            // Asked for again by the first frame once its rest is over.
            const double again = asked->second + kRequestAgainAfter;
            nextAsk_ = std::min(nextAsk_.value_or(again), again);
            continue;
        }
        requested_[key] = elapsed;
        frameEvents_.push_back(MosaicEvent{MosaicEvent::Kind::wantPoster, key});
        ++made;
        nextAsk_ = std::min(nextAsk_.value_or(elapsed + kRequestAgainAfter), elapsed + kRequestAgainAfter);
    }
}

} // namespace qm
