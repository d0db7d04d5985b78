// The engine configuration asks, for every library title, whether staging still holds it back from Plex.
// A large setup: 30 subscribed lists of 200 titles, half of them staging with a third of their titles
// revealed, and 6,000 library titles (films and episodes). Reports titles answered per second.
#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "catalog/CatalogStore.h"
#include "core/LibraryTitle.h"
#include "platform/Clock.h"

namespace {

// Times one question per library title to a store in which every second list is staging. Setup
// writes the lists to collections.json first, because the store loads them when it is built, then
// materialises each list by its id, and last makes the titles to ask about. The benchmark changes
// nothing in the setup itself, so each pass asks the same questions.
struct Setup {
    QTemporaryDir dir;
    qm::VirtualClock clock;
    std::unique_ptr<qm::CatalogStore> store;
    QList<qm::LibraryTitle> titles;

    Setup() {
        QJsonArray collections;
        QList<QUuid> ids;
        for (int c = 0; c < 30; ++c) {
            qm::CatalogCollection collection;
            collection.id = QUuid::createUuid();
            collection.name = QStringLiteral("List %1").arg(c);
            collection.source = qm::CollectionSource::stremioCatalog(
                QStringLiteral("https://addon.example"), QStringLiteral("movie"), QStringLiteral("top"));
            collection.maxItems = 200;
            // Neighbouring lists share 50 ids: list 0 has 0 to 199 and list 1 has 150 to 349. Some
            // titles of a staging list are therefore also in a list that is not staging.
            for (int i = 0; i < 200; ++i)
                collection.itemImdbIds.append(QStringLiteral("tt%1").arg(c * 150 + i));
            collections.append(collection.toJson());
            ids.append(collection.id);
        }
        QFile file(dir.path() + QStringLiteral("/collections.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(collections).toJson());
        file.close();
        store = std::make_unique<qm::CatalogStore>(dir.path(), clock);
        for (int c = 0; c < 30; ++c) {
            if (c % 2 == 0) {
                store->materialiseWithoutStaging(ids[c]);
                continue;
            }
            store->materialise(ids[c], 0, true);
            QSet<QString> revealed;
            // Takes offsets 0, 3 and so on up to 198, which is 67 of the 200; for list 1 the first
            // ids are tt150 and tt153.
            for (int i = 0; i < 200; i += 3)
                revealed.insert(QStringLiteral("tt%1").arg(c * 150 + i));
            store->markRevealed(revealed, ids[c]);
        }
        for (int i = 0; i < 6000; ++i) {
            qm::LibraryTitle title;
            // An episode carries its series id in a field as well, while a film has its id only in
            // the name. The ids run to 5999 but the lists end at 29 * 150 + 199 = 4549, so the
            // last 1,450 titles are in no list.
            if (i % 4 == 0) {
                title.name = QStringLiteral("Show (2020) {imdb-tt%1}/Season 01/Show (2020) - s01e%2.mkv")
                                 .arg(i)
                                 .arg(i % 20 + 1, 2, 10, QLatin1Char('0'));
                title.seriesImdbId = QStringLiteral("tt%1").arg(i);
                title.season = 1;
                title.episode = i % 20 + 1;
            } else {
                title.name = QStringLiteral("Film (2020) {imdb-tt%1}.mkv").arg(i);
            }
            titles.append(title);
        }
        store->waitForPendingWrites();
    }
};

void BM_IsHeldBackByStaging(benchmark::State& state) {
    // Static because the benchmark library may call this function several times while it settles
    // the iteration count, and the setup would be rebuilt each time.
    static Setup setup;
    qsizetype held = 0;
    for (auto _ : state) {
        held = 0;
        for (const auto& title : setup.titles)
            held += setup.store->isHeldBackByStaging(title) ? 1 : 0;
        benchmark::DoNotOptimize(held);
    }
    state.counters["held"] = double(held);
    state.SetItemsProcessed(state.iterations() * setup.titles.size());
}
BENCHMARK(BM_IsHeldBackByStaging)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
