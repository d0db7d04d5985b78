// The program from a cold start, seen on the X server as a person sees it (run under a virtual X server
// of at least 1440 × 900, `xvfb-run -a -s "-screen 0 1440x900x24"`):
// - BM_FirstPaint: from starting the process to its main window painted with its shell (the window's
//   middle painted over and the toolbar drawn), in a fresh empty home and in a home with a library of
//   20,000 titles; in the same rounds a plain Qt window of the same size is timed the same way. Targets:
//   at most 400 ms, and at most twice the plain window.
// - BM_WallShown: in a home whose Movies wall holds 50,000 titles, from the painted window to the wall's
//   cells on screen, every start after the first (the first may move an older snapshot over). Target: at
//   most 50 ms.
// - BM_IdleResidentMemory: resident memory 10 s after the first paint, with 20,000 titles: all of it (RSS)
//   and the program's own anonymous memory (RssAnon, target 80 MB); then the idle cost, the CPU time and
//   minor page faults of the 10 s that follow (targets 2 % of one core, 100 faults a second). The first
//   seconds after the paint are the start's own work (the library read, the wall filled), not idle.
// - BM_OfflineFirstScreen: a fresh home with no network (the first screen: the connect sheet over the
//   Movies wall, whose catalog cannot load): from the painted window to "Couldn’t load the catalog." (the
//   log's line, written as the text is shown; target 3 s), the CPU time of the first 60 s (target 15 s),
//   and from 15 s to 35 s the idle cost (targets 2 % of a core, 100 page faults a second) and memory.
// The program runs without a network: as root each program is started by `unshare -n`, in a network
// namespace of its own with no interface up, so every name lookup and connection fails at once and no
// request leaves the machine; otherwise it gets the machine's network.
// Each round starts every program once, one after the other. QM_BENCH_BASELINE names an older build of
// the program, which then runs in every round before this one (old, new, old, new …); QM_BENCH_ROUNDS sets
// the number of rounds (5). Counters: min and median in milliseconds (MB for memory) per program.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <unistd.h>

#include "ScreenWatch.h"
#include "catalog/CatalogStore.h"
#include "core/LibraryTitle.h"
#include "platform/Files.h"
#include "playground/PlaygroundFilm.h"
#include "playground/PlaygroundLanes.h"
#include "playground/WallSnapshot.h"

namespace {

using namespace Qt::StringLiterals;

constexpr int kLibrarySize = 20'000;
constexpr int kWallSize = 50'000;
constexpr qint64 kGiveUpMs = 30'000;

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

// A Movies wall as a long fill leaves it: titles of every genre lane, released over a century, each with a
// poster on a host that refuses at once (nothing is fetched), written in the form the snapshot had before
// it was binary (the program moves it over at its first start).
QByteArray makeWallSnapshot() {
    std::mt19937 random(11);
    const QStringList words{u"the"_s,   u"last"_s,   u"night"_s,  u"river"_s, u"house"_s,
                            u"of"_s,    u"glass"_s,  u"winter"_s, u"dark"_s,  u"city"_s,
                            u"heart"_s, u"Amélie"_s, u"storm"_s};
    qm::WallSnapshot snapshot;
    snapshot.films.reserve(kWallSize);
    for (int i = 0; i < kWallSize; ++i) {
        qm::PlaygroundFilm::Fields f;
        f.id = QStringLiteral("tt%1").arg(3'000'000 + i, 7, 10, QLatin1Char('0'));
        QStringList name;
        for (int k = 0, n = 1 + int(random() % 4); k < n; ++k)
            name << words[qsizetype(random() % words.size())];
        f.name = name.join(u' ') + u' ' + QString::number(i);
        f.year = 1920 + int(random() % 106);
        f.stamp = f.year * 10000 + (1 + qint64(random() % 12)) * 100 + 1 + qint64(random() % 28);
        f.genres = qm::GenreSet{qm::playground::genreTable()[qsizetype(random() % 19)]};
        f.rank = i;
        f.mediaType = u"movie"_s;
        f.posterURL = u"http://127.0.0.1:9/poster/"_s + f.id + u".jpg"_s;
        f.rating = double(random() % 90) / 10.0 + 1;
        f.runtime = 80 + qint64(random() % 90);
        snapshot.films.emplace_back(std::move(f));
    }
    for (const QString& genre : qm::playground::genreTable())
        snapshot.nextSkip.insert(u"top:"_s + genre, 2000);
    snapshot.sweptAt = double(QDateTime::currentSecsSinceEpoch());
    return qm::wallSnapshot::encodeJson(snapshot);
}

// A home of its own: the program's data folder (UI-test mode: nothing adopted, engines not kept), its
// settings, caches and runtime folder.
struct Home {
    QTemporaryDir dir;
    QString kept; // a folder of the caller's instead (--make-home)
    QString data() const { return (kept.isEmpty() ? dir.path() : kept) + u"/data"_s; }

