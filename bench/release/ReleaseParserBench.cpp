// Release-name parsing throughput on one thread, in names per second: with the cache cold (every name
// distinct, more names than the cache holds) and warm (a working set that fits the cache).
#include <benchmark/benchmark.h>

#include <QStringList>

#include "../BenchMemory.h"
#include "release/ReleaseParser.h"

namespace {

// A mixed list of distinct, realistic names: films, episodes, season packs, remuxes, recordings,
// multi-language and dubbed releases, Cyrillic and accented titles, bracketed anime-style names and
// addon titles with emoji on a second line.
QStringList mixedNames(int count) {
    const QStringList titles{QStringLiteral("Quiet.Harbour"),      QStringLiteral("Northern.Lights"),
                             QStringLiteral("The.Long.Road.Home"), QStringLiteral("Тихий.Дон"),
                             QStringLiteral("Les.Goûts.Amers"),    QStringLiteral("Moonfall.Station"),
                             QStringLiteral("Il.Grande.Viaggio"),  QStringLiteral("Братья"),
                             QStringLiteral("Dan.In.Real.Life"),   QStringLiteral("Trailer.Park.Nights")};
    const QStringList marks{QStringLiteral("2160p.UHD.BluRay.REMUX.DV.HDR.HEVC.TrueHD.Atmos.7.1"),
                            QStringLiteral("1080p.AMZN.WEB-DL.DDP5.1.H.264"),
                            QStringLiteral("1080p.BluRay.x264.DTS-HD.MA.5.1"),
                            QStringLiteral("720p.HDTV.x265.10bit.AAC"),
                            QStringLiteral("HDCAM.x264"),
                            QStringLiteral("1080p.WEBRip.DUAL.ENG.RUS.x264"),
                            QStringLiteral("2160p.NF.WEB-DL.DDP5.1.HDR10.H.265"),
                            QStringLiteral("1080p.BluRay.MULTi.FRENCH.x264.AC3"),
                            QStringLiteral("480p.DVDRip.XviD.MP3"),
                            QStringLiteral("1080p.WEB-DL.Hindi.DUBBED.ENG.ESub")};
    const QStringList groups{QStringLiteral("-GROUP"),     QStringLiteral("-NTb"),
                             QStringLiteral("-FraMeSToR"), QStringLiteral("[YTS.MX]"),
                             QStringLiteral("-MIRCrew"),   QStringLiteral("")};
    QStringList names;
    for (int i = 0; names.size() < count; ++i) {
        const QString& title = titles[i % titles.size()];
        const QString& mark = marks[(i / titles.size()) % marks.size()];
        const QString& group = groups[i % groups.size()];
        QString episode;
        switch (i % 4) {
        case 0:
            episode = QStringLiteral(".%1").arg(1950 + i % 75);
            break;
        case 1:
            episode = QStringLiteral(".S%1E%2")
                          .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                          .arg(1 + i % 24, 2, 10, QLatin1Char('0'));
            break;
        case 2:
            episode = QStringLiteral(".S%1.COMPLETE").arg(1 + i % 12, 2, 10, QLatin1Char('0'));
            break;
        default:
            episode = QStringLiteral(".%1.EXTENDED").arg(1950 + i % 75);
            break;
        }
        QString name = title + episode + QLatin1Char('.') + mark + group;
        if (i % 3 == 0) name += QStringLiteral(".mkv");
        if (i % 5 == 0)
            name += QStringLiteral("\n👤 %1 💾 %2 GB ⚙️ Torrentio").arg(i).arg(1 + i % 40);
        if (i % 7 == 0)
            name = QStringLiteral("[Sub%1] ").arg(i % 9) + name.section(QLatin1Char('\n'), 0, 0) +
                   QStringLiteral(" [ABCD%1]").arg(i % 10000, 4, 10, QLatin1Char('0'));
        names.append(name + QStringLiteral(" #%1").arg(i)); // distinct whatever the combination
    }
    names.removeDuplicates();
    return names;
}

void parseCold(benchmark::State& state) {
    const QStringList names = mixedNames(2400); // far more than the cache's 500: every lookup misses
    qsizetype i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::ReleaseParser::parse(names[i]));
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["names"] = double(names.size());
}
BENCHMARK(parseCold);

void parseWarm(benchmark::State& state) {
    const QStringList names = mixedNames(400); // fits the cache
    for (const QString& n : names)
        qm::ReleaseParser::parse(n);
    qsizetype i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::ReleaseParser::parse(names[i]));
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(parseWarm);

// One name of a megabyte, as an addon reply may carry (web sites, "WATCH" words, wide characters): read
// only from its start, it costs about what a real name does; before the cut, and with each site match
// copying the rest of the name, one took seconds. Each iteration parses a new name (the cache keys whole
// names), and the sites of the whole megabyte are taken out once, as a text of any length is.
void parseHugeName(benchmark::State& state) {
    QString tail;
    for (int i = 0; tail.size() < 1'000'000; ++i)
        tail += QStringLiteral("[site%1.cz] WATCH Ü ").arg(i);
    qint64 i = 0;
    for (auto _ : state) {
        const QString name = QStringLiteral("Film.%1.1080p.WEB-DL.x264-Grp.").arg(i++) + tail;
        benchmark::DoNotOptimize(qm::ReleaseParser::parse(name));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(parseHugeName)->Unit(benchmark::kMillisecond);

// Memory the cache keeps after 200 distinct names of a million characters each (2 MB of text apiece) were
// parsed and let go by their callers: keyed by what the parse reads, it keeps a line of each, not the name.
void cacheAfterHugeNames(benchmark::State& state) {
    const QString tail = QStringLiteral("x").repeated(1'000'000);
    long held = 0;
    int round = 0;
    for (auto _ : state) {
        qm::bench::resetPeak();
        const long before = qm::bench::currentKiB();
        for (int i = 0; i < 200; ++i) {
            const QString name = QStringLiteral("Film.%1.%2.1080p.WEB-DL.x264-Grp.").arg(round).arg(i) + tail;
            benchmark::DoNotOptimize(qm::ReleaseParser::parse(name));
        }
        malloc_trim(0);
        held = qm::bench::currentKiB() - before;
        ++round;
    }
    state.counters["heldMB"] = double(held) * 1024.0 / 1e6;
}
BENCHMARK(cacheAfterHugeNames)->Iterations(1)->Unit(benchmark::kMillisecond);

void sitesOfAMegabyte(benchmark::State& state) {
    QString text;
    for (int i = 0; text.size() < 1'000'000; ++i)
        text += QStringLiteral("[site%1.cz] ").arg(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::ReleaseParser::withoutSites(text));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(sitesOfAMegabyte)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
