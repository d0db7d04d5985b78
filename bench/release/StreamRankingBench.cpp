// Ranking and building the source picker's model for one film's candidates, as a popular title brings
// them: a few hundred releases from several addons, most names parsed before (warm) or all new (cold).
#include "release/QualityLevel.h"
#include "release/StreamPickerProcessor.h"
#include "release/StreamRanker.h"

#include <benchmark/benchmark.h>

using namespace qm;

namespace {

// Each field set here is derived from the row index i, so the same count and title give the same
// list on every run. The parts step at different rates (i, i / 3, i / 5, i / 7) to mix the
// combinations. Each modulus equals its array's length, so a change to an array needs a change to
// its modulus.
QList<StreamCandidate> filmCandidates(int count, const QString& title) {
    static const char* resolutions[] = {"2160p", "1080p", "720p", "1080p", "480p"};
    static const char* sources[] = {"WEB-DL", "BluRay", "WEBRip", "REMUX", "HDTV", "HDCAM"};
    static const char* codecs[] = {"H.265", "x264", "HEVC", "AV1", "H.264"};
    static const char* extras[] = {"DDP5.1.Atmos",    "DTS-HD.MA.7.1", "AAC2.0", "ITA.AC3", "MULTi",
                                   "EXTENDED.DDP5.1", "HDR10.DV",      "10bit",  "PROPER",  "iTALiAN.ENG"};
    static const char* groups[] = {"FLUX",   "NTb",      "SPARKS", "GalaxyRG", "MeM",
                                   "YTS.MX", "TERMiNAL", "RARBG",  "Kitsune"};
    QList<StreamCandidate> list;
    for (int i = 0; i < count; ++i) {
        StreamCandidate c;
        // For i = 37 this gives 720p (37 % 5 = 2), BluRay (7 % 6 = 1), AAC2.0 (12 % 10 = 2), H.265
        // (5 % 5 = 0) and NTb (37 % 9 = 1). Names can repeat in a list of 300: i = 0 and i = 180
        // share one, under different URLs.
        c.filename = QStringLiteral("%1.2024.%2.%3.%4.%5-%6.mkv")
                         .arg(title, QLatin1String(resolutions[i % 5]), QLatin1String(sources[(i / 5) % 6]),
                              QLatin1String(extras[(i / 3) % 10]), QLatin1String(codecs[(i / 7) % 5]),
                              QLatin1String(groups[i % 9]));
        c.url = QStringLiteral("https://addon.test/play/%1").arg(i);
        // Sizes lie between 0.80 and 40.70 GB. 37 shares no factor with 400, so the first 400 rows
        // all differ in size.
        c.size = QStringLiteral("%1 GB").arg(0.8 + (i * 37 % 400) / 10.0, 0, 'f', 2);
        c.isCached = i % 4 != 3;
        // Rows 0, 3, 6 and so on leave seeders at its default.
        if (i % 3) c.seeders = (i * 53) % 900;
        list << c;
    }
    return list;
}

StreamPickerProcessor::Inputs filmInputs(QList<StreamCandidate> candidates) {
    StreamPickerProcessor::Inputs in;
    in.candidates = std::move(candidates);
    in.preference = QualityLevel(QualityLevel::high).preference();
    in.runtimeMinutes = 128;
    in.linkMbps = 80;
    in.chosenGroups = {{QStringLiteral("FLUX"), 4}, {QStringLiteral("NTB"), 1}};
    in.favouriteCell = std::pair{QStringLiteral("4K"), 2};
    return in;
}

void BM_RankFilm(benchmark::State& state) {
    // Built once, before the timed loop, so each iteration ranks the same names.
    const auto candidates = filmCandidates(static_cast<int>(state.range(0)), QStringLiteral("Warm.Film"));
    const StreamRanker ranker{.preference = QualityLevel(QualityLevel::high).preference(),
                              .chosenGroups = {}};
    for (auto _ : state)
        benchmark::DoNotOptimize(ranker.rank(candidates, 128, false));
    // Makes the report show candidates per second: 1,000 iterations of 300 candidates count as
    // 300,000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RankFilm)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_ProcessFilm(benchmark::State& state) {
    // The title is the one BM_RankFilm uses, so both benchmarks work on identical filenames.
    const auto in = filmInputs(filmCandidates(static_cast<int>(state.range(0)), QStringLiteral("Warm.Film")));
    for (auto _ : state)
        benchmark::DoNotOptimize(StreamPickerProcessor::process(in));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessFilm)->Arg(300)->Unit(benchmark::kMicrosecond);

// Every iteration is a new film: no name is in the parser's cache yet.
void BM_ProcessNewFilm(benchmark::State& state) {
    int film = 0;
    for (auto _ : state) {
        // The clock stops while the inputs are built, because formatting hundreds of names would
        // otherwise be counted as processing time.
        state.PauseTiming();
        const auto in = filmInputs(
            filmCandidates(static_cast<int>(state.range(0)), QStringLiteral("Film%1").arg(film++)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(StreamPickerProcessor::process(in));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessNewFilm)->Arg(300)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
