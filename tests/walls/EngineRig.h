// A mosaic engine on a recording GPU and a scripted clock: frames at 60 per second unless a test says
// otherwise, walls of films keyed 1, 2, 3, ... in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "walls/FakeMosaicGpu.h"
#include "walls/MosaicEngine.h"

namespace qm::test {

constexpr qint64 MiB = 1024 * 1024;

struct EngineRig {
    double t = 1000;
    FakeMosaicGpu gpu;
    std::unique_ptr<MosaicEngine> engine;

    // 603 × 600 points at scale 1: four columns of 150 × 225 on a plain wall.
    explicit EngineRig(float width = 603, float height = 600,
                       std::optional<MosaicEngine::Fan> fan = std::nullopt,
                       std::optional<MosaicEngine::CellShape> shape = std::nullopt) {
        engine = MosaicEngine::create(width, height, 1, gpu, shape, fan, [this] { return t; });
        EXPECT_TRUE(engine);
    }

    void frame(double dt = 1.0 / 60) {
        t += dt;
        engine->frame();
    }
    void frames(int n, double dt = 1.0 / 60) {
        for (int i = 0; i < n; ++i)
            frame(dt);
    }

    static MosaicEngine::PostedWall wallOf(std::vector<qint64> counts, QString scope = QStringLiteral("s"),
                                           bool opensAtEnd = false, quint64 firstKey = 1) {
        MosaicEngine::PostedWall wall;
        wall.scope = std::move(scope);
        wall.opensAtEnd = opensAtEnd;
        qint64 first = 0;
        for (qint64 count : counts) {
            wall.chapters.push_back({count, first});
            for (qint64 i = 0; i < count; ++i)
                wall.films.push_back({firstKey + quint64(first + i), false});
            first += count;
        }
        return wall;
    }
    void post(MosaicEngine::PostedWall wall) { engine->postWall(std::move(wall)); }

    // Scrolls by dy as one wheel event that does not end a gesture (no coasting), in one frame.
    void scrollBy(float dy) {
        engine->postScroll(dy, false);
        frame();
    }
    float scrollY() const { return engine->published().scrollY; }

    void arrive(quint64 key, qint64 w, qint64 h, bool soft = false) {
        engine->postArrival({key, MosaicBytes(QByteArray(int(w * h * 4), '\x40')), w, h, w * 4, soft});
    }

    std::vector<quint64> wanted() {
        std::vector<quint64> keys;
        for (const MosaicEvent& e : engine->takeEvents())
            if (e.kind == MosaicEvent::Kind::wantPoster) keys.push_back(e.key);
        return keys;
    }
    std::vector<quint64> hovers() {
        std::vector<quint64> keys;
        for (const MosaicEvent& e : engine->takeEvents())
            if (e.kind == MosaicEvent::Kind::hover) keys.push_back(e.key);
        return keys;
    }
};

} // namespace qm::test
