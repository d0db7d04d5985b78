// A poster wall of 12,000 films (12 chapters of 1,000) in a 1280 × 800 view at scale 2, on the recording
// GPU of the tests, with the frames' media clock at 60 per second. Each figure is the CPU time of the
// engine's frame (its renderer's encoding included), measured per frame on the thread's CPU clock.
//   ScrollFullSpeed: the wall scrolled at 2.5 screens a second, turning at either end; p50, p99 and the
//     worst frame in microseconds (target: p99 ≤ 1000).
//   UnchangedFrame: a wall at rest; `presents` counts the frames drawn (target: none) and the time is
//     what a frame that draws nothing costs.
//   TextureBudget: the wall scrolled slowly enough to ask for posters, every request answered with a
//     sharp 284 × 426 poster; the resident and pooled texture bytes at the end of every frame (target:
//     resident never above the 160 MiB budget).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "BenchWall.h"
#include "walls/FakeMosaicGpu.h"
#include "walls/MosaicEngine.h"

namespace {

using qm::MosaicEngine;

double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct Wall {
    double t = 0;
    qm::test::FakeMosaicGpu gpu;
    std::unique_ptr<MosaicEngine> engine;
    float direction = 1;

    Wall() {
        engine = MosaicEngine::create(1280, 800, 2, gpu, std::nullopt, std::nullopt, [this] { return t; });
        engine->postWall(qm::bench::benchWall());
        frame();
    }
    void frame() {
        t += 1.0 / 60;
        engine->frame();
    }
    // One wheel entry of `perFrame` points, turning round at either end of the wall.
    void scroll(float perFrame) {
        const float y = engine->published().scrollY;
        const float end = engine->wall().contentHeight - 800;
        if (y >= end - perFrame) direction = -1;
        if (y <= perFrame) direction = 1;
        engine->postScroll(direction * perFrame, false);
    }
};

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["worst_us"] = micros.back();
}

void ScrollFullSpeed(benchmark::State& state) {
    Wall wall;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        wall.scroll(800 * 2.5f / 60);
        const double before = threadCpuMicros();
        wall.frame();
        micros.push_back(threadCpuMicros() - before);
    }
    reportPercentiles(state, micros);
    state.counters["presents"] = wall.gpu.presents;
    state.counters["visible"] = wall.engine->stats().visible;
}
BENCHMARK(ScrollFullSpeed)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void UnchangedFrame(benchmark::State& state) {
    Wall wall;
    for (int i = 0; i < 10; ++i)
        wall.frame();
    const int presentsBefore = wall.gpu.presents;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const double before = threadCpuMicros();
        wall.frame();
        micros.push_back(threadCpuMicros() - before);
    }
    reportPercentiles(state, micros);
    state.counters["presents"] = wall.gpu.presents - presentsBefore;
}
BENCHMARK(UnchangedFrame)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void TextureBudget(benchmark::State& state) {
    Wall wall;
    const qm::MosaicBytes poster(QByteArray(284 * 426 * 4, '\x40'));
    qint64 mostResident = 0, mostWithPool = 0;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        wall.scroll(800 * 1.5f / 60); // under two screens a second: posters are asked for
        for (const qm::MosaicEvent& e : wall.engine->takeEvents())
            if (e.kind == qm::MosaicEvent::Kind::wantPoster)
                wall.engine->postArrival({e.key, poster, 284, 426, 284 * 4, false});
        const double before = threadCpuMicros();
        wall.frame();
        micros.push_back(threadCpuMicros() - before);
        const qm::MosaicRenderer& r = wall.engine->renderer();
        mostResident = std::max(mostResident, r.residentBytes());
        mostWithPool = std::max(mostWithPool, r.residentBytes() + r.pooledBytes());
    }
    if (mostResident > MosaicEngine::kTextureBudget)
        state.SkipWithError("resident textures passed the budget");
    reportPercentiles(state, micros);
    state.counters["resident_MiB"] = double(mostResident) / (1 << 20);
    state.counters["with_pool_MiB"] = double(mostWithPool) / (1 << 20);
    state.counters["textures"] = double(wall.engine->renderer().textureCount());
}
BENCHMARK(TextureBudget)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
