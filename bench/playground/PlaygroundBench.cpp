// The browse walls' two speed targets: a 50,000-title corpus opens and seeds a wall within 20 ms, and a
// keystroke in the search field assembles, filters and sorts a wall of 50,000 titles within 5 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <random>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "playground/Corpus.h"
#include "playground/PlaygroundLanes.h"
#include "playground/PlaygroundStore.h"

namespace {

using namespace qm;
using namespace Qt::StringLiterals;

constexpr int kTitles = 50000;

const QStringList& words() {
    static const QStringList w{u"the"_s,   u"last"_s,  u"night"_s, u"river"_s, u"house"_s,  u"of"_s,    u"glass"_s,
                               u"winter"_s, u"dark"_s, u"city"_s,  u"heart"_s, u"Amélie"_s, u"storm"_s, u"road"_s,
                               u"little"_s, u"king"_s, u"blue"_s,  u"garden"_s, u"secret"_s, u"war"_s,  u"lost"_s};
    return w;
}

std::vector<CorpusTitle> titles() {
    std::mt19937 random(7);
    std::vector<CorpusTitle> out;
    out.reserve(kTitles);
    for (int i = 0; i < kTitles; ++i) {
        CorpusTitle t;
        t.tt = quint32(100000 + i * 37);
        QStringList name;
        const int n = 1 + int(random() % 4);
        for (int k = 0; k < n; ++k)
            name << words()[qsizetype(random() % words().size())];
        name[0][0] = name[0][0].toUpper();
        t.name = name.join(u' ') + u' ' + QString::number(i);
        const int year = 1920 + int(random() % 107);
        t.stamp = quint32(year * 10000 + int(1 + random() % 12) * 100 + int(1 + random() % 28));
        for (int g = 0; g < 3; ++g)
            t.genres << playground::genreTable()[qsizetype(random() % 19)];
        t.rating = (random() % 90) / 10.0 + 1;
        t.runtime = 60 + qint64(random() % 150);
        t.pop = quint8(random() % 256);
        out.push_back(std::move(t));
    }
    return out;
}

struct CorpusFile {
    QTemporaryDir dir;
    QString path = dir.filePath(u"corpus-movie.qmc"_s);
    CorpusFile() { writeFileAtomically(path, *corpus::write(playground::genreTable(), titles())); }
};

PlaygroundStore::Setup setupIn(const QTemporaryDir& dir, Clock& clock) {
    PlaygroundStore::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = dir.path();
    return setup;
}

// Open the corpus, make its titles and put them on a store's wall, as the start does.
void BM_CorpusOpenAndSeed(benchmark::State& state) {
    static CorpusFile file;
    VirtualClock clock;
    for (auto _ : state) {
        auto store = std::make_unique<PlaygroundStore>(u"movie"_s, setupIn(file.dir, clock));
        auto films = PlaygroundStore::seedFromCorpus(u"movie"_s, file.path, u"https://posters.example"_s, clock);
        store->setFilms(std::move(*films));
        store->rebuildFilmIndex();
        store->bumpFilmsVersion();
        benchmark::DoNotOptimize(store->films().size());
        state.PauseTiming(); // letting the wall go is not part of the start
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CorpusOpenAndSeed)->Unit(benchmark::kMillisecond);

struct Wall {
    CorpusFile file;
    VirtualClock clock{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    PlaygroundStore store{u"movie"_s, setupIn(file.dir, clock)};
    Wall() {
        store.setFilms(*PlaygroundStore::seedFromCorpus(u"movie"_s, file.path, u"https://p.example"_s, clock));
        store.rebuildFilmIndex();
        store.bumpFilmsVersion();
        store.wallFilms({});
    }
};

// A keystroke: the search text changes and the wall is built again (filter, search, order).
void BM_WallOnKeystroke(benchmark::State& state) {
    static Wall wall;
    const QStringList texts{u"t"_s, u"th"_s, u"the"_s, u"the "_s, u"the l"_s, u"the la"_s, u"night"_s, u"amé"_s};
    qsizetype k = 0;
    size_t shown = 0;
    for (auto _ : state) {
        wall.store.applySearch(texts[k++ % texts.size()]);
        shown = wall.store.wallFilms({}).size();
        benchmark::DoNotOptimize(shown);
    }
    wall.store.applySearch(QString());
    state.counters["shown"] = double(shown);
}
BENCHMARK(BM_WallOnKeystroke)->Unit(benchmark::kMillisecond);

// The whole wall of 50,000 titles built after the titles changed (the order sorted afresh), no search.
void BM_WallAfterTitlesChanged(benchmark::State& state) {
    static Wall wall;
    for (auto _ : state) {
        wall.store.setFilms(std::vector<PlaygroundFilm>(wall.store.films()));
        wall.store.bumpFilmsVersion();
        benchmark::DoNotOptimize(wall.store.wallFilms({}).size());
    }
}
BENCHMARK(BM_WallAfterTitlesChanged)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
