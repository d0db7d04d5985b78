// The subtitle stores as a job uses them: one film's verdict looked up and one saved, in a store that
// holds that many films' verdicts (each with its winner's 1,200 cues, as a feature's file has). The store
// starts as the one file an older build wrote, taken over before the timing starts.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <map>
#include <memory>

#include "subtitles/sources/Funnel.h"

namespace {

QString keyOf(int film) {
    return QStringLiteral("movie|tt%1|4%2|nohash").arg(1000000 + film).arg(film, 9, 10, QLatin1Char('0'));
}

qm::AssetEntry verdict(int film) {
    qm::AssetEntry e;
    e.kind = QStringLiteral("movie");
    e.imdb = QStringLiteral("tt%1").arg(1000000 + film);
    e.title = QStringLiteral("Film %1").arg(film);
    e.winner = qm::AssetEntry::Winner{QStringLiteral("os:%1").arg(film), QStringLiteral("Film.%1.1080p.WEB").arg(film),
                                      QStringLiteral("eng"), QStringLiteral("match"), 1};
    e.fit = qm::AssetEntry::Fit{1.0, 2500, 120, 8};
    QList<qm::AssetEntry::Cue> cues;
    for (int n = 1; n <= 1200; ++n)
        cues.append(qm::AssetEntry::Cue{n, n * 5000LL, n * 5000LL + 3000,
                                        QStringLiteral("Line %1 of film %2, said by someone.").arg(n).arg(film)});
    e.cues = cues;
    e.timing = qm::AssetEntry::Timing{true, QStringLiteral("\u00B140 ms over 8 pts"), 8};
    e.bible = qm::AssetEntry::Bible{QString(), QStringLiteral("vie")};
    e.createdAt = 1.7e9 + film;
    return e;
}

// A store of `films` verdicts in a folder of its own, made once per size.
struct Filled {
    QTemporaryDir dir;
    qm::Funnel::Store<qm::AssetEntry> store{QDir(dir.path()).filePath(QStringLiteral("assets.json"))};
};

Filled& filled(int films) {
    static std::map<int, std::unique_ptr<Filled>> made;
    auto& slot = made[films];
    if (!slot) {
        slot = std::make_unique<Filled>();
        QJsonObject all;
        for (int film = 0; film < films; ++film)
            all.insert(keyOf(film), toJson(verdict(film)));
        QFile file(slot->store.file);
        if (file.open(QIODevice::WriteOnly)) file.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
        file.close();
        benchmark::DoNotOptimize(slot->store.entry(keyOf(0))); // an older build's file is taken over here
    }
    return *slot;
}

void BM_SubtitleStoreLookup(benchmark::State& state) {
    const int films = int(state.range(0));
    const auto& store = filled(films).store;
    int film = 0;
    for (auto _ : state) {
        auto found = store.entry(keyOf(film));
        if (!found) state.SkipWithError("a stored verdict was not found");
        benchmark::DoNotOptimize(found);
        film = (film + 7) % films;
    }
}
BENCHMARK(BM_SubtitleStoreLookup)->Arg(50)->Arg(500)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SubtitleStoreSave(benchmark::State& state) {
    const int films = int(state.range(0));
    const auto& store = filled(films).store;
    const qm::AssetEntry entry = verdict(films);
    int film = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.put(keyOf(film), entry));
        film = (film + 7) % films;
    }
}
BENCHMARK(BM_SubtitleStoreSave)->Arg(50)->Arg(500)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
