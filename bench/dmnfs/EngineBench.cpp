// The library engine against a loopback HTTP server with Range support, each case against a direct
// HTTP Range read of the same bytes from the same server (ratios printed at the end of the run):
//  - the first 64 KiB of a cold file: through the FUSE mount (open + read), through libnfs, direct (the
//    mean and the median of 40 files);
//  - 200 random 64 KiB reads of a cold 2 GiB file through the mount, with the bytes fetched from the
//    source against the bytes asked;
//  - a sequential read of a cold 2 GiB file through libnfs (eight reads in flight) and through the mount,
//    with the blocks of it the disk cache kept, and the disk's own pace for the cache's writes;
//  - peak memory (VmHWM) of the engine serving 20,000 entries;
//  - media clients through the mount against the same clients reading the source over HTTP: an ffprobe
//    of a film (.mkv and .mp4, each run on a cold entry), a 5 s seek-and-decode at 90 s (ffmpeg -ss 90
//    -t 5), and a head-and-tail scan of 50 cold files in a row as a library scan reads them; with the
//    bytes the client read (ffmpeg's own count) or asked, and the bytes the engine fetched for them.
// Run: build with -DQM_BUILD_BENCH=ON, then ./bench/dmnfs/dmnfs_bench (the mount cases need /dev/fuse).
// DMNFS_BENCH_ENGINE and DMNFS_BENCH_MOUNTER name another build's engine and mounter to measure, so two
// builds can be compared in one session under the same load.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <nfsc/libnfs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <sys/stat.h>

#include "EngineHarness.h"
#include "Entries.h"
#include "LoopbackHttpServer.h"
#include "platform/Mount.h"

using namespace qm::test;

