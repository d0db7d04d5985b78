// Single-title resolution of 200 films against the fakes on 127.0.0.1 with no network delay: Cinemeta,
// a Torrentio-like addon with 60 rows a film, Real-Debrid's downloads listing and a video host. The
// first benchmark is the whole road, one film after another (titles per second); the others time the
// work in memory alone (reply decoding, candidate building with release-name parsing, selection and
// ranking) over the same replies, so their share of the whole can be read off.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include "BenchSupport.h"
#include "release/QualityLevel.h"
#include "release/StreamRanker.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/StreamResolver.h"
#include "resolve/StremioReplies.h"
#include "support/FakeRealDebrid.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeVideoHost.h"

using namespace qm;

namespace {

constexpr int kFilms = 200;
constexpr int kRowsPerFilm = 60;
// One value serves as the fake Real-Debrid's token, as part of the addon URL and as part of the
// playback paths, so the three cannot drift apart.
const QString kKey = QStringLiteral("BENCHKEY");

// Film 7 becomes tt2000007. Metadata, stream lists and resolve calls are all tied together by this
// id, so a film outside 0 to kFilms - 1 has nothing registered for it.
QString filmId(int film) {
    return QStringLiteral("tt%1").arg(2'000'000 + film);
}

// One film's rows as the addon sends them: mostly cached releases of every resolution, some uncached,
// a few camera recordings and a junk file.
QJsonArray filmRows(int film, test::FakeVideoHost& cdn) {
    static const char* resolutions[] = {"2160p", "1080p", "720p", "1080p", "480p"};
    static const char* sources[] = {"WEB-DL", "BluRay", "WEBRip", "REMUX", "HDTV"};
    static const char* extras[] = {"DDP5.1.Atmos", "DTS-HD.MA.7.1", "AAC2.0", "ITA.AC3",
                                   "MULTi",        "HDR10.DV",      "10bit"};
    static const char* codecs[] = {"x265", "x264", "HEVC", "H.264", "AV1"};
    static const char* groups[] = {"FLUX", "NTb",      "SPARKS",  "GalaxyRG",
                                   "MeM",  "TERMiNAL", "Kitsune", "BYNDR"};
    QJsonArray rows;
    for (int i = 0; i < kRowsPerFilm; ++i) {
        // The first arg fills %1 with the film number, then the five-part arg fills %2 to %6 in
        // one pass. Row 12 of film 3 becomes Bench.Film.3.2019.720p.WEBRip.MULTi.x264-MeM.mkv.
        QString release = QStringLiteral("Bench.Film.%1.2019.%2.%3.%4.%5-%6.mkv")
                              .arg(film)
                              .arg(QLatin1String(resolutions[i % 5]), QLatin1String(sources[(i / 5) % 5]),
                                   QLatin1String(extras[(i / 3) % 7]), QLatin1String(codecs[(i / 7) % 5]),
                                   QLatin1String(groups[i % 8]));
        // With 60 rows this matches rows 7 and 36. Only the name is replaced: row 7 is still
        // passed to torrentioRow with the 720p label of its turn.
        if (i % 29 == 7)
            release = QStringLiteral("Bench.Film.%1.2019.HDCAM.x264-CAMGRP%2.mkv").arg(film).arg(i);
        // Tied to the row count, so there is one such file per film, in the last row.
        if (i == kRowsPerFilm - 1) release = QStringLiteral("Bench.Film.%1.2019.1080p.exe").arg(film);
        // Sizes lie between 1.5 and 24.4 GB. Row 1 gives 977 % 230 = 57, so 1.5 + 5.7 = 7.2 GB.
        // The video host and the row's text both take their size from this value and so agree.
        const qint64 bytes = 1'500'000'000LL + qint64(i * 977 % 230) * 100'000'000LL;
        const QString path = QStringLiteral("/resolve/realdebrid/%1/%2/%3").arg(kKey).arg(film).arg(i);
        cdn.add(path, bytes);
        // The i % 6 != 5 flag is false for rows 5, 11, 17 and so on up to 59, which leaves 50 of
        // the 60 rows cached.
        rows.append(test::FakeStremioAddon::torrentioRow(
            release, QLatin1String(resolutions[i % 5]),
            QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2), (i * 53) % 900, i % 6 != 5,
            QStringLiteral("http://cdn.example") + path));
    }
    return rows;
}

using bench::runToEnd;

// Holds the fakes, the replies and the resolver's long-lived state for all the benchmarks here.
// The constructor registers every film before any benchmark can ask for one.
struct World {
    QTemporaryDir dir;
    test::FakeStremioAddon cinemeta;
    test::FakeStremioAddon torrentio;
    test::FakeRealDebrid rd;
    test::FakeVideoHost cdn;
    StreamProviderRegistry registry;
    ProviderHealth health;
    std::vector<QByteArray> replies; // each film's stream reply, as sent