    void holdLibrary() {
        static const QList<qm::LibraryTitle> library = makeLibrary();
        qm::writeFileAtomically(data() + u"/library.json"_s, qm::LibraryTitle::encodeList(library));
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
    void holdWall() {
        static const QByteArray wall = makeWallSnapshot();
        qm::writeFileAtomically(data() + u"/wall-movie.json"_s, wall);
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QM_UITEST_HOME"_s, data());
        env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
        env.insert(u"XDG_CACHE_HOME"_s, dir.filePath(u"cache"_s));
        env.insert(u"XDG_RUNTIME_DIR"_s, dir.path());
        env.insert(u"QM_NO_KEYRING"_s, u"1"_s);
        env.remove(u"QT_QPA_PLATFORM"_s);
        return env;
    }
};

// One program as the rounds run it.
struct Program {
    QString name; // "plain", "old", "new"
    QString path;
    bool plain = false; // a plain window has no shell to wait for
};

std::vector<Program> programs(bool withPlainWindow) {
    std::vector<Program> list;
    if (withPlainWindow) list.push_back({u"plain"_s, QStringLiteral(QM_PLAIN_WINDOW_BINARY), true});
    const QString baseline = qEnvironmentVariable("QM_BENCH_BASELINE");
    if (!baseline.isEmpty()) list.push_back({u"old"_s, baseline, false});
    list.push_back({u"new"_s, QStringLiteral(QM_APP_BINARY), false});
    return list;
}

int rounds() {
    const int n = qEnvironmentVariableIntValue("QM_BENCH_ROUNDS");
    return n > 0 ? n : 5;
}

// What one start showed, in milliseconds from the process's start; negative: not seen.
struct Seen {
    double painted = -1;
    double wall = -1;
    long residentKiB = 0;
    long anonymousKiB = 0;
    double idleCpuShare = -1; // of one core, over the rest
    double idleFaultsPerSecond = -1;
};

bool forwardOutput = false; // --watch-once: the program's output is the caller's

// A line of /proc/<pid>/status in KiB ("VmRSS", "RssAnon").
long statusKiB(qint64 pid, const QByteArray& name) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray key = name + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').first().toLong();
    return 0;
}

// The CPU time (user and system, all threads) and minor page faults of a process so far.
struct Usage {
    double cpuSeconds = 0;
    double minorFaults = 0;
    bool ok = false;
};
Usage usageOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = f.readAll();
    // The fields after the command name, which may hold spaces, in parentheses: state is field 3.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return {};
    const double tick = double(::sysconf(_SC_CLK_TCK));
    Usage u;
    u.minorFaults = fields[7].toDouble();                                  // field 10
    u.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / tick; // fields 14 and 15
    u.ok = true;
    return u;
}

// As root, the program is started in a network namespace of its own with no interface up.
void startWithoutNetwork(QProcess& process, const QString& program) {
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QM_BENCH_KEEP_NETWORK"))
        process.start(QStringLiteral("unshare"), {QStringLiteral("-n"), program});
    else
        process.start(program, {});
}

// The window is painted with its shell: its middle is painted over, and a row through the toolbar (below
// the menu bar) holds more than the background.
bool painted(ScreenWatch& screen, const QRect& w, bool plain) {
    if (screen.changedShare(w.top() + w.height() / 2, w.left(), w.width()) < 0.9) return false;
    if (plain) return true;
    for (const int y : {40, 50, 60})
        if (screen.distinctColours(w.top() + y, w.left(), w.width()) >= 4) return true;
    return false;
}

