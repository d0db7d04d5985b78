// The program from a cold start: the time from starting the process to the main window shown with its
// services and a library of 20,000 titles (the log's "[App] main window ready"), and the resident memory
// once it has sat idle for 10 s. Targets: at most 400 ms and 150 MB.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "catalog/CatalogStore.h"
#include "core/LibraryTitle.h"
#include "platform/Files.h"

namespace {

constexpr int kLibrarySize = 20'000;

// Films and episodes of a few hundred shows, with links as the resolver writes them.
QList<qm::LibraryTitle> makeLibrary() {
    QList<qm::LibraryTitle> titles;
    titles.reserve(kLibrarySize);
    for (int i = 0; i < kLibrarySize; ++i) {
        qm::LibraryTitle t;
        t.source = QStringLiteral("stremio");
        t.size = 2'000'000'000 + i;
        t.url =
            QStringLiteral("https://%1.download.real-debrid.com/d/ABCDEFGHIJ%2/file.mkv").arg(i % 90).arg(i);
        t.rdLink = QStringLiteral("https://real-debrid.com/d/LINK%1").arg(i);
        if (i % 3 == 0) {
            t.name = QStringLiteral("Film %1 (2001) {imdb-tt%2}.mkv").arg(i).arg(1'000'000 + i);
            t.rdFilename = QStringLiteral("Film.%1.2001.1080p.BluRay.x264-GRP.mkv").arg(i);
        } else {
            const int show = i % 400, season = 1 + (i / 400) % 5, episode = 1 + i / 2000;
            t.name = QStringLiteral("Show %1 (2010) {imdb-tt%2}/Season %3/Show %1 (2010) - s%3e%4.mkv")
                         .arg(show)
                         .arg(2'000'000 + show)
                         .arg(season, 2, 10, QLatin1Char('0'))
                         .arg(episode, 2, 10, QLatin1Char('0'));
            t.seriesImdbId = QStringLiteral("tt%1").arg(2'000'000 + show);
            t.season = season;
            t.episode = episode;
        }
        titles.append(std::move(t));
    }
    return titles;
}

// A home of its own: the program's data folder (UI-test mode: nothing adopted, engines not kept), its
// settings, caches and runtime folder, holding the library.
struct Home {
    QTemporaryDir dir;
    QString data() const { return dir.filePath(QStringLiteral("data")); }
    QString log() const { return data() + QStringLiteral("/logs/quillmoor.log"); }

    Home() {
        const QList<qm::LibraryTitle> library = makeLibrary();
        qm::writeFileAtomically(data() + QStringLiteral("/library.json"),
                                qm::LibraryTitle::encodeList(library));
        // The titles belong to the library collection, as titles the user added do: nothing is pruned.
        qm::CatalogStore catalog(data());
        const std::optional<qm::CatalogCollection> collection = catalog.materialiseLibraryIfNeeded();
        QList<qm::CatalogMeta> members;
        QSet<QString> seen;
        for (const qm::LibraryTitle& title : library) {
            const qsizetype tag = title.name.indexOf(QLatin1String("{imdb-"));
            const QString id = title.name.mid(tag + 6, title.name.indexOf(u'}', tag) - tag - 6);
            if (seen.contains(id)) continue;
            seen.insert(id);
            qm::CatalogMeta meta;
            meta.id = id;
            meta.name = title.name.left(tag).trimmed();
            members.append(meta);
        }
        if (collection) catalog.addTitles(members, collection->id);
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QM_UITEST_HOME"), data());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("QM_NO_KEYRING"), QStringLiteral("1"));
        if (!env.contains(QStringLiteral("DISPLAY")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    bool windowReady() const {
        QFile f(log());
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("[App] main window ready");
    }
};

// Starts the program and waits for its window; the time it took, or a negative value on failure.
double startAndWait(Home& home, QProcess& program) {
    QFile::remove(home.log());
    program.setProcessEnvironment(home.environment());
    QElapsedTimer timer;
    timer.start();
    program.start(QStringLiteral(QM_APP_BINARY), {});
    while (!home.windowReady()) {
        QCoreApplication::processEvents();
        if (program.state() == QProcess::NotRunning || timer.elapsed() > 30'000) return -1;
        QThread::usleep(500);
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

void stop(QProcess& program) {
    program.terminate();
    if (!program.waitForFinished(10'000)) program.kill();
}

long residentKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

void BM_ColdStartToMainWindow(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        QProcess program;
        const double seconds = startAndWait(home, program);
        stop(program);
        if (seconds < 0) {
            state.SkipWithError("the program did not show its window");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_ColdStartToMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleResidentMemory(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        QProcess program;
        if (startAndWait(home, program) < 0) {
            state.SkipWithError("the program did not show its window");
            break;
        }
        QThread::sleep(10);
        state.counters["rss_MB"] = double(residentKiB(program.processId())) / 1024.0;
        stop(program);
    }
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // QProcess reports through the event loop
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
