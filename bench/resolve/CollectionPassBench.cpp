// A collection pass over 1,000 films against the fakes on 127.0.0.1 (on a thread of their own), each
// reply 20 ms late: Cinemeta, a Torrentio-like addon (10 rows a film), the video host and Real-Debrid's
// downloads listing. The pass
// keeps three films in flight, so its floor is a third of the films' time one after another: that bound
// is measured first (films resolved one by one) and the pass's wall time is reported against it. The
// pass's own pauses (its pace between starts, 0.45 to 0.7 s) pass at once: they are policy, not work,
// and on real time they alone would take minutes. The stores are the real ones, in a temporary folder.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include "catalog/CatalogStore.h"
#include "core/ActivityLog.h"
#include "core/LibraryStore.h"
#include "BenchSupport.h"
#include "release/QualityLevel.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ResolveEndpoints.h"
#include "resolvepasses/CollectionResolve.h"
#include "support/FakeRealDebrid.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeVideoHost.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

constexpr int kFilms = 1000;
constexpr int kBoundFilms = 30; // resolved one by one to measure a film's time
constexpr int kRowsPerFilm = 10;
constexpr Millis kReplyDelay{20};
const QString kKey = QStringLiteral("BENCHKEY");

// Real time, except that the pauses of the pass (8 s and less) pass at once; the HTTP layer's
// time-outs (10 s and more) run on real time.
class PassingPausesClock final : public Clock {
  public:
    QDateTime now() const override { return real_.now(); }
    Millis monotonic() const override { return real_.monotonic(); }
    QCoro::Task<void> sleep(Millis duration, CancelToken token) override {
        if (duration > 8s) {
            co_await real_.sleep(duration, token);
            co_return;
        }
        token.throwIfCancelled();
    }

  private:
    SystemClock real_;
};

QString filmId(int film) {
    return QStringLiteral("tt%1").arg(6'000'000 + film);
}

using bench::runToEnd;

// The outside services, on a thread of their own as they would be on other machines: the program's main
// thread does only the program's work.
struct Fakes {
    SystemClock clock;
    test::FakeStremioAddon cinemeta{&clock};
    test::FakeStremioAddon torrentio{&clock};
    test::FakeRealDebrid rd{&clock};
    test::FakeVideoHost cdn{&clock};

    Fakes() {
        torrentio.server().aliasHost(QStringLiteral("torrentio.example"));
        cdn.aliasHost(QStringLiteral("cdn.example"));
        rd.token = kKey;
        for (auto* server : {&cinemeta.server(), &torrentio.server(), &rd.server(), &cdn.server()})
            server->replyDelay = kReplyDelay;
        for (int film = 0; film < kFilms + kBoundFilms; ++film) {
            cinemeta.setMeta(QStringLiteral("movie"), filmId(film),
                             {{QStringLiteral("name"), QStringLiteral("Bench Film %1").arg(film)},
                              {QStringLiteral("year"), QStringLiteral("2019")},
                              {QStringLiteral("runtime"), QStringLiteral("2h 8min")}});
            QJsonArray rows;
            for (int i = 0; i < kRowsPerFilm; ++i) {
                const QString path =
                    QStringLiteral("/resolve/realdebrid/%1/%2/%3").arg(kKey).arg(film).arg(i);
                const qint64 bytes = 2'000'000'000LL + qint64(i) * 100'000'000LL;
                cdn.add(path, bytes);
                rows.append(test::FakeStremioAddon::torrentioRow(
                    QStringLiteral("Bench.Film.%1.2019.1080p.WEB-DL.x264-G%2.mkv").arg(film).arg(i),
                    QStringLiteral("1080p"), QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2),
                    100 + i, true, QStringLiteral("http://cdn.example") + path));
            }
            torrentio.setStreams(QStringLiteral("movie"), filmId(film), rows);
        }
    }
};

struct World {
    QThread serverThread;
    QObject* serverSide = new QObject; // lives on the server thread
    Fakes* fakes = nullptr;
    PassingPausesClock clock;
    StreamProviderRegistry registry;