// The wall's cells are on screen: a row across the lower half of the window is mostly tinted cells or
// posters, not the greys of the loading wall or the window.
bool wallShown(ScreenWatch& screen, const QRect& w) {
    for (const double at : {0.55, 0.7, 0.85})
        if (screen.colourfulShare(w.top() + int(w.height() * at), w.left(), w.width()) >= 0.3) return true;
    return false;
}

// Starts `program` in `home`, watches its window until it is painted (and its wall shown, when asked),
// rests `idleSeconds` and reads its memory, and ends it.
// How long a start is watched after its paint: its memory is read `settleSeconds` after it, and its idle
// cost is measured over the `idleSeconds` that follow; none of it when both are 0.
struct Watch {
    int settleSeconds = 0;
    int idleSeconds = 0;
};

Seen startOnce(ScreenWatch& screen, const Program& program, const Home& home, bool waitForWall,
               Watch watch = {}) {
    Seen seen;
    screen.arm();
    QProcess process;
    process.setProcessEnvironment(home.environment());
    if (!forwardOutput) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    } else {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    QElapsedTimer timer;
    timer.start();
    startWithoutNetwork(process, program.path);
    while (timer.elapsed() < kGiveUpMs) {
        QCoreApplication::processEvents();
        if (process.state() == QProcess::NotRunning) break;
        if (const std::optional<QRect> window = screen.mappedWindow()) {
            if (seen.painted < 0 && painted(screen, *window, program.plain))
                seen.painted = double(timer.nsecsElapsed()) / 1e6;
            if (seen.painted >= 0 && waitForWall && seen.wall < 0 && wallShown(screen, *window))
                seen.wall = double(timer.nsecsElapsed()) / 1e6;
            if (seen.painted >= 0 && (!waitForWall || seen.wall >= 0)) break;
        }
        QThread::usleep(300);
    }
    if (seen.painted >= 0 && (watch.settleSeconds > 0 || watch.idleSeconds > 0)) {
        QThread::sleep(watch.settleSeconds);
        seen.residentKiB = statusKiB(process.processId(), "VmRSS");
        seen.anonymousKiB = statusKiB(process.processId(), "RssAnon");
        const Usage before = usageOf(process.processId());
        QElapsedTimer rest;
        rest.start();
        QThread::sleep(watch.idleSeconds);
        const Usage after = usageOf(process.processId());
        const double seconds = double(rest.nsecsElapsed()) / 1e9;
        if (before.ok && after.ok && seconds > 0) {
            seen.idleCpuShare = (after.cpuSeconds - before.cpuSeconds) / seconds;
            seen.idleFaultsPerSecond = (after.minorFaults - before.minorFaults) / seconds;
        }
    }
    process.terminate();
    if (!process.waitForFinished(10'000)) process.kill();
    process.waitForFinished(2'000);
    return seen;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Round after round, each program once; `measure` gives a program's figures of one start by name (with
// their unit) or nothing when it showed nothing in time. The counters name each figure's min and median
// per program.
using Figures = std::map<std::string, double>; // "idle_cpu_pct" → value
void runRoundsOf(benchmark::State& state, const std::vector<Program>& list, int count,
                 const std::function<std::optional<Figures>(const Program&)>& measure) {
    std::map<QString, std::map<std::string, std::vector<double>>> values;
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            for (const Program& program : list) {
                const std::optional<Figures> figures = measure(program);
                if (!figures) {
                    state.SkipWithError(qPrintable(program.name + u" showed nothing in time"_s));
                    return;
                }
                for (const auto& [figure, value] : *figures)
                    values[program.name][figure].push_back(value);
            }
        }
    }
    for (const auto& [name, figures] : values) {
        for (const auto& [figure, measured] : figures) {
            const std::string prefix = name.toStdString() + '_' + figure;
            state.counters[prefix + "_min"] = *std::min_element(measured.begin(), measured.end());
            state.counters[prefix + "_med"] = median(measured);
        }
    }
}

// The same for one figure a start, named by its unit.
void runRounds(benchmark::State& state, const std::vector<Program>& list, int count,
               const std::function<std::optional<double>(const Program&)>& measure, const char* unit = "ms") {
    std::map<QString, std::vector<double>> values;
    for (auto _ : state) {
        for (int round = 0; round < count; ++round) {
            for (const Program& program : list) {
                const std::optional<double> value = measure(program);
                if (!value) {
                    state.SkipWithError(qPrintable(program.name + u" showed nothing in time"_s));
                    return;
                }
                values[program.name].push_back(*value);
            }
        }
    }
    for (const auto& [name, measured] : values) {
        state.counters[(name + u"_min_"_s + QLatin1String(unit)).toStdString()] =
            *std::min_element(measured.begin(), measured.end());
        state.counters[(name + u"_med_"_s + QLatin1String(unit)).toStdString()] = median(measured);
    }
    if (values.count(u"plain"_s) && values.count(u"new"_s))
        state.counters["new_per_plain"] = median(values[u"new"_s]) / median(values[u"plain"_s]);
}

ScreenWatch& screen() {
    static ScreenWatch watch;
    return watch;
}

bool needScreen(benchmark::State& state) {
    if (screen().ok()) return true;
    state.SkipWithError("no 24-bit X screen: run under xvfb-run -a -s \"-screen 0 1440x900x24\"");
    return false;
}

void BM_FirstPaint(benchmark::State& state) {
    if (!needScreen(state)) return;
    const bool library = state.range(0) != 0;
    state.SetLabel(library ? "20,000 titles" : "empty home");
    std::map<QString, std::unique_ptr<Home>> homes; // with titles: one home per program, kept
    runRounds(state, programs(true), rounds(), [&](const Program& program) -> std::optional<double> {
        std::unique_ptr<Home> fresh;
        Home* home = nullptr;
        if (library) {
            std::unique_ptr<Home>& kept = homes[program.name];
            if (!kept) {
                kept = std::make_unique<Home>();
                kept->holdLibrary();
            }
            home = kept.get();
        } else {
            fresh = std::make_unique<Home>();
            home = fresh.get();
        }
        const Seen seen = startOnce(screen(), program, *home, false);
        if (seen.painted < 0) return std::nullopt;
        return seen.painted;
    });
}
BENCHMARK(BM_FirstPaint)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WallShown(benchmark::State& state) {
    if (!needScreen(state)) return;
    state.SetLabel("50,000 titles, from the painted window");
    std::map<QString, std::unique_ptr<Home>> homes;
    runRounds(state, programs(false), rounds(), [&](const Program& program) -> std::optional<double> {
        std::unique_ptr<Home>& home = homes[program.name];
        if (!home) {
            home = std::make_unique<Home>();
            home->holdWall();
            startOnce(screen(), program, *home, true); // the first start may move the snapshot over
        }
        const Seen seen = startOnce(screen(), program, *home, true);
        if (seen.wall < 0) return std::nullopt;
        return seen.wall - seen.painted;
    });
}
BENCHMARK(BM_WallShown)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleResidentMemory(benchmark::State& state) {
    if (!needScreen(state)) return;
    state.SetLabel("20,000 titles: memory 10 s after the first paint, idle cost over the next 10 s");
    std::map<QString, std::unique_ptr<Home>> homes;
    const int count = std::max(1, rounds() / 2);
    runRoundsOf(state, programs(false), count, [&](const Program& program) -> std::optional<Figures> {
        std::unique_ptr<Home>& home = homes[program.name];
        if (!home) {
            home = std::make_unique<Home>();
            home->holdLibrary();
        }
        const Seen seen = startOnce(screen(), program, *home, false, Watch{10, 10});
        if (seen.residentKiB <= 0) return std::nullopt;
        return Figures{{"rss_MB", double(seen.residentKiB) / 1024.0},
                       {"rss_anon_MB", double(seen.anonymousKiB) / 1024.0},
                       {"idle_cpu_pct", seen.idleCpuShare * 100},
                       {"idle_faults_per_s", seen.idleFaultsPerSecond}};
    });
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

// A fresh home with no network, watched for a minute from the start.
std::optional<Figures> watchOfflineFirstScreen(ScreenWatch& screen, const Program& program) {
    Home home;
    QDir().mkpath(home.data());
    const QString log = home.data() + u"/logs/quillmoor.log"_s;
    screen.arm();
    QProcess process;
    process.setProcessEnvironment(home.environment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    startWithoutNetwork(process, program.path);
    double paintedAt = -1, failedAt = -1;
    Usage at15, at35, at60;
    long rss = 0, anon = 0;
    const auto sample = [&](Usage& into, qint64 atMs) {
        if (!into.ok && timer.elapsed() >= atMs) into = usageOf(process.processId());
    };
    while (timer.elapsed() < 61'000 && process.state() != QProcess::NotRunning) {
        QCoreApplication::processEvents();
        if (paintedAt < 0) {
            if (const std::optional<QRect> window = screen.mappedWindow();
                window && painted(screen, *window, false))
                paintedAt = double(timer.nsecsElapsed()) / 1e6;
        } else if (failedAt < 0) {
            QFile file(log);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("couldn't load the movie catalog"))
                failedAt = double(timer.nsecsElapsed()) / 1e6;
        }
        sample(at15, 15'000);
        sample(at35, 35'000);
        if (!rss && timer.elapsed() >= 35'000) {
            rss = statusKiB(process.processId(), "VmRSS");
            anon = statusKiB(process.processId(), "RssAnon");
        }
        sample(at60, 60'000);
        QThread::msleep(paintedAt < 0 ? 1 : 20);
    }
    process.terminate();
    if (!process.waitForFinished(10'000)) process.kill();
    process.waitForFinished(2'000);
    if (paintedAt < 0 || !at15.ok || !at35.ok || !at60.ok) return std::nullopt;
    return Figures{{"failed_after_paint_s", failedAt < 0 ? -1 : (failedAt - paintedAt) / 1000},
                   {"cpu_first_60s_s", at60.cpuSeconds},
                   {"idle_cpu_pct", (at35.cpuSeconds - at15.cpuSeconds) / 20 * 100},
                   {"idle_faults_per_s", (at35.minorFaults - at15.minorFaults) / 20},
                   {"rss_MB", double(rss) / 1024.0},
                   {"rss_anon_MB", double(anon) / 1024.0}};
}

void BM_OfflineFirstScreen(benchmark::State& state) {
    if (!needScreen(state)) return;
    state.SetLabel("fresh home, no network; idle from 15 s to 35 s");
    runRoundsOf(state, programs(false), std::max(1, rounds() / 2),
                [&](const Program& program) { return watchOfflineFirstScreen(screen(), program); });
}
BENCHMARK(BM_OfflineFirstScreen)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // QProcess reports through the event loop
    // `--make-home <folder> [library] [wall]`: writes a home there (<folder>/data) to start the program in
    // by hand (QM_UITEST_HOME=<folder>/data), and ends.
    // `--watch-once <program> <folder>`: starts the program in the home made there and prints the wall-clock
    // times (ms since the epoch) at which its window was painted and its wall shown.
    if ((argc == 4 || argc == 5) && QByteArray(argv[1]) == "--watch-once") {
        Home home;
        home.kept = QString::fromLocal8Bit(argv[3]);
        forwardOutput = true;
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        const bool plain = argc == 5;
        const Seen seen =
            startOnce(screen(), Program{u"new"_s, QString::fromLocal8Bit(argv[2]), plain}, home, !plain);
        std::printf("WATCH start %lld painted %.0f wall %.0f\n", started, seen.painted, seen.wall);
        return 0;
    }
    if (argc >= 3 && QByteArray(argv[1]) == "--make-home") {
        Home home;
        home.kept = QString::fromLocal8Bit(argv[2]);
        QDir().mkpath(home.data());
        for (int i = 3; i < argc; ++i) {
            if (QByteArray(argv[i]) == "library") home.holdLibrary();
            if (QByteArray(argv[i]) == "wall") home.holdWall();
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
