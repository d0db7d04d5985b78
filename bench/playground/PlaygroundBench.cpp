// The browse walls' speed targets: a 50,000-title corpus opens and seeds a wall within 20 ms; a keystroke
// in the search field assembles, filters and sorts a wall of 50,000 titles within 5 ms, the first one on a
// freshly started wall included (BM_FirstKeystroke); and a start from the wall's snapshot of 50,000
// titles has its wall built soon enough to be shown within 50 ms of the window (BM_SnapshotToWall).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include <sys/resource.h>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "playground/Corpus.h"
#include "playground/PlaygroundLanes.h"
#include "playground/PlaygroundStore.h"
#include "playground/WallSnapshot.h"

namespace {

using namespace qm;
using namespace Qt::StringLiterals;

constexpr int kTitles = 50000;
// Makes the program the child of BM_CorpusOpenAndSeed: `--open-and-seed-once <corpus file>`.
constexpr char kOpenAndSeedOnce[] = "--open-and-seed-once";
// Makes the program the child of BM_SnapshotToWall: `--snapshot-to-wall-once <data folder>`.
constexpr char kSnapshotToWallOnce[] = "--snapshot-to-wall-once";

const QStringList& words() {
    static const QStringList w{u"the"_s,    u"last"_s,   u"night"_s,  u"river"_s, u"house"_s, u"of"_s,
                               u"glass"_s,  u"winter"_s, u"dark"_s,   u"city"_s,  u"heart"_s, u"Amélie"_s,
                               u"storm"_s,  u"road"_s,   u"little"_s, u"king"_s,  u"blue"_s,  u"garden"_s,
                               u"secret"_s, u"war"_s,    u"lost"_s};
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

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

PlaygroundStore::Setup setupIn(const QString& folder, Clock& clock) {
    PlaygroundStore::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = folder;
    return setup;
}

// The child's part of BM_CorpusOpenAndSeed, in a process of its own: what the start does once it found no
// snapshot. The store is made before (with the window), and the snapshot was looked for on the same pool
// of workers; then the corpus is opened and its titles made on a worker and put on the store's wall, which
// is timed. Prints the nanoseconds and the page faults that took.
int openAndSeedOnce(const QString& path) {
    VirtualClock clock;
    PlaygroundStore store(u"movie"_s, setupIn(QFileInfo(path).path(), clock));
    const QString snapshotPath = store.snapshotPath();
    const QString jsonPath = store.jsonSnapshotPath();
    if (QtConcurrent::run([&] { return wallSnapshot::load(snapshotPath, jsonPath, clock); })
            .result()
            .snapshot)
        return 1;

    const long faultsBefore = minorFaults();
    const auto before = std::chrono::steady_clock::now();
    // The titles come back from the worker moved, as the start takes them.
    const auto films =
        QtConcurrent::run([&] {
            return std::make_shared<std::optional<std::vector<PlaygroundFilm>>>(
                PlaygroundStore::seedFromCorpus(u"movie"_s, path, u"https://posters.example"_s, clock));
        }).result();
    if (!*films) return 1;
    store.setFilms(std::move(**films));
    store.rebuildFilmIndex();
    store.bumpFilmsVersion();
    benchmark::DoNotOptimize(store.films().size());
    const auto took = std::chrono::steady_clock::now() - before;
    std::printf("%lld %ld\n", static_cast<long long>(std::chrono::nanoseconds(took).count()),
                minorFaults() - faultsBefore);
    return 0;
}

// The goal is for the start of the program: a fresh process, whose heap has yet to grow, so every page the
// seed writes is a page fault the first time, and on a busy virtual machine those faults, not the work,
// are most of the cost (there the first write to a fresh page can take tens of microseconds). A second
// iteration in one process would find the first one's freed pages in the heap and hide them (handing them
// back with malloc_trim does not undo the allocator's grown thresholds either), so each iteration runs the
// open and seed once in a new process of this program and takes the time that process measured around it;
// "faults" counts its page faults. (The file stays in the page cache, as it would after the program's
// first start.)
void BM_CorpusOpenAndSeed(benchmark::State& state) {
    static CorpusFile file;
    long faults = 0;
    for (auto _ : state) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kOpenAndSeedOnce), file.path});
        if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            state.SkipWithError("the child that opens and seeds the corpus failed");
            break;
        }
        const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
        if (words.size() != 2) {
            state.SkipWithError("the child that opens and seeds the corpus said nothing readable");
            break;
        }
        state.SetIterationTime(double(words[0].toLongLong()) / 1e9);
        faults += words[1].toLong();
    }
    state.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CorpusOpenAndSeed)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Wall {
    CorpusFile file;
    VirtualClock clock{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    PlaygroundStore store{u"movie"_s, setupIn(file.dir.path(), clock)};
    Wall() {
        store.setFilms(
            *PlaygroundStore::seedFromCorpus(u"movie"_s, file.path, u"https://p.example"_s, clock));
        store.rebuildFilmIndex();
        store.bumpFilmsVersion();
        store.wallFilms({});
    }
};

// A keystroke: the search text changes and the wall is built again (filter, search, order).
void BM_WallOnKeystroke(benchmark::State& state) {
    static Wall wall;
    const QStringList texts{u"t"_s,     u"th"_s,     u"the"_s,   u"the "_s,
                            u"the l"_s, u"the la"_s, u"night"_s, u"amé"_s};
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

// Runs the event loop until `done` holds (the store's start hands its titles back through it).
void runUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// A store started as the program starts it: from `folder`'s snapshot, else the corpus.
struct Started {
    VirtualClock clock{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    PlaygroundStore store;
    std::optional<QCoro::Task<void>> starting;
    Started(const QString& folder, const std::optional<QString>& corpus)
        : store(u"movie"_s, [&] {
              PlaygroundStore::Setup setup = setupIn(folder, clock);
              setup.corpusPath = [corpus](const QString&) { return corpus; };
              setup.posterBase = u"https://p.example"_s;
              return setup;
          }()) {
        starting.emplace(store.start());
        runUntil([this] { return store.started() && !store.isLoading(); });
    }
};

// A folder holding the snapshot of a wall of the corpus's 50,000 titles, as this build writes it.
struct SnapshotFolder {
    CorpusFile corpus;
    SnapshotFolder() {
        Started seeded(corpus.dir.path(), corpus.path);
        seeded.store.waitForSnapshotWrites();
    }
};

// The first keystroke on a freshly started wall of 50,000 titles (from the corpus: 0, from the snapshot:
// 1): the search's text, unless the start made it, then the wall built.
void BM_FirstKeystroke(benchmark::State& state) {
    static SnapshotFolder folder;
    const bool fromSnapshot = state.range(0) != 0;
    state.SetLabel(fromSnapshot ? "from the snapshot" : "from the corpus");
    QTemporaryDir empty;
    size_t shown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Started started(fromSnapshot ? folder.corpus.dir.path() : empty.path(),
                        fromSnapshot ? std::nullopt : std::optional<QString>(folder.corpus.path));
        state.ResumeTiming();
        started.store.applySearch(u"the"_s);
        shown = started.store.wallFilms({}).size();
        benchmark::DoNotOptimize(shown);
    }
    state.counters["shown"] = double(shown);
}
BENCHMARK(BM_FirstKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The child's part of BM_SnapshotToWall, in a process of its own: the store made (as with the window),
// started, and its wall built as the wall's view builds it. Prints the nanoseconds.
int snapshotToWallOnce(const QString& folder) {
    const auto before = std::chrono::steady_clock::now();
    Started started(folder, std::nullopt);
    benchmark::DoNotOptimize(started.store.chapters({}).size());
    const auto took = std::chrono::steady_clock::now() - before;
    if (started.store.films().size() != size_t(kTitles)) return 1;
    std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(took).count()));
    return 0;
}

// Every start after the first: the wall's snapshot of 50,000 titles read and its wall built, in a fresh
// process (the snapshot file in the page cache, as after the program's last run).
void BM_SnapshotToWall(benchmark::State& state) {
    static SnapshotFolder folder;
    for (auto _ : state) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kSnapshotToWallOnce), folder.corpus.dir.path()});
        if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            state.SkipWithError("the child that starts from the snapshot failed");
            break;
        }
        state.SetIterationTime(double(child.readAllStandardOutput().trimmed().toLongLong()) / 1e9);
    }
}
BENCHMARK(BM_SnapshotToWall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], kOpenAndSeedOnce) == 0)
        return openAndSeedOnce(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], kSnapshotToWallOnce) == 0)
        return snapshotToWallOnce(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--make-snapshot") == 0) {
        const QString folder = QString::fromLocal8Bit(argv[2]);
        writeFileAtomically(folder + u"/corpus-movie.qmc"_s,
                            *corpus::write(playground::genreTable(), titles()));
        Started seeded(folder, folder + u"/corpus-movie.qmc"_s);
        seeded.store.waitForSnapshotWrites();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
