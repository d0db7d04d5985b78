// The poster wall on the real GL view: a MosaicGPUView of 1280 × 800 on the X server named by DISPLAY
// (run it under xvfb-run; Mesa's software GL there), 12,000 films in 12 chapters, frames paced at 60 a
// second on the main thread as the screen's clock paces them. Each frame is the engine's frame (its
// uploads and encoding, what the view's tick runs) and then the paint and the window's composition it
// asks for; both are timed on the wall clock, since the main thread waits for the GL driver.
//   Scroll: 2.5 screens a second, no poster ever arrives (placeholders only): the frame without uploads.
//   ScrollPostersArrive: 1.5 screens a second, every poster asked for arrives baked at the cell's size.
//   Springs: a wall at rest with its posters, the pointer crossing a cell every 6 frames (hover springs).
// Counters: frame_* (main thread on the wall clock: engine frame, paint and composition, waits for the
// driver's threads included), frame_cpu_* (the main thread's own CPU time in the same stretch),
// engine_* (the engine frame alone), in microseconds at p50, p99 and the worst frame; `uploaded` counts
// the posters that arrived, `swaps` the frames the window showed.
// Goal: engine_p99 ≤ 1000 while posters arrive, frame_max ≤ 8000.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <time.h>
#include <vector>

#include "BenchWall.h"
#include "walls/ManualFrameClock.h"
#include "walls/MosaicGPUView.h"

namespace {

using qm::MosaicEngine;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct FrameTimes {
    double engine = 0, whole = 0, cpu = 0;
};

struct GlWall {
    qm::ManualFrameClock* clock = nullptr;
    std::unique_ptr<qm::MosaicGPUView> view;
    int swaps = 0;
    float direction = 1;
    qint64 uploaded = 0;

    GlWall() {
        qm::MosaicGPUView::Options options;
        options.frameClock = [this](QWidget*) {
            auto made = std::make_unique<qm::ManualFrameClock>();
            clock = made.get();
            return made;
        };
        view = std::make_unique<qm::MosaicGPUView>(nullptr, options);
        QObject::connect(view.get(), &QOpenGLWidget::frameSwapped, view.get(), [this] { ++swaps; });
        view->resize(1280, 800);
        view->show();
        const auto until = Clock::now() + std::chrono::seconds(10);
        while ((!view->engine() || !clock) && Clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!view->engine()) return;
        engine().postWall(qm::bench::benchWall());
        frame();
    }
    bool ready() const { return view->engine() && clock; }
    MosaicEngine& engine() { return *view->engine(); }

    // One frame: the engine's tick, then the paint it asked for, in microseconds.
    FrameTimes frame() {
        const double cpu0 = threadCpuMicros();
        const auto t0 = Clock::now();
        clock->tick();
        const auto t1 = Clock::now();
        // A frame that presented asks for a paint: the window composes it before the next tick.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const auto t2 = Clock::now();
        return {micros(t1 - t0), micros(t2 - t0), threadCpuMicros() - cpu0};
    }
    void scroll(float perFrame) {
        const float y = engine().published().scrollY;
        const float end = engine().wall().contentHeight - 800;
        if (y >= end - perFrame) direction = -1;
        if (y <= perFrame) direction = 1;
        engine().postScroll(direction * perFrame, false);
    }
    // Answers every poster the engine asked for, as the bake queue does, with a poster of the cell's
    // pixel size.
    void answerPosters() {
        const MosaicEngine::Published p = engine().published();
        const qint64 w = std::max<qint64>(qint64(p.cellWidth * view->backingScale()), 1);
        const qint64 h = std::max<qint64>(qint64(p.cellHeight * view->backingScale()), 1);
        if (poster.width() != w || poster.height() != h) {
            QImage image(int(w), int(h), QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(90, 120, 150));
            poster = image;
        }
        for (const qm::MosaicEvent& e : engine().takeEvents()) {
            if (e.kind != qm::MosaicEvent::Kind::wantPoster) continue;
            engine().postArrival({e.key, qm::MosaicBytes(poster), w, h, poster.bytesPerLine(), false});
            ++uploaded;
        }
    }
    QImage poster;
};

void report(benchmark::State& state, std::vector<double>& engineUs, std::vector<double>& frameUs,
            std::vector<double>& cpuUs) {
    const auto put = [&](const char* name, std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        const auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
        state.counters[std::string(name) + "_p50"] = at(0.50);
        state.counters[std::string(name) + "_p99"] = at(0.99);
        state.counters[std::string(name) + "_max"] = v.back();
    };
    put("engine", engineUs);
    put("frame", frameUs);
    put("frame_cpu", cpuUs);
}

// Runs the state's frames at 60 a second; `before` sets up each frame's input.
template <typename Before>
void paced(benchmark::State& state, GlWall& wall, Before before) {
    std::vector<double> engineUs, frameUs, cpuUs;
    engineUs.reserve(4096);
    frameUs.reserve(4096);
    cpuUs.reserve(4096);
    auto next = Clock::now();
    for (auto _ : state) {
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
        before();
        const FrameTimes times = wall.frame();
        engineUs.push_back(times.engine);
        frameUs.push_back(times.whole);
        cpuUs.push_back(times.cpu);
    }
    report(state, engineUs, frameUs, cpuUs);
    state.counters["uploaded"] = double(wall.uploaded);
    state.counters["swaps"] = double(wall.swaps);
}

void Scroll(benchmark::State& state) {
    GlWall wall;
    if (!wall.ready()) return state.SkipWithError("no GL view");
    paced(state, wall, [&] {
        wall.scroll(800 * 2.5f / 60);
        wall.engine().takeEvents();
    });
}
BENCHMARK(Scroll)->Iterations(360)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ScrollPostersArrive(benchmark::State& state) {
    GlWall wall;
    if (!wall.ready()) return state.SkipWithError("no GL view");
    paced(state, wall, [&] {
        wall.scroll(800 * 1.5f / 60);
        wall.answerPosters();
    });
}
BENCHMARK(ScrollPostersArrive)->Iterations(600)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Springs(benchmark::State& state) {
    GlWall wall;
    if (!wall.ready()) return state.SkipWithError("no GL view");
    // The posters in view first, out of the measure.
    for (int i = 0; i < 120; ++i) {
        wall.answerPosters();
        wall.frame();
    }
    const MosaicEngine::Published p = wall.engine().published();
    int n = 0;
    paced(state, wall, [&] {
        // The pointer steps from cell to cell along the second row, back and forth.
        const int cell = (n / 6) % std::max<int>(int(p.columns), 1);
        ++n;
        wall.engine().postPointer(
            qm::MosaicPoint{(float(cell) + 0.5f) * p.cellWidth, p.cellHeight * 1.5f - p.scrollY});
        wall.answerPosters();
    });
}
BENCHMARK(Springs)->Iterations(360)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "walls_gl_bench needs an X display: run it under xvfb-run -a\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (!qm::MosaicGPUView::openGLAvailable()) {
        std::fprintf(stderr, "walls_gl_bench needs an OpenGL 3.3 core context\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