    World() {
        installReleaseNameReader();
        serverThread.start();
        serverSide->moveToThread(&serverThread);
        QMetaObject::invokeMethod(
            serverSide, [this] { fakes = new Fakes; }, Qt::BlockingQueuedConnection);
        resolveEndpoints::setCinemetaBase(fakes->cinemeta.base());
        resolveEndpoints::setRealDebridBase(fakes->rd.base());
        registry.setKey(kKey);
    }
    ~World() {
        QMetaObject::invokeMethod(
            serverSide,
            [this] {
                delete fakes;
                delete serverSide;
            },
            Qt::BlockingQueuedConnection);
        serverThread.quit();
        serverThread.wait();
    }
    ResolveEnvironment env(ResolveCache* cache) {
        ResolveEnvironment e;
        e.clock = &clock;
        e.cache = cache;
        e.registry = &registry;
        e.log = [](const QString&) {};
        return e;
    }
    static World* instance;
};
World* World::instance = nullptr;

const StreamRanker& ranker() {
    static const StreamRanker r{QualityLevel(QualityLevel::balanced).preference(), {}};
    return r;
}

const QUrl& addon() {
    static const QUrl url(QStringLiteral("http://torrentio.example/realdebrid=") + kKey);
    return url;
}

void BM_CollectionPass1000Films(benchmark::State& state) {
    World& world = *World::instance;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        // On real time: its writes wait two seconds to gather the stores of a burst.
        ResolveCache cache(dir.filePath(QStringLiteral("resolve-cache.json")));
        ProviderHealth health(&world.clock);
        ResolveEnvironment env = world.env(&cache);
        env.health = &health;

        // The bound: films resolved one after another, a third of their time per film.
        QElapsedTimer timer;
        timer.start();
        for (int film = kFilms; film < kFilms + kBoundFilms; ++film)
            runToEnd(StreamResolver::resolveMovie(filmId(film), addon(), ranker(), false, false, env));
        const double perFilm = double(timer.nsecsElapsed()) / 1e9 / kBoundFilms;
        const double bound = perFilm * kFilms / StreamResolver::kBatchInFlight;

        LibraryStore library(dir.filePath(QStringLiteral("library.json")), world.clock);
        CatalogStore catalog(dir.filePath(QStringLiteral("data")), world.clock);
        ActivityLog activity(dir.filePath(QStringLiteral("activity.json")), world.clock);
        CatalogCollection list;
        list.id = QUuid::createUuid();
        list.name = QStringLiteral("Bench");
        list.source = CollectionSource::manual();
        list.maxItems = kFilms;
        for (int film = 0; film < kFilms; ++film)
            list.itemImdbIds.append(filmId(film));
        catalog.upsertCollection(list);
        catalog.materialiseWithoutStaging(list.id);

        CollectionResolve::Setup setup;
        setup.collection = *catalog.collection(list.id);
        setup.addon = addon();
        setup.ranker = ranker();
        setup.store = &library;
        setup.catalogStore = &catalog;
        setup.onResolved = [&library](const QList<LibraryTitle>& titles) {
            for (const LibraryTitle& t : titles)
                library.upsert(t);
        };
        setup.env = env;
        setup.activity = &activity;
        CollectionResolve pass(std::move(setup));
        state.ResumeTiming();

        timer.restart();
        const CollectionResolve::Result result = runToEnd(pass.run());
        const double wall = double(timer.nsecsElapsed()) / 1e9;

        state.PauseTiming();
        if (result.resolved.size() != kFilms) state.SkipWithError("a film did not resolve");
        state.counters["film_s"] = perFilm;
        state.counters["bound_s"] = bound;
        state.counters["pass_s"] = wall;
        state.counters["pass_per_bound"] = wall / bound;
        library.waitForPendingWrites();
        catalog.waitForPendingWrites();
        cache.waitForPendingWrites();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CollectionPass1000Films)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    const bench::BenchHome home(QM_TEST_DATA_DIR);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    World world;
    World::instance = &world;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