    World() {
        torrentio.server().aliasHost(QStringLiteral("torrentio.example"));
        cdn.aliasHost(QStringLiteral("cdn.example"));
        // These settings live outside World and have to point at the fakes before the first
        // resolveMovie call.
        resolveEndpoints::setCinemetaBase(cinemeta.base());
        resolveEndpoints::setRealDebridBase(rd.base());
        rd.token = kKey;
        for (int film = 0; film < kFilms; ++film) {
            cinemeta.setMeta(QStringLiteral("movie"), filmId(film),
                             {{QStringLiteral("name"), QStringLiteral("Bench Film %1").arg(film)},
                              {QStringLiteral("year"), QStringLiteral("2019")},
                              {QStringLiteral("runtime"), QStringLiteral("2h 8min")},
                              {QStringLiteral("country"), QStringLiteral("United States")}});
            const QJsonArray rows = filmRows(film, cdn);
            torrentio.setStreams(QStringLiteral("movie"), filmId(film), rows);
            // Built from the same rows the fake addon was given, so the in-memory benchmarks work
            // on the data the whole road fetches. The index in replies is the film number.
            replies.push_back(
                QJsonDocument(QJsonObject{{QStringLiteral("streams"), rows}}).toJson(QJsonDocument::Compact));
        }
    }
    // The environment holds plain pointers, so the cache and this World must outlive the resolve
    // that uses it. The registry and health are shared by all calls, while the caller chooses the
    // cache. Log lines are dropped.
    ResolveEnvironment env(ResolveCache* cache) {
        ResolveEnvironment e;
        e.cache = cache;
        e.registry = &registry;
        e.health = &health;
        e.log = [](const QString&) {};
        return e;
    }
    // Built on first use, which must come after main has made the application object. The
    // benchmarks call it before their timed loops, so the setup is not measured.
    static World& shared() {
        static World world;
        return world;
    }
};

// The whole road and the in-memory benchmarks share this ranker, so their times can be compared.
const StreamRanker& ranker() {
    static const StreamRanker r{QualityLevel(QualityLevel::balanced).preference(), {}};
    return r;
}

std::vector<CachedStream> rowsOf(const QByteArray& reply) {
    std::vector<CachedStream> rows;
    for (const auto& s : stremio::StremioStreamsResp::decode(reply).streams) {
        CachedStream row;
        row.name = s.name;
        // The description stands in when a stream has no title.
        row.title = s.title ? s.title : s.description;
        row.url = s.url;
        // Without behaviorHints the filename keeps its default.
        if (s.behaviorHints) row.filename = s.behaviorHints->filename;
        row.provider = QStringLiteral("torrentio");
        rows.push_back(std::move(row));
    }
    return rows;
}

// Candidates, selection and ranking of one film's rows.
int rankFilm(const StremioResolver& resolver, const std::vector<CachedStream>& rows) {
    StremioResolver::CandidateSet set =
        resolver.buildCandidates(rows, QStringLiteral("2019"), QStringLiteral("Bench Film"));
    // The candidate set is moved into a Resolution because rankableStreams, which picks what gets
    // ranked, is a method of that type. The rows themselves are only read, so callers can pass
    // them again on the next iteration.
    StremioResolver::Resolution r;
    r.streams = std::move(set.streams);
    r.earlyRelease = set.earlyRelease;
    r.recordingGroups = std::move(set.recordingGroups);
    r.droppedRecordings = std::move(set.droppedRecordings);
    // 128 minutes is the "2h 8min" given in the fake metadata. The count is returned so that the
    // caller has a result to hand to DoNotOptimize.
    return int(ranker().rank(r.rankableStreams(), 128, false).size());
}

void BM_Resolve200Films(benchmark::State& state) {
    World& world = World::shared();
    const QUrl addon(QStringLiteral("http://torrentio.example/realdebrid=") + kKey);
    int resolved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A cold cache each time: every film goes to the addon.
        auto cache = std::make_unique<ResolveCache>(world.dir.filePath(QStringLiteral("resolve-cache.json")));
        state.ResumeTiming();
        for (int film = 0; film < kFilms; ++film) {
            // runToEnd returns only when the film's coroutine has finished, so films never overlap
            // and the raw cache pointer stays valid throughout.
            const auto outcome = runToEnd(StreamResolver::resolveMovie(filmId(film), addon, ranker(), false,
                                                                       false, world.env(cache.get())));
            // Adds 1 for a Resolved outcome and 0 for any other.
            resolved += std::holds_alternative<StreamResolver::Resolved>(outcome);
        }
        state.PauseTiming();
        // The cache is destroyed while the clock is stopped, which keeps its teardown out of the
        // figure.
        cache.reset();
        state.ResumeTiming();
    }
    // Three iterations must give 600 resolved films. A single miss marks the run as failed, since
    // a film that gave up early would distort the rate.
    if (resolved != kFilms * int(state.iterations())) state.SkipWithError("a film did not resolve");
    // kIsRate divides the total by the elapsed time, which is wall time under UseRealTime: 5
    // iterations in 4 s are 1,000 films, or 250 titles/s.
    state.counters["titles/s"] =
        benchmark::Counter(double(kFilms) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resolve200Films)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same 200 replies in memory: candidates (release names parsed), selection and ranking.
void BM_Rank200Films(benchmark::State& state) {
    World& world = World::shared();
    // Decoded before the timed loop, so only rankFilm is measured.
    std::vector<std::vector<CachedStream>> rows;
    for (const auto& reply : world.replies)
        rows.push_back(rowsOf(reply));
    const StremioResolver resolver(QUrl(QStringLiteral("http://torrentio.example/")), false);
    for (auto _ : state)
        for (const auto& film : rows)
            benchmark::DoNotOptimize(rankFilm(resolver, film));
    state.counters["titles/s"] =
        benchmark::Counter(double(kFilms) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rank200Films)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same with the stream replies decoded too.
void BM_DecodeAndRank200Films(benchmark::State& state) {
    World& world = World::shared();
    const StremioResolver resolver(QUrl(QStringLiteral("http://torrentio.example/")), false);
    // rowsOf runs inside the loop here, so the extra time over BM_Rank200Films is the cost of
    // decoding the replies into rows.
    for (auto _ : state)
        for (const auto& reply : world.replies)
            benchmark::DoNotOptimize(rankFilm(resolver, rowsOf(reply)));
    state.counters["titles/s"] =
        benchmark::Counter(double(kFilms) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndRank200Films)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace

int main(int argc, char** argv) {
    // Named so that it lives until main returns: the temporary data and settings folder belongs to
    // it.
    const bench::BenchHome home(QM_TEST_DATA_DIR);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
