// The GPU instances of a frame: posters, placeholders, shadows, in-Plex strips and card fans.
#include "walls/MosaicEngine.h"

#include <cmath>

namespace qm {

namespace {

constexpr float kPi = 3.1415925f;
constexpr float kCorner = 3;

float radians(float degrees) {
    return degrees * kPi / 180.0f;
}

// The accent colour's red, green and blue, at the opacity of a cell's lift.
void setStripTint(MosaicInstance& i, float lift) {
    i.tint[0] = 0.9f;
    i.tint[1] = 0.62f;
    i.tint[2] = 0.0f;
    i.tint[3] = 0.55f + 0.15f * lift;
}

void setTint(MosaicInstance& i, float r, float g, float b, float a) {
    i.tint[0] = r;
    i.tint[1] = g;
    i.tint[2] = b;
    i.tint[3] = a;
}

// The keyboard focus: an accent ring along the edge of a poster (or a fan's front card, which is never
// turned), half outside, half over it, drawn after every cell so no neighbour covers it.
MosaicInstance focusRing(const MosaicInstance& around) {
    constexpr float kOut = 2, kWidth = 4;
    MosaicInstance ring;
    ring.rect = MosaicRect{around.rect.x - kOut, around.rect.y - kOut, around.rect.w + 2 * kOut,
                           around.rect.h + 2 * kOut};
    setTint(ring, 0.9f, 0.62f, 0.0f, 1.0f);
    // The radius grows with the rectangle, so both curves share a centre: a corner of 3 gets a
    // ring of 5.
    ring.corner = around.corner + kOut;
    ring.stroke = kWidth;
    return ring;
}

} // namespace

// The same key gets the same colour in each frame. The key is scrambled and folded to 16 bits,
// which pick an angle on the colour circle; three cosines about a third of a turn apart then give
// the channels, each between 0.051 and 0.191, so a placeholder stays dark.
std::array<float, 4> mosaicPlaceholderTint(quint64 key) {
    const quint64 m = key * 0xd6e8feb86659fd93ULL;
    const quint64 h = ((m >> 32) ^ m) & 0xffff;
    const float hue = float(h) / 65535.0f * 6.283185f;
    const auto channel = [hue](float phase) {
        return (std::cos(hue + phase) * 0.5f + 0.5f) * 0.14f + 0.050980393f;
    };
    return {channel(0), channel(2.073f), channel(4.209f), 1.0f};
}

// Hands the frame's instances to the renderer in painting order, later ones over earlier ones,
// then draws them and returns the result of draw(), which frame() records as CPU milliseconds.
double MosaicEngine::buildInstances(float scrollY) {
    renderer_->beginFrame();
    order_.clear();
    bool raised = false;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const float s = swell(cells_[i].cursor);
        raised = raised || s > 1;
        // The swell goes first in the pair, so sorting puts the largest last, and fans of equal
        // swell keep their order by index.
        order_.emplace_back(s, qint64(i));
    }
    // A raised fan is drawn last, over its neighbours.
    if (cards_ > 1 && raised) std::sort(order_.begin(), order_.end());

    const std::optional<MosaicCursor> focused = keyFocus_ ? hovered_ : std::nullopt;
    std::optional<MosaicInstance> ringed;
    for (const auto& [s, index] : order_) {
        const MosaicPlaced& cell = cells_[std::size_t(index)];
        MosaicRect rect = cell.rect;
        rect.y -= scrollY;
        // A swell of 1 to 1.7 becomes a lift of 0 to 1: 1.35 gives 0.5. The clamp cuts off a
        // spring that overshoots either end.
        const float lift = std::clamp((s - 1) / 0.70000005f, 0.0f, 1.0f);
        if (cards_ >= 2) {
            const MosaicInstance front = buildFan(cell.key, cell.inPlex, rect, lift, 1);
            if (focused == cell.cursor && front.rect.w > 1) ringed = front;
            continue;
        }
        if (lift > 0.01f) {
            MosaicInstance shadow;
            shadow.rect = MosaicRect{rect.x, rect.y + 4 * lift, rect.w, rect.h};
            setTint(shadow, 0, 0, 0, 0.45f * lift);
            shadow.corner = kCorner;
            shadow.blur = 9 * lift;
            renderer_->add(shadow);
        }
        MosaicInstance poster;
        poster.rect = rect;
        poster.corner = kCorner;
        if (const MosaicTextureId texture = renderer_->texture(cell.key)) {
            setTint(poster, 1, 1, 1, 1);
            poster.textured = 1;
            renderer_->add(poster, texture);
        } else {
            const auto tint = mosaicPlaceholderTint(cell.key);
            setTint(poster, tint[0], tint[1], tint[2], tint[3]);
            renderer_->add(poster);
        }
        if (cell.inPlex) {
            MosaicInstance strip;
            // The bottom quarter: a poster 160 high gets a strip 40 high that starts 120 below its
            // top.
            strip.rect = MosaicRect{rect.x, rect.y + rect.h - 0.25f * rect.h, rect.w, 0.25f * rect.h};
            setStripTint(strip, lift);
            strip.corner = kCorner;
            strip.gradient = 1;
            renderer_->add(strip);
        }
        if (focused == cell.cursor) ringed = poster;
    }
    if (ringed) renderer_->add(focusRing(*ringed));
    renderer_->evict(kTextureBudget);
    return renderer_->draw();
}

