// The library store at scale: loading and saving a library.json of 20,000 titles (time and peak
// memory), and 10,000 upserts with the three lookup tables kept.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include "../BenchMemory.h"
#include "core/LibraryStore.h"
#include "release/ReleaseNameReader.h"
#include "platform/Files.h"
#include "platform/JsonReader.h"

namespace {

// A library like a real one: films and episodes of a few hundred shows, with release names and links.
QList<qm::LibraryTitle> makeTitles(int count) {
    QList<qm::LibraryTitle> titles;
    titles.reserve(count);
    const QDateTime resolved = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < count; ++i) {
        qm::LibraryTitle t;
        t.source = QStringLiteral("stremio");
        t.size = 2'000'000'000 + i;
        t.sizeVerified = true;
        t.resolvedAt = resolved.addSecs(i);
        t.url =
            QStringLiteral("https://%1.download.real-debrid.com/d/ABCDEFGHIJ%2/file.mkv").arg(i % 90).arg(i);
        t.rdLink = QStringLiteral("https://real-debrid.com/d/LINK%1").arg(i);
        t.resolveURL =
            QStringLiteral("https://addon.example/resolve/realdebrid/{realdebrid-key}/%1/0").arg(i);
        if (i % 3 == 0) {
            t.name = QStringLiteral("Film %1 (2001) {imdb-tt%2}.mkv").arg(i).arg(1'000'000 + i);
            if (i % 2 == 0) {
                // A 4K film with its 1080p companion: loading reads the release name to keep it.
                t.rdFilename = QStringLiteral("Film.%1.2001.2160p.UHD.BluRay.x265-GRP.mkv").arg(i);
                t.altVersion = qm::AltStreamVersion{
                    QStringLiteral("Film %1 (2001) {imdb-tt%2} - 1080p.mkv").arg(i).arg(1'000'000 + i),
                    QStringLiteral("https://addon.example/resolve/realdebrid/{realdebrid-key}/%1/1").arg(i),
                    qm::AltStreamVersion::kEstimatedSize};
            } else {
                t.rdFilename = QStringLiteral("Film.%1.2001.1080p.BluRay.x264-GRP.mkv").arg(i);
            }
        } else {
            const int show = i % 400, season = 1 + (i / 400) % 5, episode = 1 + i / 2000;
            const QString folder =
                QStringLiteral("Show %1 (2010) {imdb-tt%2}").arg(show).arg(2'000'000 + show);
            t.name = QStringLiteral("%1/Season %2/Show %3 (2010) - s%2e%4.mkv")
                         .arg(folder, QStringLiteral("%1").arg(season, 2, 10, QLatin1Char('0')))
                         .arg(show)
                         .arg(episode, 2, 10, QLatin1Char('0'));
            t.seriesImdbId = QStringLiteral("tt%1").arg(2'000'000 + show);
            t.season = season;
            t.episode = episode;
            t.rdFilename =
                QStringLiteral("Show.%1.S%2E%3.1080p.WEB.x264-GRP.mkv").arg(show).arg(season).arg(episode);
        }
        titles.append(std::move(t));
    }
    return titles;
}

using qm::bench::currentKiB;
using qm::bench::peakKiB;
using qm::bench::resetPeak;

constexpr int kLibrarySize = 20'000;

void BM_LibraryLoad20k(benchmark::State& state) {
    qm::installReleaseNameReader();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("library.json"));
    qm::writeFileAtomically(path, qm::LibraryTitle::encodeList(makeTitles(kLibrarySize)));
    long extraPeak = 0, held = 0;
    for (auto _ : state) {
        state.PauseTiming(); // the measuring itself (reading /proc, trimming the heap) is not timed
        resetPeak();
        const long base = currentKiB();
        state.ResumeTiming();
        auto store = std::make_unique<qm::LibraryStore>(path);
        benchmark::DoNotOptimize(store->titles().size());
        extraPeak = std::max(extraPeak, peakKiB() - base);
        // The load ends here: freeing the store afterwards is not part of it.
        state.PauseTiming();
        if (store->titles().size() != kLibrarySize) state.SkipWithError("unexpected title count");
        malloc_trim(0);
        held = std::max(held, currentKiB() - base); // what the loaded store keeps: titles and tables
        store.reset();
        state.ResumeTiming();
    }
    state.counters["peak_extra_MiB"] = double(extraPeak) / 1024.0;
    state.counters["store_MiB"] = double(held) / 1024.0;
    state.counters["file_MiB"] = double(QFileInfo(path).size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LibraryLoad20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoding part of the load: the file's text to the list of titles.
void BM_LibraryDecodeOnly20k(benchmark::State& state) {
    QByteArray bytes = qm::LibraryTitle::encodeList(makeTitles(kLibrarySize));
    bytes.reserve(bytes.size() + qm::json::kReadPadding); // read in place, as a file read is
    for (auto _ : state) {
        auto titles = std::make_unique<QList<qm::LibraryTitle>>(qm::LibraryTitle::decodeList(bytes));
        state.PauseTiming();
        titles.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LibraryDecodeOnly20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibrarySave20k(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("library.json"));
    qm::writeFileAtomically(path, qm::LibraryTitle::encodeList(makeTitles(kLibrarySize)));
    qm::LibraryStore store(path);
    long extraPeak = 0;
    for (auto _ : state) {
        resetPeak();
        const long base = currentKiB();
        store.remove(QStringLiteral("not stored")); // one change: tables rebuilt, whole file written
        store.waitForPendingWrites();
        extraPeak = std::max(extraPeak, peakKiB() - base);
    }
    state.counters["peak_extra_MiB"] = double(extraPeak) / 1024.0;
}
BENCHMARK(BM_LibrarySave20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 titles no list holds any more, pruned at once from a library of 30,000 (a launch after a big list
// went): the main thread's part, one pass and the tables rebuilt; the one write that follows is the
// writer's, waited for outside the timing.
void BM_RemoveBatch20kOf30k(benchmark::State& state) {
    qm::installReleaseNameReader();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("library.json"));
    const QList<qm::LibraryTitle> titles = makeTitles(30'000);
    qm::writeFileAtomically(path, qm::LibraryTitle::encodeList(titles));
    QSet<QString> pruned;
    for (qsizetype i = 0; i < titles.size(); ++i)
        if (i % 3 != 1) pruned.insert(titles[i].name);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<qm::LibraryStore>(path);
        state.ResumeTiming();
        store->remove(pruned);
        state.PauseTiming();
        if (store->titles().size() != 10'000) state.SkipWithError("unexpected title count");
        store->waitForPendingWrites();
        state.counters["writes"] = store->writesCompleted();
        store.reset();
        qm::writeFileAtomically(path, qm::LibraryTitle::encodeList(titles));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveBatch20kOf30k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upserts10k(benchmark::State& state) {
    qm::installReleaseNameReader();
    const QList<qm::LibraryTitle> titles = makeTitles(10'000);
    for (auto _ : state) {
        QTemporaryDir dir;
        qm::LibraryStore store(dir.filePath(QStringLiteral("library.json")));
        for (const auto& t : titles)
            store.upsert(t);
        store.waitForPendingWrites();
        state.counters["writes"] = store.writesCompleted();
    }
    state.SetItemsProcessed(state.iterations() * titles.size());
}
BENCHMARK(BM_Upserts10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
