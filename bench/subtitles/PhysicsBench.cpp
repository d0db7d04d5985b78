// One timing-physics measurement of a 120 s window against a two-hour subtitle file, at the widest
// search (a window 6000 s in: 300 s either side, 13 scales and the refinement), on one thread; and the
// same measurement written with numpy (physics_numpy.py, run by python3 here), with np.correlate over
// every offset and with numpy's FFT.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>

#include "Dialogue.h"
#include "subtitles/judge/Physics.h"

namespace {

struct Pair {
    QList<qm::EngineCue> cues;
    qm::EngineWindow window;
};

const Pair& windowPair() {
    static const Pair pair = [] {
        const auto film = qm::test::makeDialogue(7, 7200);
        return Pair{qm::test::cuesFor(film, [](double s) { return (s + 7.3) * 1000; }),
                    qm::test::windowOf(film, 6000, 120)};
    }();
    return pair;
}

void BM_PhysicsMeasure(benchmark::State& state) {
    const Pair& pair = windowPair();
    qm::PhysicsMeasurement m;
    for (auto _ : state) {
        m = qm::Phys::measure(pair.cues, pair.window);
        benchmark::DoNotOptimize(m);
    }
    state.counters["lagS"] = m.lagS;
    state.counters["r"] = m.r.value_or(0);
    state.counters["anchorCueMs"] = double(m.anchorCueMs);
}
BENCHMARK(BM_PhysicsMeasure)->Unit(benchmark::kMillisecond);

// The window pair as the numpy side reads it: the spoken cues' spans (the cues every mask is drawn
// from) and the window.
QByteArray pairJson(const Pair& pair) {
    QJsonArray cues;
    for (const auto& cue : pair.cues)
        if (qm::Phys::isSpoken(cue.text)) cues.append(QJsonArray{double(cue.startMs), double(cue.endMs)});
    QJsonArray segments;
    for (const auto& s : pair.window.segments)
        segments.append(QJsonArray{s.startS, s.endS});
    QJsonObject window = qm::toJson(pair.window);
    window.insert(QStringLiteral("segments"), segments);
    return QJsonDocument(QJsonObject{{QStringLiteral("cues"), cues}, {QStringLiteral("window"), window}})
        .toJson();
}

// The system's python3, where Debian's python3-numpy is installed, ahead of any other on the PATH.
QString debianPython() {
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

void BM_PhysicsMeasureNumpy(benchmark::State& state, const char* method) {
    QTemporaryFile input;
    if (!input.open()) {
        state.SkipWithError("no temporary file");
        return;
    }
    input.write(pairJson(windowPair()));
    input.flush();
    for (auto _ : state) {
        QProcess python;
        python.start(debianPython(), {QStringLiteral(QM_PHYSICS_NUMPY), input.fileName(),
                                      QStringLiteral("20"), QString::fromLatin1(method)});
        if (!python.waitForFinished(600'000) || python.exitCode() != 0) {
            state.SkipWithError(
                ("python3 with numpy failed: " + python.readAllStandardError().toStdString()).c_str());
            return;
        }
        const QJsonObject out = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        state.SetIterationTime(out.value(QStringLiteral("ms")).toDouble() / 1000);
        state.counters["lagS"] = out.value(QStringLiteral("lagS")).toDouble();
        state.counters["r"] = out.value(QStringLiteral("r")).toDouble();
        state.counters["anchorCueMs"] = out.value(QStringLiteral("anchorCueMs")).toDouble();
    }
}
BENCHMARK_CAPTURE(BM_PhysicsMeasureNumpy, correlate, "correlate")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PhysicsMeasureNumpy, fft, "fft")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
