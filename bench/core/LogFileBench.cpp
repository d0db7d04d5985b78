// Redaction and append of the program's log file: 100,000 typical lines per run, reported as lines per
// second (items_per_second).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "core/LogFile.h"

namespace {

// Times the same lines in two ways: through a LogFile until they are written, and through the
// redaction call alone, so the gap between the two hints at what the rest of logging costs. Both
// go round one short list of sample lines and count kLines items per iteration.
constexpr int kLines = 100'000;

QStringList typicalLines() {
    // Some lines carry a key or token in a URL and others have no URL at all, so redaction is
    // timed on both kinds. With 8 lines, each is used 12,500 times per iteration.
    return {
        QStringLiteral(
            "[Resolve] GET "
            "https://torrentio.strem.fun/realdebrid=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOP/"
            "stream/movie/tt0111161.json -> 200, 23 streams"),
        QStringLiteral("[Plex] refresh section 3: "
                       "http://127.0.0.1:32400/library/sections/3/"
                       "refresh?path=%2Fmedia&X-Plex-Token=xYz123AbC456dEf789gH"),
        QStringLiteral("[Engine] film engine running, 1834 entries, cache 12.4 GB of 32 GB"),
        QStringLiteral("[Comet] "
                       "https://comet.elfhosted.com/eyJkZWJyaWRTZXJ2aWNlIjoicmVhbGRlYnJpZCJ9/stream/series/"
                       "tt0903747:1:2.json timed out"),
        QStringLiteral("[Catalog] refreshed \"Popular films\" (100 titles, 3 new)"),
        QStringLiteral("[RD] unrestrict https://real-debrid.com/d/ABCDEF1234567 -> 200"),
        QStringLiteral("[Subtitles] fetched en for Breaking Bad S01E02 from OpenSubtitles in 812 ms"),
        QStringLiteral("[Sync] publish pass finished: 12 added, 0 removed, 4 revealed"),
    };
}

void BM_LogFileRedactAndAppend(benchmark::State& state) {
    QTemporaryDir dir;
    const QStringList lines = typicalLines();
    qm::LogFile log(dir.path() + QStringLiteral("/logs"), 1ull << 40); // no rotation inside the run
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i)
            log.log(lines[i % lines.size()]);
        // This wait is inside the timing, so that an iteration includes the writing and not just
        // the calls that hand the lines over.
        log.waitUntilWritten();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LogFileRedactAndAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogRedactionOnly(benchmark::State& state) {
    const QStringList lines = typicalLines();
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i)
            benchmark::DoNotOptimize(qm::LogFile::redact(lines[i % lines.size()]));
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
// Without UseRealTime the rate is taken from CPU time, which suits a direct call on this thread;
// the case above needs wall time because it also waits for writes.
BENCHMARK(BM_LogRedactionOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
