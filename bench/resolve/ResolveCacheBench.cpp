// The resolve cache at its bound: 2,000 titles of 100 addon rows each, written out and read back.
#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include "platform/Clock.h"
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

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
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

void BM_ResolveCacheSave(benchmark::State& state) {
    Filled filled;
    state.counters["filled_MiB"] = double(peakKiB()) / 1024.0; // the table in memory, before any write
    for (auto _ : state) {
        filled.cache.flush();
        filled.cache.waitForPendingWrites();
    }
    state.counters["bytes"] = double(QFileInfo(filled.path).size());
    state.counters["peak_MiB"] = double(peakKiB()) / 1024.0;
}
BENCHMARK(BM_ResolveCacheSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResolveCacheReload(benchmark::State& state) {
    Filled filled;
    filled.cache.flush();
    filled.cache.waitForPendingWrites();
    for (auto _ : state) {
        qm::ResolveCache reloaded(filled.path, &filled.clock);
        benchmark::DoNotOptimize(reloaded.size()); // the one-time load
        if (reloaded.size() != kTitles) state.SkipWithError("reload lost titles");
    }
    state.counters["bytes"] = double(QFileInfo(filled.path).size());
    state.counters["peak_MiB"] = double(peakKiB()) / 1024.0;
}
BENCHMARK(BM_ResolveCacheReload)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
