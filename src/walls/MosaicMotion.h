#pragma once

#include <cmath>

namespace qm {

// The scroll offset of a wall, with the glide that follows a wheel gesture.
struct MosaicScroll {
    float y = 0;        // content y at the top of the view
    float velocity = 0; // points per second, positive towards larger offsets
    bool coasting = false;

    // Glides while coasting (the velocity falls to 2 % per second and stops below 12 points per
    // second), then clamps to the content; there is no rubber band.
    void step(float dt, float contentHeight, float viewport) {
        if (coasting) {
            y += velocity * dt;
            velocity *= std::pow(0.02f, dt);
            if (std::fabs(velocity) < 12) {
                velocity = 0;
                coasting = false;
            }
        }
        const float maxY = std::fmax(contentHeight - viewport, 0.0f);
        if (y < 0) {
            y = 0;
            velocity = 0;
            coasting = false;
        } else if (y > maxY) {
            y = maxY;
            velocity = 0;
            coasting = false;
        }
    }
};

// The swell of one cell: 1 at rest, 1.7 fully hovered.
struct MosaicSpring {
    float value = 1;
    float velocity = 0;
};

} // namespace qm