namespace {

// DMNFS_BENCH_MIB shrinks the big files for a quick look; the figures are taken at 2 GiB.
const uint64_t kBig = uint64_t(qEnvironmentVariableIntValue("DMNFS_BENCH_MIB") > 0
                                   ? qEnvironmentVariableIntValue("DMNFS_BENCH_MIB")
                                   : 2048)
                      << 20;
const std::string kEngine =
    qEnvironmentVariable("DMNFS_BENCH_ENGINE", QStringLiteral(DMNFS_BINARY)).toStdString();
const QString kMounter = qEnvironmentVariable("DMNFS_BENCH_MOUNTER", QStringLiteral(DMNFS_MOUNT_BINARY));
constexpr int kFirstByteFiles = 40;
constexpr uint64_t kSmall = 64 << 20;
constexpr size_t kAsked = 64 << 10;
constexpr int kRandomReads = 200;
std::map<std::string, double> seconds;                  // wall time of one iteration, by case
std::map<std::string, double> perSecond;                // bytes per second, by case
std::map<std::string, std::pair<double, double>> bytes; // read (or asked) and fetched, by case
// Media client cases: a 320 s 720p H.264/AAC film of about 330 MB, each run on an entry of its own.
constexpr int kClientRuns = 3;
constexpr int kScanFiles = 50;
constexpr uint64_t kScanSize = 300 << 20;
constexpr size_t kScanRead = 128 << 10; // what a scan reads of each end of a file

void pattern(uint64_t offset, char* out, size_t n) {
    // Each 8-byte word holds its own offset: cheap to make, and a misplaced byte shows.
    size_t i = 0;
    while (i < n && (offset + i) % 8) {
        const uint64_t word = (offset + i) & ~7ULL;
        out[i] = char(word >> (8 * ((offset + i) % 8)));
        ++i;
    }
    for (; i + 8 <= n; i += 8) {
        const uint64_t word = offset + i;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i) {
        const uint64_t word = (offset + i) & ~7ULL;
        out[i] = char(word >> (8 * ((offset + i) % 8)));
    }
}

bool holdsPattern(uint64_t offset, const char* data, size_t n) {
    std::vector<char> want(n);
    pattern(offset, want.data(), n);
    return std::memcmp(want.data(), data, n) == 0;
}

// The 200 offsets of the random case: 4 KiB aligned, like a reader's page-sized seeks, the same each run.
std::vector<uint64_t> randomOffsets() {
    std::mt19937_64 random(20261212);
    std::uniform_int_distribution<uint64_t> pick(0, (kBig - kAsked) / 4096);
    std::vector<uint64_t> out;
    for (int i = 0; i < kRandomReads; ++i)
        out.push_back(pick(random) * 4096);
    return out;
}

// A film made with ffmpeg: 20 s of 8 Mbit/s video (constant rate, key frames every 2 s) and stereo AAC,
// repeated to 320 s, as Matroska and as MPEG-4 with its index at the end. Empty when ffmpeg fails.
struct Film {
    QTemporaryDir dir;
    QString mkv, mp4;
    bool made = false;
    Film() {
        const QString piece = dir.filePath(QStringLiteral("piece.mkv"));
        mkv = dir.filePath(QStringLiteral("film.mkv"));
        mp4 = dir.filePath(QStringLiteral("film.mp4"));
        const QStringList quiet = {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                   QStringLiteral("error"), QStringLiteral("-y")};
        made = QProcess::execute(QStringLiteral("ffmpeg"),
                                 quiet + QStringList{QStringLiteral("-f"),
                                                     QStringLiteral("lavfi"),
                                                     QStringLiteral("-i"),
                                                     QStringLiteral("testsrc2=size=1280x720:rate=24"),
                                                     QStringLiteral("-f"),
                                                     QStringLiteral("lavfi"),
                                                     QStringLiteral("-i"),
                                                     QStringLiteral("sine=frequency=440:sample_rate=48000"),
                                                     QStringLiteral("-t"),
                                                     QStringLiteral("20"),
                                                     QStringLiteral("-vf"),
                                                     QStringLiteral("noise=alls=6:allf=t"),
                                                     QStringLiteral("-c:v"),
                                                     QStringLiteral("libx264"),
                                                     QStringLiteral("-preset"),
                                                     QStringLiteral("veryfast"),
                                                     QStringLiteral("-g"),
                                                     QStringLiteral("48"),
                                                     QStringLiteral("-b:v"),
                                                     QStringLiteral("8M"),
                                                     QStringLiteral("-minrate"),
                                                     QStringLiteral("8M"),
                                                     QStringLiteral("-maxrate"),
                                                     QStringLiteral("8M"),
                                                     QStringLiteral("-bufsize"),
                                                     QStringLiteral("8M"),
                                                     QStringLiteral("-x264-params"),
                                                     QStringLiteral("nal-hrd=cbr"),
                                                     QStringLiteral("-c:a"),
                                                     QStringLiteral("aac"),
                                                     QStringLiteral("-b:a"),
                                                     QStringLiteral("160k"),
                                                     QStringLiteral("-ac"),
                                                     QStringLiteral("2"),
                                                     QStringLiteral("-shortest"),
                                                     piece}) == 0 &&
               QProcess::execute(QStringLiteral("ffmpeg"),
                                 quiet + QStringList{QStringLiteral("-stream_loop"), QStringLiteral("15"),
                                                     QStringLiteral("-i"), piece, QStringLiteral("-c"),
                                                     QStringLiteral("copy"), QStringLiteral("-t"),
                                                     QStringLiteral("320"), mkv}) == 0 &&
               QProcess::execute(QStringLiteral("ffmpeg"),
                                 quiet + QStringList{QStringLiteral("-i"), mkv, QStringLiteral("-c"),
                                                     QStringLiteral("copy"), mp4}) == 0;
    }
};

// Serves a file of the disk by Range, read as it is sent.
void serveDiskFile(LoopbackHttpServer& http, const std::string& path, const QString& file) {
    const int fd = ::open(file.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    http.serveGenerated(path, uint64_t(st.st_size), [fd](uint64_t offset, char* out, size_t n) {
        [[maybe_unused]] auto r = ::pread(fd, out, n, off_t(offset));
    });
}

struct World {
    LoopbackHttpServer http;
    std::unique_ptr<EngineProcess> engine;
    QString mountpoint;
    bool mounted = false;
    Film film;

    World() {
        // Each client run reads a cold entry with a source path of its own, so its fetched bytes are its own.
        for (const char* kind : {"mkv", "mp4"}) {
            const QString file = QLatin1String(kind) == QLatin1String("mkv") ? film.mkv : film.mp4;
            serveDiskFile(http, std::string("/film.") + kind, file);
            for (const char* use : {"Probe", "Decode"})
                for (int i = 0; i < kClientRuns; ++i)
                    serveDiskFile(http, clientPath(use, kind, i), file);
        }
        for (int i = 0; i < kScanFiles; ++i)
            http.serveGenerated("/scan" + std::to_string(i) + ".bin", kScanSize, pattern);
        http.serveGenerated("/big.bin", kBig, pattern);
        http.serveGenerated("/random.bin", kBig, pattern);
        QJsonArray entries;
        for (const char* name : {"BigNfs.bin", "BigFuse.bin"})
            entries.append(bigEntry(QString::fromLatin1(name)));
        entries.append(
            entryJson(QStringLiteral("Random.bin"), QString::fromStdString(http.url("/random.bin")), kBig));
        for (int i = 0; i < kFirstByteFiles; ++i) {
            const std::string path = "/small" + std::to_string(i) + ".bin";
            http.serveGenerated(path, kSmall, pattern);
            const QString url = QString::fromStdString(http.url(path));
            entries.append(entryJson(QStringLiteral("Cold%1.bin").arg(i), url, kSmall));
            entries.append(entryJson(QStringLiteral("Warm%1.bin").arg(i), url, kSmall,
                                     QJsonObject{{QStringLiteral("mtime"), 1700000001}}));
            entries.append(entryJson(QStringLiteral("MountCold%1.bin").arg(i), url, kSmall,
                                     QJsonObject{{QStringLiteral("mtime"), 1700000002}}));
        }
        for (const char* kind : {"mkv", "mp4"}) {
            const qint64 size =
                QFileInfo(QLatin1String(kind) == QLatin1String("mkv") ? film.mkv : film.mp4).size();
            for (const char* use : {"Probe", "Decode"})
                for (int i = 0; i < kClientRuns; ++i) {
                    const std::string path = clientPath(use, kind, i);
                    entries.append(entryJson(QString::fromStdString(path.substr(1)),
                                             QString::fromStdString(http.url(path)), size));
                }
        }
        for (int i = 0; i < kScanFiles; ++i) {
            const std::string path = "/scan" + std::to_string(i) + ".bin";
            entries.append(entryJson(QStringLiteral("Scan%1.bin").arg(i),
                                     QString::fromStdString(http.url(path)), qint64(kScanSize)));
        }
        engine = std::make_unique<EngineProcess>(
            std::map<std::string, std::string>{{"DMNFS_BLOCK_SIZE", "1048576"}}, kEngine);
        engine->writeEntries(entries);
        engine->start();
        // Keep the disk cache to 3 GB so both 2 GiB passes stream through it.
        engine->post("control/budget", QJsonObject{{QStringLiteral("cache_gb"), 3.0}});
        mountpoint = engine->dataDir() + QStringLiteral("/Library");
        if (QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
            QDir().mkpath(mountpoint);
            QProcess mounter;
            mounter.start(kMounter, qm::Mount::fuseMountArguments(engine->nfsPort(), mountpoint, false));
            mounter.waitForFinished(30000);
            mounted = mounter.exitStatus() == QProcess::NormalExit && mounter.exitCode() == 0;
        }
    }
    ~World() {
        if (mounted) qm::Mount::forceUnmountSync(mountpoint);
        engine->stop();
    }
    static std::string clientPath(const char* use, const char* kind, int i) {
        return std::string("/") + use + std::to_string(i) + "." + kind;
    }
    // How many blocks of an entry's file the disk cache holds, once its writes have settled.
    int blocksKept(const QString& name) const {
        const QByteArray entries =
            QJsonDocument(QJsonObject{{QStringLiteral("entries"), QJsonArray{bigEntry(name)}}}).toJson();
        const QString folder =
            engine->dataDir() + QStringLiteral("/probe-cache/") +
            QString::fromLatin1(qm::dmnfs::parseEntries(entries).entries.value(0).contentIdentity());
        auto blocks = [&] { // without the one being written
            const QStringList files = QDir(folder).entryList(QDir::Files);
            return int(std::count_if(files.begin(), files.end(),
                                     [](const QString& f) { return !f.endsWith(QLatin1String(".part")); }));
        };
        int last = -1;
        int still = 0;
        waitUntil([&] {
            still = std::exchange(last, blocks()) == last ? still + 1 : 0;
            return still >= 200; // the disk thread may pause a while on a busy machine
        });
        return last;
    }
    QJsonObject bigEntry(const QString& name) const {
        return entryJson(name, QString::fromStdString(http.url("/big.bin")), qint64(kBig));
    }
    std::string onMount(const QString& name) const {
        return (mountpoint + QLatin1Char('/') + name).toStdString();
    }
    static std::unique_ptr<World>& slot() {
        static std::unique_ptr<World> w;
        return w;
    }
    static World& get() {
        if (!slot()) slot() = std::make_unique<World>();
        return *slot();
    }
};

bool needMount(benchmark::State& state) {
    if (World::get().mounted) return true;
    state.SkipWithError("the FUSE mount is not available (/dev/fuse, dmnfs-mount)");
    for (auto _ : state) {
    }
    return false;
}

// One HTTP Range request on a fresh connection, the body read into `out` (when given); the body's size.
uint64_t directRange(uint16_t port, const std::string& path, uint64_t from, uint64_t to,
                     char* out = nullptr) {
    std::vector<char> buf(1 << 20);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(from) + "-" +
                            std::to_string(to) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    std::string head;
    ssize_t r;
    uint64_t body = 0;
    bool inBody = false;
    auto keep = [&](const char* data, size_t n) {
        if (out) std::memcpy(out + body, data, std::min<size_t>(n, to - from + 1 - body));
        body += n;
    };
    while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
        if (!inBody) {
            head.append(buf.data(), size_t(r));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            inBody = true;
            keep(head.data() + end + 4, head.size() - end - 4);
        } else {
            keep(buf.data(), size_t(r));
        }
    }
    ::close(fd);
    return body;
}

// --- the first 64 KiB of a cold file

// The median of a case's iterations, beside the mean the row shows: on a loaded machine a few stalls of
// the scheduler move the mean of 40 short reads more than what the reads themselves cost.
std::map<std::string, double> medianSeconds;
class Laps {
  public:
    Laps(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {}
    ~Laps() {
        if (laps_.empty()) return;
        std::sort(laps_.begin(), laps_.end());
        const double median = laps_[laps_.size() / 2];
        state_.counters["median_ms"] = median * 1e3;
        medianSeconds[name_] = median;
    }
    void start() { started_ = std::chrono::steady_clock::now(); }
    void stop() {
        laps_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    }

  private:
    benchmark::State& state_;
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    std::vector<double> laps_;
};

void BM_First64KDirect(benchmark::State& state) {
    World& w = World::get();
    std::vector<char> buf(kAsked);
    int i = 0;
    Laps laps(state, "BM_First64KDirect");
    for (auto _ : state) {
        laps.start();
        const std::string path = "/small" + std::to_string(i++ % kFirstByteFiles) + ".bin";
        if (directRange(w.http.port(), path, 0, kAsked - 1, buf.data()) != kAsked ||
            !holdsPattern(0, buf.data(), kAsked))
            state.SkipWithError("short or wrong read");
        laps.stop();
    }
}

void first64KOverNfs(benchmark::State& state, const char* prefix) {
    World& w = World::get();
    NfsClient nfs(w.engine->nfsPort());
    std::vector<char> buf(kAsked);
    int i = 0;
    Laps laps(state, std::string("BM_First64K") + prefix + "Nfs");
    for (auto _ : state) {
        laps.start();
        // Appended piece by piece: g++ 12 warns falsely (stringop-overflow) on "/" + std::string(...).
        std::string name(1, '/');
        name.append(prefix).append(std::to_string(i++ % kFirstByteFiles)).append(".bin");
        nfsfh* fh = nullptr;
        nfs_open(nfs.context(), name.c_str(), O_RDONLY, &fh);
        if (nfs_pread(nfs.context(), fh, 0, kAsked, buf.data()) != int(kAsked) ||
            !holdsPattern(0, buf.data(), kAsked))
            state.SkipWithError("read failed");
        nfs_close(nfs.context(), fh);
        laps.stop();
    }
}

void BM_First64KColdNfs(benchmark::State& state) {
    first64KOverNfs(state, "Cold");
}

void BM_First64KWarmNfs(benchmark::State& state) {
    World& w = World::get();
    QJsonArray names;
    for (int i = 0; i < kFirstByteFiles; ++i)
        names.append(QStringLiteral("Warm%1.bin").arg(i));
    w.engine->post("control/warm-pending", QJsonObject{{QStringLiteral("names"), names}});
    waitUntil(
        [&] {
            for (const QJsonValue& v : w.engine->status().value(QStringLiteral("entries")).toArray())
                if (v[QStringLiteral("name")].toString().startsWith(QLatin1String("Warm")) &&
                    !v[QStringLiteral("probe_ready")].toBool())
                    return false;
            return true;
        },
        std::chrono::seconds(120));
    first64KOverNfs(state, "Warm");
}

void BM_First64KColdMount(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    std::vector<char> buf(kAsked);
    int i = 0;
    Laps laps(state, "BM_First64KColdMount");
    for (auto _ : state) {
        laps.start();
        const std::string path = w.onMount(QStringLiteral("MountCold%1.bin").arg(i++ % kFirstByteFiles));
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (::pread(fd, buf.data(), kAsked, 0) != ssize_t(kAsked) || !holdsPattern(0, buf.data(), kAsked))
            state.SkipWithError("read failed");
        ::close(fd);
        laps.stop();
    }
}

// --- 200 random 64 KiB reads of a cold 2 GiB file

void BM_Random64KDirect(benchmark::State& state) {
    World& w = World::get();
    const std::vector<uint64_t> offsets = randomOffsets();
    std::vector<char> buf(kAsked);
    for (auto _ : state) {
        for (uint64_t at : offsets)
            if (directRange(w.http.port(), "/big.bin", at, at + kAsked - 1, buf.data()) != kAsked ||
                !holdsPattern(at, buf.data(), kAsked))
                state.SkipWithError("short or wrong read");
    }
}

void BM_Random64KMount(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    const std::vector<uint64_t> offsets = randomOffsets();
    std::vector<char> buf(kAsked);
    const uint64_t before = w.http.bytesSent("/random.bin");
    for (auto _ : state) {
        const int fd = ::open(w.onMount(QStringLiteral("Random.bin")).c_str(), O_RDONLY);
        for (uint64_t at : offsets)
            if (::pread(fd, buf.data(), kAsked, off_t(at)) != ssize_t(kAsked) ||
                !holdsPattern(at, buf.data(), kAsked))
                state.SkipWithError("short or wrong read");
        ::close(fd);
    }
    // What the engine fetched from the source for these reads, read-ahead included, once it settles.
    uint64_t fetched = 0;
    waitUntil([&] {
        const uint64_t now = w.http.bytesSent("/random.bin");
        const bool settled = now == fetched;
        fetched = now;
        return settled;
    });
    state.counters["asked_MB"] = double(kRandomReads * kAsked) / 1e6;
    state.counters["fetched_MB"] = double(fetched - before) / 1e6;
    bytes["BM_Random64KMount"] = {double(kRandomReads * kAsked), double(fetched - before)};
}

// --- sequential reads of a cold 2 GiB file

void BM_SequentialDirect(benchmark::State& state) {
    World& w = World::get();
    constexpr uint64_t kRange = 16 << 20;
    for (auto _ : state) {
        uint64_t total = 0;
        for (uint64_t at = 0; at < kBig; at += kRange)
            total += directRange(w.http.port(), "/big.bin", at, at + kRange - 1);
        if (total != kBig) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
}

// Through libnfs with eight 1 MiB READs in flight, as a kernel client's read-ahead keeps them.
void BM_SequentialNfs(benchmark::State& state) {
    World& w = World::get();
    NfsClient nfs(w.engine->nfsPort());
    constexpr int kInFlight = 8;
    constexpr uint64_t kRead = 1 << 20;
    struct Pipeline {
        nfs_context* nfs = nullptr;
        nfsfh* fh = nullptr;
        uint64_t next = 0;
        uint64_t total = 0;
        int inFlight = 0;
        bool failed = false;
        static void done(int status, nfs_context*, void*, void* self) {
            auto* p = static_cast<Pipeline*>(self);
            --p->inFlight;
            if (status < 0)
                p->failed = true;
            else
                p->total += uint64_t(status);
            p->issue();
        }
        void issue() {
            while (!failed && inFlight < kInFlight && next < kBig) {
                if (nfs_pread_async(nfs, fh, next, kRead, &Pipeline::done, this) != 0) {
                    failed = true;
                    return;
                }
                next += kRead;
                ++inFlight;
            }
        }
    };
    for (auto _ : state) {
        Pipeline p;
        p.nfs = nfs.context();
        if (nfs_open(p.nfs, "/BigNfs.bin", O_RDONLY, &p.fh) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        p.issue();
        while (p.inFlight > 0) {
            pollfd fd{nfs_get_fd(p.nfs), short(nfs_which_events(p.nfs)), 0};
            if (::poll(&fd, 1, 10000) <= 0 || nfs_service(p.nfs, fd.revents) < 0) {
                p.failed = true;
                break;
            }
        }
        nfs_close(p.nfs, p.fh);
        if (p.failed || p.total != kBig) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
    state.counters["blocks_kept"] = w.blocksKept(QStringLiteral("BigNfs.bin"));
}

// What the disk takes of the same writes the cache makes for a 2 GiB read (1 MiB files, each written
// beside its place and renamed), in the engine's data folder: the pace a reader of a source faster than
// the disk is held to, since every block fetched is kept.
void BM_CacheDiskWrite(benchmark::State& state) {
    World& w = World::get();
    const QString folder = w.engine->dataDir() + QStringLiteral("/disk-bench");
    QDir().mkpath(folder);
    std::vector<char> block(1 << 20);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBig >> 20; ++i) {
            pattern(i << 20, block.data(), block.size());
            const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QString::number(i));
            const QByteArray temp = path + ".part";
            const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, block.data(), block.size()) != ssize_t(block.size()) ||
                ::close(fd) != 0 || ::rename(temp.constData(), path.constData()) != 0)
                state.SkipWithError("cannot write");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
    QDir(folder).removeRecursively();
}

void BM_SequentialMount(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    std::vector<char> buf(1 << 20);
    const std::string path = w.onMount(QStringLiteral("BigFuse.bin"));
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        uint64_t total = 0;
        ssize_t r;
        while ((r = ::read(fd, buf.data(), buf.size())) > 0)
            total += uint64_t(r);
        ::close(fd);
        if (total != kBig) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
    state.counters["blocks_kept"] = w.blocksKept(QStringLiteral("BigFuse.bin"));
}

// --- media clients

// What the engine fetched from these source paths, once it has settled (read-ahead included).
uint64_t settledBytes(LoopbackHttpServer& http, const std::vector<std::string>& paths) {
    auto sum = [&] {
        uint64_t n = 0;
        for (const std::string& p : paths)
            n += http.bytesSent(p);
        return n;
    };
    uint64_t last = ~0ULL;
    waitUntil([&] {
        const uint64_t now = sum();
        return std::exchange(last, now) == now;
    });
    return last;
}

QStringList probeArgs(const QString& input) {
    return {QStringLiteral("-v"), QStringLiteral("verbose"), QStringLiteral("-show_format"),
            QStringLiteral("-show_streams"), input};
}

QStringList decodeArgs(const QString& input) {
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-v"),
            QStringLiteral("verbose"),
            QStringLiteral("-ss"),
            QStringLiteral("90"),
            QStringLiteral("-i"),
            input,
            QStringLiteral("-t"),
            QStringLiteral("5"),
            QStringLiteral("-f"),
            QStringLiteral("null"),
            QStringLiteral("-")};
}

bool needFilm(benchmark::State& state) {
    if (World::get().film.made) return true;
    state.SkipWithError("ffmpeg could not make the film");
    for (auto _ : state) {
    }
    return false;
}

// The client against the source itself over HTTP.
void clientDirect(benchmark::State& state, const QString& program, QStringList (*args)(const QString&),
                  const char* kind) {
    if (!needFilm(state)) return;
    World& w = World::get();
    const QString url = QString::fromStdString(w.http.url(std::string("/film.") + kind));
    for (auto _ : state)
        if (runMediaClient(program, args(url)) < 0) state.SkipWithError("the client failed");
}

// The client through the mount, each run on a cold entry.
void clientMount(benchmark::State& state, const QString& program, QStringList (*args)(const QString&),
                 const char* use, const char* kind, const char* name) {
    if (!needFilm(state) || !needMount(state)) return;
    World& w = World::get();
    std::vector<std::string> paths;
    for (int i = 0; i < kClientRuns; ++i)
        paths.push_back(World::clientPath(use, kind, i));
    const uint64_t before = settledBytes(w.http, paths);
    double read = 0;
    int i = 0;
    for (auto _ : state) {
        const double n = runMediaClient(program, args(QString::fromStdString(w.onMount(QString::fromStdString(
                                                     paths[size_t(i++) % paths.size()].substr(1))))));
        if (n < 0) state.SkipWithError("the client failed");
        read += n;
    }
    const double fetched = double(settledBytes(w.http, paths) - before);
    const double runs = double(std::max<int64_t>(1, state.iterations()));
    state.counters["read_MB"] = read / runs / 1e6;
    state.counters["fetched_MB"] = fetched / runs / 1e6;
    bytes[name] = {read / runs, fetched / runs};
}

void BM_ProbeMkvDirect(benchmark::State& s) {
    clientDirect(s, QStringLiteral("ffprobe"), probeArgs, "mkv");
}
void BM_ProbeMkvMount(benchmark::State& s) {
    clientMount(s, QStringLiteral("ffprobe"), probeArgs, "Probe", "mkv", "BM_ProbeMkvMount");
}
void BM_ProbeMp4Direct(benchmark::State& s) {
    clientDirect(s, QStringLiteral("ffprobe"), probeArgs, "mp4");
}
void BM_ProbeMp4Mount(benchmark::State& s) {
    clientMount(s, QStringLiteral("ffprobe"), probeArgs, "Probe", "mp4", "BM_ProbeMp4Mount");
}
void BM_DecodeMkvDirect(benchmark::State& s) {
    clientDirect(s, QStringLiteral("ffmpeg"), decodeArgs, "mkv");
}
void BM_DecodeMkvMount(benchmark::State& s) {
    clientMount(s, QStringLiteral("ffmpeg"), decodeArgs, "Decode", "mkv", "BM_DecodeMkvMount");
}
void BM_DecodeMp4Direct(benchmark::State& s) {
    clientDirect(s, QStringLiteral("ffmpeg"), decodeArgs, "mp4");
}
void BM_DecodeMp4Mount(benchmark::State& s) {
    clientMount(s, QStringLiteral("ffmpeg"), decodeArgs, "Decode", "mp4", "BM_DecodeMp4Mount");
}

// A library scan: the head and the tail of each of 50 files, one file after another.
void BM_ScanDirect(benchmark::State& state) {
    World& w = World::get();
    std::vector<char> buf(kScanRead);
    for (auto _ : state)
        for (int i = 0; i < kScanFiles; ++i) {
            const std::string path = "/scan" + std::to_string(i) + ".bin";
            for (uint64_t at : {uint64_t(0), kScanSize - kScanRead})
                if (directRange(w.http.port(), path, at, at + kScanRead - 1, buf.data()) != kScanRead)
                    state.SkipWithError("short read");
        }
}

void BM_ScanMount(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    std::vector<std::string> paths;
    for (int i = 0; i < kScanFiles; ++i)
        paths.push_back("/scan" + std::to_string(i) + ".bin");
    const uint64_t before = settledBytes(w.http, paths);
    std::vector<char> buf(kScanRead);
    for (auto _ : state)
        for (int i = 0; i < kScanFiles; ++i) {
            const int fd = ::open(w.onMount(QStringLiteral("Scan%1.bin").arg(i)).c_str(), O_RDONLY);
            for (uint64_t at : {uint64_t(0), kScanSize - kScanRead})
                if (::pread(fd, buf.data(), kScanRead, off_t(at)) != ssize_t(kScanRead) ||
                    !holdsPattern(at, buf.data(), kScanRead))
                    state.SkipWithError("short or wrong read");
            ::close(fd);
        }
    const double asked = double(kScanFiles) * 2 * kScanRead;
    const double fetched = double(settledBytes(w.http, paths) - before);
    state.counters["asked_MB"] = asked / 1e6;
    state.counters["fetched_MB"] = fetched / 1e6;
    bytes["BM_ScanMount"] = {asked, fetched};
}

void BM_EngineMemory20kEntries(benchmark::State& state) {
    for (auto _ : state) {
        EngineProcess engine;
        QJsonArray entries;
        for (int i = 0; i < 20000; ++i) {
            const QString name = i % 2
                                     ? QStringLiteral("Film %1 (2001) - 2160p.mkv").arg(i)
                                     : QStringLiteral("Show %1 (2010)/Season 01/Show %1 (2010) - S01E%2.mkv")
                                           .arg(i / 40)
                                           .arg(i % 40);
            entries.append(entryJson(
                name,
                QStringLiteral("https://%1.download.example.net/d/ABCDEFGH%2/file.mkv").arg(i % 50).arg(i),
                1610612736 + i,
                QJsonObject{
                    {QStringLiteral("rd_link"), QStringLiteral("https://real-debrid.com/d/X%1").arg(i)},
                    {QStringLiteral("size_verified"), true}}));
        }
        engine.writeEntries(entries);
        engine.start();
        engine.request("POST", "control/reload");
        engine.status();
        {
            NfsClient nfs(engine.nfsPort());
            benchmark::DoNotOptimize(nfs.list("/"));
        }
        QFile status(QStringLiteral("/proc/%1/status").arg(engine.pid()));
        status.open(QIODevice::ReadOnly);
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                state.counters["peak_rss_MiB"] = line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
            if (line.startsWith("VmRSS:"))
                state.counters["rss_MiB"] = line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
        }
        engine.stop();
    }
}

