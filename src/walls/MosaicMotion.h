#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <optional>

namespace qm {

// A key that scrolls a wall by a page or to either end.
enum class MosaicPage { up, down, home, end };

// The scroll offset of a wall, with the glide that follows a wheel gesture and the glide to a target (a
// run of wheel notches, a page key, a keyboard focus brought into view).
struct MosaicScroll {
    // The share of the way to a glide's target left after a second is e^-24: a notch of three rows
    // is over in about a third of a second, and a run of notches glides on as one motion.
    static constexpr float kGlideRate = 24;

    float y = 0;        // content y at the top of the view
    float velocity = 0; // points per second, positive towards larger offsets
    bool coasting = false;
    std::optional<float> glideTo; // the offset a glide is heading for

    // Glides towards its target, or coasts (the velocity falls to 2 % per second and stops below 12
    // points per second), then clamps to the content; there is no rubber band.
    void step(float dt, float contentHeight, float viewport) {
        const float maxY = std::fmax(contentHeight - viewport, 0.0f);
        if (glideTo) {
            glideTo = std::clamp(*glideTo, 0.0f, maxY);
            y += (*glideTo - y) * (1 - std::exp(-kGlideRate * dt));
            if (std::fabs(*glideTo - y) < 0.5f) {
                y = *glideTo;
                glideTo.reset();
            }
        } else if (coasting) {
            y += velocity * dt;
            velocity *= std::pow(0.02f, dt);
            if (std::fabs(velocity) < 12) {
                velocity = 0;
                coasting = false;
            }
        }
        if (y < 0) {
            y = 0;
            velocity = 0;
            coasting = false;
            glideTo.reset();
        } else if (y > maxY) {
            y = maxY;
            velocity = 0;
            coasting = false;
            glideTo.reset();
        }
    }

    // Where the glide heads from (its target while one runs).
    float destination() const { return glideTo.value_or(y); }
    // A page is the view less one row, so the row at the edge stays in view.
    static float pageTarget(float from, MosaicPage page, float viewport, float rowStride, float contentHeight) {
        const float pageHeight = std::fmax(viewport - rowStride, rowStride);
        switch (page) {
        case MosaicPage::up:
            return from - pageHeight;
        case MosaicPage::down:
            return from + pageHeight;
        case MosaicPage::home:
            return 0;
        case MosaicPage::end:
            return std::fmax(contentHeight - viewport, 0.0f);
        }
        return from;
    }
};

// The swell of one cell: 1 at rest, 1.7 fully hovered.
struct MosaicSpring {
    float value = 1;
    float velocity = 0;
};

// A key that moves a wall's keyboard focus: to a neighbour, a row up or down, or the next or previous
// title in reading order (Tab).
enum class MosaicKeyMove { left, right, up, down, next, previous };

// Where a key moves the focus from position `at` among `count` titles in rows of `columns`; none when
// it would leave the wall (moves never wrap).
inline std::optional<qint64> mosaicKeyStep(qint64 at, qint64 count, qint64 columns, MosaicKeyMove move) {
    const qint64 n = std::max<qint64>(columns, 1);
    qint64 to = at;
    switch (move) {
    case MosaicKeyMove::left:
        if (at % n == 0) return std::nullopt;
        to = at - 1;
        break;
    case MosaicKeyMove::right:
        if (at % n == n - 1) return std::nullopt;
        to = at + 1;
        break;
    case MosaicKeyMove::previous:
        to = at - 1;
        break;
    case MosaicKeyMove::next:
        to = at + 1;
        break;
    case MosaicKeyMove::up:
        to = at - n;
        break;
    case MosaicKeyMove::down:
        to = at + n;
        break;
    }
    if (to < 0 || to >= count) return std::nullopt;
    return to;
}

} // namespace qm
