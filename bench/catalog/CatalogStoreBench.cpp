// The catalog store at scale: 300 collections of 1,000 member ids each, loaded from collections.json and
// saved back whole.
#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include "../BenchMemory.h"
#include "catalog/CatalogStore.h"
#include "core/JsonEncode.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

// Times how long a store takes to build from a collections.json on disk, and how long one change
// to a built store takes until its write has ended. Folder makes the data in a temporary
// directory, so each benchmark has a file of its own. Both benchmarks declare the Folder before
// the store, which is therefore destroyed while its directory still exists. They wait for pending
// writes so that work left by one measurement does not run on into the next.
constexpr int kCollections = 300;
constexpr int kMembers = 1000;

QList<qm::CatalogCollection> makeCollections() {
    QList<qm::CatalogCollection> collections;
    const QDateTime synced = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
    for (int c = 0; c < kCollections; ++c) {
        qm::CatalogCollection collection;
        collection.id = QUuid::createUuid();
        collection.name = QStringLiteral("Catalog %1").arg(c);
        collection.source = qm::CollectionSource::stremioCatalog(
            QStringLiteral("https://addon.example"), QStringLiteral("movie"), QStringLiteral("top%1").arg(c),
            std::nullopt);
        // These steps keep all ids distinct: within a collection they are 13 apart, and the ranges
        // of neighbouring collections overlap without meeting, because their shift of 7919 is no
        // multiple of 13. The largest is 1,000,000 + 299 * 7919 + 999 * 13 = 3,380,768, so each id
        // has seven digits.
        for (int m = 0; m < kMembers; ++m)
            collection.itemImdbIds.append(
                QStringLiteral("tt%1").arg(1'000'000 + c * 7919 + m * 13, 7, 10, QLatin1Char('0')));
        // Pins every third member, from index 0 to 57, so kMembers must be at least 58.
        for (int m = 0; m < 20; ++m)
            collection.pinnedImdbIds.insert(collection.itemImdbIds[m * 3]);
        collection.maxItems = kMembers;
        collection.lastSyncedAt = synced.addSecs(c);
        collection.lastChangedAt = synced.addSecs(c);
        collections.append(std::move(collection));
    }
    return collections;
}

struct Folder {
    QTemporaryDir dir;
    qm::VirtualClock clock;
    Folder() {
        QJsonArray array;
        for (const qm::CatalogCollection& c : makeCollections())
            array.append(c.toJson());
        qm::writeFileAtomically(dir.filePath(QStringLiteral("collections.json")),
                                qm::encodeJsonCompact(array));
    }
};

void BM_CatalogLoad300x1000(benchmark::State& state) {
    Folder folder;
    long extraPeak = 0;
    for (auto _ : state) {
        state.PauseTiming(); // the measuring itself (reading /proc, trimming the heap) is not timed
        qm::bench::resetPeak();
        const long base = qm::bench::currentKiB();
        state.ResumeTiming();
        auto store = std::make_unique<qm::CatalogStore>(folder.dir.path(), folder.clock);
        state.PauseTiming();
        extraPeak = std::max(extraPeak, qm::bench::peakKiB() - base);
        // Only a shortfall is an error, since the store can add system collections to the 300 it
        // loads.
        if (store->collections().size() < kCollections) state.SkipWithError("collections lost");
        store->waitForPendingWrites(); // the load's own repairs and system collections
        store.reset();                 // freeing the store is not part of the load
        state.ResumeTiming();
    }
    state.counters["file_MiB"] =
        double(QFileInfo(folder.dir.filePath(QStringLiteral("collections.json"))).size()) / (1024.0 * 1024.0);
    state.counters["peak_extra_MiB"] = double(extraPeak) / 1024.0;
}
BENCHMARK(BM_CatalogLoad300x1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatalogSave300x1000(benchmark::State& state) {
    Folder folder;
    qm::CatalogStore store(folder.dir.path(), folder.clock);
    store.waitForPendingWrites();
    const QUuid first = store.collections().first().id;
    bool paused = false;
    for (auto _ : state) {
        // Flipping the flag makes each call differ from the one before, so every iteration has a
        // change to save.
        paused = !paused;
        store.setResolvePaused(paused, first); // one change: the whole collections.json written
        store.waitForPendingWrites();
    }
}
BENCHMARK(BM_CatalogSave300x1000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