// Paints the cards from the back to the front, each with its shadow, face and strip, and returns
// the front card's shape for the focus ring.
MosaicInstance MosaicEngine::buildFan(quint64 key, bool inPlex, MosaicRect rect, float lift, float alpha) {
    const qint64 n = cards_;
    const float c = captionHeight_;
    const MosaicFanGeometry g = MosaicWall::fanGeometry(n, rect.w, std::max(rect.h - c, 1.0f));
    MosaicInstance front;
    if (g.cardW <= 1) return front;
    // At full lift the spacing grows to 1.7 times and the angle from 5 to 9 degrees a card, so the
    // last of three cards turns from 10 to 18 degrees.
    const float step = g.spread * (1 + 0.7f * lift);
    const float angleStep = radians(5 + 4 * lift);
    const float corner = 3 + 3 * lift;
    const float top = rect.y + rect.h - c - 5 - g.rise - g.cardH;
    // Fans open to the right unless the fully swollen fan would pass the wall's right edge.
    const float full = radians(9.0f * float(n - 1));
    // Measured with the fully lifted spacing and angle whatever the lift is now, so a fan does not
    // change sides while it opens. With three cards of 80 by 120, x 0 and spread 20 it is 5 + 68 +
    // 76 + 37, about 186; a narrower wall mirrors the fan.
    const float fanRight =
        rect.x + 5 + 1.7f * g.spread * float(n - 1) + g.cardW * std::cos(full) + g.cardH * std::sin(full);
    const bool mirrored = wall_.width < fanRight;

    for (qint64 i = n - 1; i >= 0; --i) {
        const float angle = angleStep * float(i);
        MosaicRect card;
        float rotation;
        if (!mirrored) {
            card = MosaicRect{rect.x + 5 + step * float(i), top, g.cardW, g.cardH};
            rotation = angle;
        } else {
            // The front card, at angle 0, ends 5 inside the cell's right edge: a cell at x 100,
            // 120 wide, puts a card of 80 at x 135.
            card = MosaicRect{rect.x + rect.w - 5 - step * float(i) - g.cardW * std::cos(angle),
                              top + g.cardW * std::sin(angle), g.cardW, g.cardH};
            rotation = -angle;
        }

        MosaicInstance shadow;
        shadow.rect = MosaicRect{card.x, card.y + 2 + 3 * lift, card.w, card.h};
        setTint(shadow, 0, 0, 0, 0.34f + 0.16f * lift);
        shadow.corner = corner;
        shadow.blur = 5 + 6 * lift;
        shadow.rotation = rotation;
        // Added before its own face but after the cards behind, so the shadow falls on those.
        renderer_->add(shadow);

        // Cards further back are darker: 1, 0.89 and 0.78 for the first three.
        const float dim = 1 - 0.11f * float(i);
        const quint64 cardKey = fanCardKey(key, i);
        MosaicInstance face;
        face.rect = card;
        face.corner = corner;
        face.rotation = rotation;
        if (i == 0) front = face;
        if (const MosaicTextureId texture = renderer_->texture(cardKey)) {
            setTint(face, alpha * dim, alpha * dim, alpha * dim, 1);
            face.textured = 1;
            renderer_->add(face, texture);
        } else {
            const auto tint = mosaicPlaceholderTint(cardKey);
            setTint(face, tint[0] * dim, tint[1] * dim, tint[2] * dim, 1);
            renderer_->add(face);
        }

        if (inPlex) {
            MosaicInstance strip;
            strip.rect = MosaicRect{card.x, card.y + g.cardH - 0.25f * g.cardH, g.cardW, 0.25f * g.cardH};
            setStripTint(strip, lift);
            strip.corner = corner;
            strip.rotation = rotation;
            strip.gradient = 1;
            renderer_->add(strip);
        }
    }
    return front;
}

} // namespace qm
