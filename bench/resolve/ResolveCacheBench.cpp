// The resolve cache at its bound: 2,000 titles of 100 addon rows each, written out and read back.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../BenchMemory.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "resolve/ResolveCache.h"

namespace {

constexpr int kTitles = 2000;
constexpr int kRows = 100;

std::vector<qm::CachedStream> rowsFor(int title) {
    std::vector<qm::CachedStream> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        qm::CachedStream s;
        const QString release =
            QStringLiteral("Some.Film.%1.2019.1080p.WEB-DL.DDP5.1.H.264-GROUP%2").arg(title).arg(i);
        s.name = QStringLiteral("[RD+] Torrentio\n1080p HDR");
        s.title = release + QStringLiteral("\n👤 %1 💾 %2 GB ⚙️ ThePirateBay").arg(i).arg(1 + i % 40);
        s.url = QStringLiteral("https://torrentio.strem.fun/resolve/realdebrid/"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOP/"
                               "0123456789abcdef0123456789abcdef%1/null/0/")
                    .arg(i, 8, 10, QLatin1Char('0')) +
                release + QStringLiteral(".mkv");
        s.filename = release + QStringLiteral(".mkv");
        s.bytes = 1'000'000'000LL + qint64(i) * 37'000'000LL;
        s.provider = QStringLiteral("torrentio");
        rows.push_back(std::move(s));
    }
    return rows;
}

struct Filled {
    QTemporaryDir dir;
    qm::VirtualClock clock;
    QString path = dir.filePath(QStringLiteral("resolve-cache.json"));
    qm::ResolveCache cache{path, &clock};
    Filled() {
        for (int t = 0; t < kTitles; ++t)
            cache.store(rowsFor(t), QStringLiteral("movie/tt%1").arg(t, 7, 10, QLatin1Char('0')));
    }
};

// peak_extra_MiB: the high-water mark of the step over what the process held before it; table_MiB: what
// the 2,000 entries themselves take in memory.
void BM_ResolveCacheSave(benchmark::State& state) {
    qm::bench::resetPeak();
    const long empty = qm::bench::currentKiB();
    Filled filled;
    state.counters["table_MiB"] = double(qm::bench::currentKiB() - empty) / 1024.0;
    long extraPeak = 0;
    for (auto _ : state) {
        state.PauseTiming(); // the measuring itself (reading /proc, trimming the heap) is not timed
        qm::bench::resetPeak();
        const long base = qm::bench::currentKiB();
        state.ResumeTiming();
        filled.cache.flush();
        filled.cache.waitForPendingWrites();
        state.PauseTiming();
        extraPeak = std::max(extraPeak, qm::bench::peakKiB() - base);
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(QFileInfo(filled.path).size());
    state.counters["peak_extra_MiB"] = double(extraPeak) / 1024.0;
}
BENCHMARK(BM_ResolveCacheSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResolveCacheReload(benchmark::State& state) {
    Filled filled;
    filled.cache.flush();
    filled.cache.waitForPendingWrites();
    long extraPeak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qm::bench::resetPeak();
        const long base = qm::bench::currentKiB();
        state.ResumeTiming();
        auto reloaded = std::make_unique<qm::ResolveCache>(filled.path, &filled.clock);
        benchmark::DoNotOptimize(reloaded->size()); // the one-time load
        // The load ends here: freeing the table afterwards is not part of it.
        state.PauseTiming();
        if (reloaded->size() != kTitles) state.SkipWithError("reload lost titles");
        extraPeak = std::max(extraPeak, qm::bench::peakKiB() - base);
        reloaded.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(QFileInfo(filled.path).size());
    state.counters["peak_extra_MiB"] = double(extraPeak) / 1024.0;
}
BENCHMARK(BM_ResolveCacheReload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The disk's part of a save: the same bytes written atomically (temporary file, flush, rename, folder
// flush) with nothing to encode. What a save cannot go below on this disk.
void BM_ResolveCacheDiskOnly(benchmark::State& state) {
    Filled filled;
    filled.cache.flush();
    filled.cache.waitForPendingWrites();
    const qm::FileRead file = qm::readWholeFile(filled.path, qm::kLargeStoreFileLimit);
    for (auto _ : state)
        qm::writeFileAtomically(filled.path, file.bytes);
    state.counters["bytes"] = double(file.bytes.size());
}
BENCHMARK(BM_ResolveCacheDiskOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of the figures above without the disk: encoding the table, and decoding the file's text.
void BM_ResolveCacheEncodeOnly(benchmark::State& state) {
    Filled filled;
    QHash<QString, qm::ResolveCache::Entry> entries;
    filled.cache.flush();
    filled.cache.waitForPendingWrites();
    QFile file(filled.path);
    if (!file.open(QIODevice::ReadOnly)) state.SkipWithError("no cache file");
    entries = qm::ResolveCache::decode(file.readAll());
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::ResolveCache::encodeContent(entries).size());
}
BENCHMARK(BM_ResolveCacheEncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResolveCacheDecodeOnly(benchmark::State& state) {
    Filled filled;
    filled.cache.flush();
    filled.cache.waitForPendingWrites();
    QFile file(filled.path);
    if (!file.open(QIODevice::ReadOnly)) state.SkipWithError("no cache file");
    const QByteArray bytes = file.readAll();
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::ResolveCache::decode(bytes).size());
}
BENCHMARK(BM_ResolveCacheDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