BENCHMARK(BM_First64KDirect)->Iterations(kFirstByteFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_First64KColdMount)->Iterations(kFirstByteFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_First64KColdNfs)->Iterations(kFirstByteFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_First64KWarmNfs)->Iterations(kFirstByteFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Random64KDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Random64KMount)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialNfs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialMount)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheDiskWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeMkvDirect)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeMkvMount)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeMp4Direct)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeMp4Mount)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMkvDirect)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMkvMount)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMp4Direct)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMp4Mount)->Iterations(kClientRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanMount)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineMemory20kEntries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each case's time and throughput so the ratios come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name().substr(0, r.benchmark_name().find('/'));
            seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) perSecond[name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void ratio(const char* what, const std::string& through, const std::string& direct) {
    if (seconds.count(through) && seconds.count(direct) && seconds[direct] > 0)
        std::printf("%s: %.2f ms against %.2f ms direct (%.2fx)", what, seconds[through] * 1e3,
                    seconds[direct] * 1e3, seconds[through] / seconds[direct]);
    else
        return;
    if (bytes.count(through) && bytes[through].first > 0)
        std::printf("; %.2f MB read, %.2f MB fetched (%.2fx)", bytes[through].first / 1e6,
                    bytes[through].second / 1e6, bytes[through].second / bytes[through].first);
    std::printf("\n");
}

// The goal for the first bytes of a cold file: at most twice direct and 2 ms, by the medians.
void firstBytes(const char* what, const std::string& through) {
    const std::string direct = "BM_First64KDirect";
    if (!medianSeconds.count(through) || !medianSeconds.count(direct)) return;
    const double t = medianSeconds[through] * 1e3;
    const double d = medianSeconds[direct] * 1e3;
    std::printf("%s, medians: %.2f ms against %.2f ms direct (goal %.2f ms: %s)\n", what, t, d, 2 * d + 2,
                t <= 2 * d + 2 ? "met" : "not met");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ratio("first 64 KiB of a cold file, mount", "BM_First64KColdMount", "BM_First64KDirect");
    ratio("first 64 KiB of a cold file, libnfs", "BM_First64KColdNfs", "BM_First64KDirect");
    firstBytes("first 64 KiB of a cold file, mount", "BM_First64KColdMount");
    firstBytes("first 64 KiB of a cold file, libnfs", "BM_First64KColdNfs");
    ratio("200 random 64 KiB reads, mount", "BM_Random64KMount", "BM_Random64KDirect");
    ratio("ffprobe of a .mkv film, mount", "BM_ProbeMkvMount", "BM_ProbeMkvDirect");
    ratio("ffprobe of a .mp4 film, mount", "BM_ProbeMp4Mount", "BM_ProbeMp4Direct");
    ratio("5 s seek-and-decode of a .mkv film, mount", "BM_DecodeMkvMount", "BM_DecodeMkvDirect");
    ratio("5 s seek-and-decode of a .mp4 film, mount", "BM_DecodeMp4Mount", "BM_DecodeMp4Direct");
    ratio("head-and-tail scan of 50 files, mount", "BM_ScanMount", "BM_ScanDirect");
    const double direct = perSecond["BM_SequentialDirect"];
    const double disk = perSecond["BM_CacheDiskWrite"];
    for (const char* name : {"BM_SequentialNfs", "BM_SequentialMount"})
        if (direct > 0 && perSecond[name] > 0)
            std::printf("%s: %.0f MB/s, %.2f of the direct HTTP Range read (%.0f MB/s), %.2f of the disk's "
                        "pace for the cache's writes (%.0f MB/s)\n",
                        name, perSecond[name] / 1e6, perSecond[name] / direct, direct / 1e6,
                        disk > 0 ? perSecond[name] / disk : 0.0, disk / 1e6);
    World::slot().reset(); // unmounts and ends the engine while the application object is there
    benchmark::Shutdown();
    return 0;
}
