// The library engine against a loopback HTTP server with Range support, each case against a direct read
// of the same bytes from the same server by a client that keeps its connection (a plain keep-alive HTTP
// client; ffmpeg's own with "-multiple_requests 1"). Each case runs in rounds, a direct run and a run
// through the FUSE mount in turn, each mount run on a cold entry of its own, and reports the min and the
// median of each side (and a summary with the goals at the end of the run):
//  - the first 64 KiB of a cold file: through the mount (open + read), through libnfs, direct (40 files);
//  - 200 random 64 KiB reads of a cold 2 GiB file through the mount, with the bytes fetched from the
//    source against the bytes asked;
//  - a sequential read of a cold 2 GiB file through libnfs (eight reads in flight) and through the mount,
//    with the blocks of it the disk cache kept, and the disk's own pace for the cache's writes;
//  - media clients through the mount against the same clients reading the source over HTTP: an ffprobe
//    of a film (.mkv and .mp4), a 5 s seek-and-decode at 90 s (ffmpeg -ss 90 -t 5), a whole-film remux
//    (ffmpeg -c copy, which reads 32 KiB at a time), and a head-and-tail scan of 50 cold files in a row as
//    a library scan reads them (also of files whose host names their bytes by a steady ETag, by a tag of
//    each answer's own, or by two servers each with its own); with the bytes the client read (ffmpeg's own
//    count) or asked, and the bytes the engine fetched for them;
//  - the engine's memory under clients that send reads of a megabyte and never read an answer;
//  - peak memory (VmHWM) of the engine serving 20,000 entries.
// Run: build with -DQM_BUILD_BENCH=ON, then ./bench/dmnfs/dmnfs_bench (the mount cases need /dev/fuse).
// DMNFS_BENCH_ENGINE and DMNFS_BENCH_MOUNTER name another build's engine and mounter to measure, so two
// builds can be compared in one session under the same load; DMNFS_BENCH_ROUNDS sets the rounds (5).
#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <nfsc/libnfs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>

#include "EngineHarness.h"
#include "Entries.h"
#include "LoopbackHttpServer.h"
#include "Xdr.h"
#include "platform/Mount.h"

using namespace qm::test;

namespace {

// DMNFS_BENCH_MIB shrinks the big files for a quick look; the figures are taken at 2 GiB.
const uint64_t kBig = uint64_t(qEnvironmentVariableIntValue("DMNFS_BENCH_MIB") > 0
                                   ? qEnvironmentVariableIntValue("DMNFS_BENCH_MIB")
                                   : 2048)
                      << 20;
const int kRounds = qEnvironmentVariableIntValue("DMNFS_BENCH_ROUNDS") > 0
                        ? qEnvironmentVariableIntValue("DMNFS_BENCH_ROUNDS")
                        : 5;
const std::string kEngine =
    qEnvironmentVariable("DMNFS_BENCH_ENGINE", QStringLiteral(DMNFS_BINARY)).toStdString();
const QString kMounter = qEnvironmentVariable("DMNFS_BENCH_MOUNTER", QStringLiteral(DMNFS_MOUNT_BINARY));
constexpr int kFirstByteFiles = 40;
constexpr uint64_t kSmall = 64 << 20;
constexpr size_t kAsked = 64 << 10;
constexpr int kRandomReads = 200;
// Media client cases: a 320 s 720p H.264/AAC film of about 330 MB.
constexpr int kScanFiles = 50;
constexpr uint64_t kScanSize = 300 << 20;
constexpr size_t kScanRead = 128 << 10; // what a scan reads of each end of a file
// The hosts a scan meets, by how they name a file's bytes (ETags): one tag that holds; a tag of its own at
// each answer; two servers behind the address, each with its own tag, one picked at random for each
// request, answering If-Match as HTTP says or refusing every one (412, as servers whose ETags are weak).
struct Naming {
    const char* name;
    const char* etag;
    bool refusesIfMatch = false;
};
constexpr Naming kNamings[] = {
    {"a steady ETag", "\"steady\""},
    {"an ETag of its own at each answer", "\"#\""},
    {"two servers, each its own ETag", "\"%\""},
    {"two servers, each its own ETag, refusing If-Match", "\"%\"", true},
};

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

// One side of a case: the time of each run, and the bytes read (or asked) and fetched over all runs.
struct Side {
    std::vector<double> seconds;
    double read = 0;
    double fetched = 0;
    double min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        if (seconds.empty()) return 0;
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};
struct Case {
    Side direct, mount;
};
std::map<std::string, Case> cases;    // by name, in the order of the summary
std::map<std::string, double> values; // other figures of the summary

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, const std::string& name) {
    const Case& c = cases[name];
    state.counters["direct_min_ms"] = c.direct.min() * 1e3;
    state.counters["direct_median_ms"] = c.direct.median() * 1e3;
    state.counters["mount_min_ms"] = c.mount.min() * 1e3;
    state.counters["mount_median_ms"] = c.mount.median() * 1e3;
    if (c.mount.read > 0) {
        state.counters["read_MB"] = c.mount.read / double(c.mount.seconds.size()) / 1e6;
        state.counters["fetched_MB"] = c.mount.fetched / double(c.mount.seconds.size()) / 1e6;
    }
}

// An HTTP/1.1 client on one connection that it keeps, as a media player's or a browser's: Range requests
// one after another, each answer read to its announced length.
class KeepAliveClient {
  public:
    explicit KeepAliveClient(uint16_t port) : port_(port) {}
    ~KeepAliveClient() { disconnect(); }
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // The bytes [from, to] of `path` into `out` (when given); the body's size, 0 on failure.
    uint64_t range(const std::string& path, uint64_t from, uint64_t to, char* out = nullptr) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !connect()) return 0;
            const std::string req = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(from) +
                                    "-" + std::to_string(to) + "\r\n\r\n";
            if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
                const uint64_t n = answer(out, to - from + 1);
                if (n > 0) return n;
            }
            disconnect(); // the server closed a connection it had kept: once more on a fresh one
        }
        return 0;
    }

  private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        disconnect();
        return false;
    }
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffered_.clear();
    }
    bool fill() {
        char chunk[1 << 16];
        const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
        if (r <= 0) return false;
        buffered_.append(chunk, size_t(r));
        return true;
    }
    uint64_t answer(char* out, uint64_t room) {
        size_t end;
        while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        std::string head = buffered_.substr(0, end);
        buffered_.erase(0, end + 4);
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        const size_t at = head.find("content-length:");
        if (at == std::string::npos) return 0;
        const uint64_t length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        uint64_t got = 0;
        auto take = [&](const char* data, size_t n) {
            if (out) std::memcpy(out + got, data, size_t(std::min<uint64_t>(n, room - std::min(room, got))));
            got += n;
        };
        const size_t first = size_t(std::min<uint64_t>(length, buffered_.size()));
        take(buffered_.data(), first);
        buffered_.erase(0, first);
        std::vector<char> chunk(1 << 20);
        while (got < length) {
            const ssize_t r =
                ::recv(fd_, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), length - got)), 0);
            if (r <= 0) return 0;
            take(chunk.data(), size_t(r));
        }
        return got;
    }

    uint16_t port_;
    int fd_ = -1;
    std::string buffered_;
};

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
    std::vector<std::unique_ptr<ChangingSource>> named; // the scan's files behind hosts that name them
    std::unique_ptr<EngineProcess> engine;
    QString mountpoint;
    bool mounted = false;
    Film film;

    World() {
        QJsonArray entries;
        auto add = [&](const QString& name, const std::string& path, qint64 size) {
            entries.append(entryJson(name, QString::fromStdString(http.url(path)), size));
        };
        // Each mount run reads cold entries with source paths of their own, so the bytes it fetched are
        // its own.
        for (const char* kind : {"mkv", "mp4"}) {
            const QString file = QLatin1String(kind) == QLatin1String("mkv") ? film.mkv : film.mp4;
            const qint64 size = QFileInfo(file).size();
            serveDiskFile(http, std::string("/film.") + kind, file);
            for (const char* use : {"Probe", "Decode", "Remux"})
                for (int i = 0; i < kRounds; ++i) {
                    const std::string path = clientPath(use, kind, i);
                    serveDiskFile(http, path, file);
                    add(QString::fromStdString(path.substr(1)), path, size);
                }
        }
        for (int r = 0; r < kRounds; ++r)
            for (int i = 0; i < kScanFiles; ++i) {
                const std::string path = scanPath(r, i);
                http.serveGenerated(path, kScanSize, pattern);
                add(QString::fromStdString(path.substr(1)), path, qint64(kScanSize));
            }
        for (int n = 0; n < int(std::size(kNamings)); ++n)
            for (int r = 0; r < kRounds; ++r)
                for (int i = 0; i < kScanFiles; ++i) {
                    const std::string path = namedScanPath(n, r, i);
                    named.push_back(std::make_unique<ChangingSource>(
                        http, path, ChangingSource::Version{kScanSize, kNamings[n].etag, "", pattern}, true,
                        ChangingSource::atRandom(uint64_t(1000 * n + 50 * r + i))));
                    if (kNamings[n].refusesIfMatch) named.back()->refuseEveryIfMatch();
                    add(QString::fromStdString(path.substr(1)), path, qint64(kScanSize));
                }
        http.serveGenerated("/big.bin", kBig, pattern);
        for (int r = 0; r < kRounds; ++r) {
            for (const char* use : {"random", "seqnfs", "seqfuse"}) {
                const std::string path = roundPath(use, r);
                http.serveGenerated(path, kBig, pattern);
                add(QString::fromStdString(path.substr(1)), path, qint64(kBig));
            }
        }
        for (int i = 0; i < kFirstByteFiles; ++i) {
            const std::string path = "/small" + std::to_string(i) + ".bin";
            http.serveGenerated(path, kSmall, pattern);
            for (const char* use : {"Cold", "Warm", "MountCold"}) {
                std::string own(1, '/'); // built piece by piece: g++ 12 warns falsely on "/" + std::string
                own.append(use).append(std::to_string(i)).append(".bin");
                http.serveGenerated(own, kSmall, pattern);
                add(QString::fromStdString(own.substr(1)), own, qint64(kSmall));
            }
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
    static std::string scanPath(int round, int i) {
        return "/scan" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
    }
    static std::string namedScanPath(int naming, int round, int i) {
        return "/named" + std::to_string(naming) + "-" + std::to_string(round) + "-" + std::to_string(i) +
               ".bin";
    }
    static std::string roundPath(const char* use, int round) {
        return std::string("/") + use + std::to_string(round) + ".bin";
    }
    // How many blocks of an entry's file the disk cache holds, once its writes have settled.
    int blocksKept(const std::string& path) const {
        const QByteArray entries =
            QJsonDocument(
                QJsonObject{{QStringLiteral("entries"),
                             QJsonArray{entryJson(QString::fromStdString(path.substr(1)),
                                                  QString::fromStdString(http.url(path)), qint64(kBig))}}})
                .toJson();
        const QString folder =
            engine->dataDir() + QStringLiteral("/probe-cache/") +
            QString::fromLatin1(qm::dmnfs::parseEntries(entries).entries.value(0).contentIdentity());
        auto blocks = [&] { // without the one being written, nor the record of the file's source
            const QStringList files = QDir(folder).entryList(QDir::Files);
            return int(std::count_if(files.begin(), files.end(), [](const QString& f) {
                bool block = false;
                f.toLongLong(&block);
                return block;
            }));
        };
        int last = -1;
        int still = 0;
        waitUntil([&] {
            still = std::exchange(last, blocks()) == last ? still + 1 : 0;
            return still >= 200; // the disk thread may pause a while on a busy machine
        });
        return last;
    }
    std::string onMount(const std::string& path) const {
        return (mountpoint + QLatin1Char('/')).toStdString() + path.substr(1);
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

// What the engine fetched from these source paths, once it has settled (read-ahead included).
uint64_t settledBytes(LoopbackHttpServer& http, const std::vector<std::string>& paths) {
    auto sum = [&] {
        uint64_t n = 0;
        for (const std::string& p : paths)
            n += http.bytesSent(p);
        return n;
    };
    uint64_t last = ~0ULL;
    int still = 0;
    waitUntil([&] {
        still = std::exchange(last, sum()) == last ? still + 1 : 0;
        return still >= 30;
    });
    return last;
}

// --- the first 64 KiB of a cold file

void BM_First64K(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    std::vector<char> buf(kAsked);
    KeepAliveClient direct(w.http.port());
    Case& c = cases["first 64 KiB of a cold file"];
    for (auto _ : state)
        for (int i = 0; i < kFirstByteFiles; ++i) {
            auto start = std::chrono::steady_clock::now();
            if (direct.range("/small" + std::to_string(i) + ".bin", 0, kAsked - 1, buf.data()) != kAsked ||
                !holdsPattern(0, buf.data(), kAsked))
                state.SkipWithError("short or wrong read");
            c.direct.seconds.push_back(secondsSince(start));
            start = std::chrono::steady_clock::now();
            const int fd = ::open(w.onMount("/MountCold" + std::to_string(i) + ".bin").c_str(), O_RDONLY);
            if (::pread(fd, buf.data(), kAsked, 0) != ssize_t(kAsked) || !holdsPattern(0, buf.data(), kAsked))
                state.SkipWithError("read failed");
            ::close(fd);
            c.mount.seconds.push_back(secondsSince(start));
        }
    report(state, "first 64 KiB of a cold file");
}

void first64KOverNfs(benchmark::State& state, const char* prefix) {
    World& w = World::get();
    NfsClient nfs(w.engine->nfsPort());
    std::vector<char> buf(kAsked);
    Side side;
    for (auto _ : state)
        for (int i = 0; i < kFirstByteFiles; ++i) {
            const auto start = std::chrono::steady_clock::now();
            // Appended piece by piece: g++ 12 warns falsely (stringop-overflow) on "/" + std::string(...).
            std::string name(1, '/');
            name.append(prefix).append(std::to_string(i)).append(".bin");
            nfsfh* fh = nullptr;
            nfs_open(nfs.context(), name.c_str(), O_RDONLY, &fh);
            if (nfs_pread(nfs.context(), fh, 0, kAsked, buf.data()) != int(kAsked) ||
                !holdsPattern(0, buf.data(), kAsked))
                state.SkipWithError("read failed");
            nfs_close(nfs.context(), fh);
            side.seconds.push_back(secondsSince(start));
        }
    state.counters["min_ms"] = side.min() * 1e3;
    state.counters["median_ms"] = side.median() * 1e3;
    values[std::string("first 64 KiB through libnfs, ") + prefix + ", median ms"] = side.median() * 1e3;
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

// --- 200 random 64 KiB reads of a cold 2 GiB file

void BM_Random64K(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    const std::vector<uint64_t> offsets = randomOffsets();
    std::vector<char> buf(kAsked);
    Case& c = cases["200 random 64 KiB reads"];
    Side held;
    for (auto _ : state)
        for (int r = 0; r < kRounds; ++r) {
            KeepAliveClient direct(w.http.port());
            auto start = std::chrono::steady_clock::now();
            for (uint64_t at : offsets)
                if (direct.range("/big.bin", at, at + kAsked - 1, buf.data()) != kAsked ||
                    !holdsPattern(at, buf.data(), kAsked))
                    state.SkipWithError("short or wrong read");
            c.direct.seconds.push_back(secondsSince(start));
            const std::string path = World::roundPath("random", r);
            const int fd = ::open(w.onMount(path).c_str(), O_RDONLY);
            auto readAll = [&] {
                for (uint64_t at : offsets)
                    if (::pread(fd, buf.data(), kAsked, off_t(at)) != ssize_t(kAsked) ||
                        !holdsPattern(at, buf.data(), kAsked))
                        state.SkipWithError("short or wrong read");
            };
            start = std::chrono::steady_clock::now();
            readAll();
            c.mount.seconds.push_back(secondsSince(start));
            c.mount.read += double(kRandomReads * kAsked);
            c.mount.fetched += double(settledBytes(w.http, {path}));
            // Again, the kernel's pages dropped: what the way through the mount costs when the engine
            // holds the bytes (the part of a cold read that is not the source's).
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            start = std::chrono::steady_clock::now();
            readAll();
            held.seconds.push_back(secondsSince(start));
            ::close(fd);
        }
    report(state, "200 random 64 KiB reads");
    state.counters["held_median_ms"] = held.median() * 1e3;
    values["200 random 64 KiB reads through the mount, the engine holding them, median ms"] =
        held.median() * 1e3;
}

// The same 200 reads by Qt's HTTP client (as the engine fetches), one at a time on its kept connection:
// what Qt's stack, on a thread of its own, adds to a request over a plain client.
void BM_Random64KQt(benchmark::State& state) {
    World& w = World::get();
    const std::vector<uint64_t> offsets = randomOffsets();
    QNetworkAccessManager network;
    Side side;
    for (auto _ : state)
        for (int r = 0; r < kRounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t at : offsets) {
                QNetworkRequest request(QUrl(QString::fromStdString(w.http.url("/big.bin"))));
                request.setRawHeader("Range", "bytes=" + QByteArray::number(qulonglong(at)) + '-' +
                                                  QByteArray::number(qulonglong(at + kAsked - 1)));
                QNetworkReply* reply = network.get(request);
                QEventLoop loop;
                QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
                if (!reply->isFinished()) loop.exec();
                const QByteArray body = reply->readAll();
                if (body.size() != qsizetype(kAsked) || !holdsPattern(at, body.constData(), kAsked))
                    state.SkipWithError("short or wrong read");
                reply->deleteLater();
            }
            side.seconds.push_back(secondsSince(start));
        }
    state.counters["min_ms"] = side.min() * 1e3;
    state.counters["median_ms"] = side.median() * 1e3;
    values["200 random 64 KiB reads by Qt's HTTP client, direct, median ms"] = side.median() * 1e3;
}

// --- sequential reads of a cold 2 GiB file

uint64_t readWhole(const std::string& path, size_t chunk) {
    std::vector<char> buf(chunk);
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t total = 0;
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0)
        total += uint64_t(r);
    ::close(fd);
    return total;
}

void BM_Sequential(benchmark::State& state) {
    if (!needMount(state)) return;
    World& w = World::get();
    constexpr uint64_t kRange = 16 << 20;
    Case& c = cases["sequential read of a cold 2 GiB file"];
    std::vector<char> buf(kRange);
    for (auto _ : state)
        for (int r = 0; r < kRounds; ++r) {
            KeepAliveClient direct(w.http.port());
            auto start = std::chrono::steady_clock::now();
            uint64_t total = 0;
            for (uint64_t at = 0; at < kBig; at += kRange)
                total += direct.range("/big.bin", at, at + kRange - 1, buf.data());
            c.direct.seconds.push_back(secondsSince(start));
            if (total != kBig) state.SkipWithError("short read");
            const std::string path = World::roundPath("seqfuse", r);
            start = std::chrono::steady_clock::now();
            if (readWhole(w.onMount(path), 1 << 20) != kBig) state.SkipWithError("short read");
            c.mount.seconds.push_back(secondsSince(start));
        }
    report(state, "sequential read of a cold 2 GiB file");
    state.counters["blocks_kept"] = w.blocksKept(World::roundPath("seqfuse", kRounds - 1));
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
    Side side;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Pipeline p;
        p.nfs = nfs.context();
        if (nfs_open(p.nfs, "/seqnfs0.bin", O_RDONLY, &p.fh) != 0) {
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
        side.seconds.push_back(secondsSince(start));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
    state.counters["blocks_kept"] = w.blocksKept("/seqnfs0.bin");
    values["sequential through libnfs, MB/s"] = double(kBig) / side.median() / 1e6;
}

// What the disk takes of the same writes the cache makes for a 2 GiB read (1 MiB files, each written
// beside its place and renamed), in the engine's data folder: the pace a reader of a source faster than
// the disk is held to, since every block fetched is kept.
void BM_CacheDiskWrite(benchmark::State& state) {
    World& w = World::get();
    const QString folder = w.engine->dataDir() + QStringLiteral("/disk-bench");
    QDir().mkpath(folder);
    std::vector<char> block(1 << 20);
    Side side;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kBig >> 20; ++i) {
            pattern(i << 20, block.data(), block.size());
            const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QString::number(i));
            const QByteArray temp = path + ".part";
            const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, block.data(), block.size()) != ssize_t(block.size()) ||
                ::close(fd) != 0 || ::rename(temp.constData(), path.constData()) != 0)
                state.SkipWithError("cannot write");
        }
        side.seconds.push_back(secondsSince(start));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
    values["the disk's pace for the cache's writes, MB/s"] = double(kBig) / side.median() / 1e6;
    QDir(folder).removeRecursively();
}

// --- media clients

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

QStringList remuxArgs(const QString& input) {
    return {QStringLiteral("-hide_banner"),
            QStringLiteral("-v"),
            QStringLiteral("verbose"),
            QStringLiteral("-i"),
            input,
            QStringLiteral("-map"),
            QStringLiteral("0"),
            QStringLiteral("-c"),
            QStringLiteral("copy"),
            QStringLiteral("-f"),
            QStringLiteral("matroska"),
            QStringLiteral("-y"),
            QStringLiteral("/dev/null")};
}

bool needFilm(benchmark::State& state) {
    if (World::get().film.made) return true;
    state.SkipWithError("ffmpeg could not make the film");
    for (auto _ : state) {
    }
    return false;
}

// The client against the source itself over HTTP (keeping its connection) and through the mount, in
// turn, each mount run on a cold entry of its own.
void mediaClient(benchmark::State& state, const std::string& name, const QString& program,
                 QStringList (*args)(const QString&), const char* use, const char* kind) {
    if (!needFilm(state) || !needMount(state)) return;
    World& w = World::get();
    const QString url = QString::fromStdString(w.http.url(std::string("/film.") + kind));
    Case& c = cases[name];
    for (auto _ : state)
        for (int i = 0; i < kRounds; ++i) {
            auto start = std::chrono::steady_clock::now();
            if (runMediaClient(program,
                               QStringList{QStringLiteral("-multiple_requests"), QStringLiteral("1")} +
                                   args(url)) < 0)
                state.SkipWithError("the client failed");
            c.direct.seconds.push_back(secondsSince(start));
            const std::string path = World::clientPath(use, kind, i);
            start = std::chrono::steady_clock::now();
            const qint64 n = runMediaClient(program, args(QString::fromStdString(w.onMount(path))));
            c.mount.seconds.push_back(secondsSince(start));
            if (n < 0) state.SkipWithError("the client failed");
            c.mount.read += double(n);
            c.mount.fetched += double(settledBytes(w.http, {path}));
        }
    report(state, name);
}

void BM_ProbeMkv(benchmark::State& s) {
    mediaClient(s, "ffprobe of a .mkv film", QStringLiteral("ffprobe"), probeArgs, "Probe", "mkv");
}
void BM_ProbeMp4(benchmark::State& s) {
    mediaClient(s, "ffprobe of a .mp4 film", QStringLiteral("ffprobe"), probeArgs, "Probe", "mp4");
}
void BM_DecodeMkv(benchmark::State& s) {
    mediaClient(s, "5 s seek-and-decode of a .mkv film", QStringLiteral("ffmpeg"), decodeArgs, "Decode",
                "mkv");
}
void BM_DecodeMp4(benchmark::State& s) {
    mediaClient(s, "5 s seek-and-decode of a .mp4 film", QStringLiteral("ffmpeg"), decodeArgs, "Decode",
                "mp4");
}
void BM_RemuxMkv(benchmark::State& s) {
    mediaClient(s, "whole-film remux of a .mkv film", QStringLiteral("ffmpeg"), remuxArgs, "Remux", "mkv");
}

// A library scan: the head and the tail of each of 50 files, one file after another. `pathOf` names the
// source of each round's files.
void scan(benchmark::State& state, const std::string& name,
          const std::function<std::string(int round, int i)>& pathOf) {
    if (!needMount(state)) return;
    World& w = World::get();
    std::vector<char> buf(kScanRead);
    Case& c = cases[name];
    for (auto _ : state)
        for (int r = 0; r < kRounds; ++r) {
            KeepAliveClient direct(w.http.port());
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kScanFiles; ++i)
                for (uint64_t at : {uint64_t(0), kScanSize - kScanRead})
                    if (direct.range(pathOf(0, i), at, at + kScanRead - 1, buf.data()) != kScanRead)
                        state.SkipWithError("short read");
            c.direct.seconds.push_back(secondsSince(start));
            std::vector<std::string> paths;
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kScanFiles; ++i) {
                paths.push_back(pathOf(r, i));
                const int fd = ::open(w.onMount(paths.back()).c_str(), O_RDONLY);
                for (uint64_t at : {uint64_t(0), kScanSize - kScanRead})
                    if (::pread(fd, buf.data(), kScanRead, off_t(at)) != ssize_t(kScanRead) ||
                        !holdsPattern(at, buf.data(), kScanRead))
                        state.SkipWithError("short or wrong read");
                ::close(fd);
            }
            c.mount.seconds.push_back(secondsSince(start));
            c.mount.read += double(kScanFiles) * 2 * kScanRead;
            c.mount.fetched += double(settledBytes(w.http, paths));
        }
    report(state, name);
}

void BM_Scan(benchmark::State& state) {
    scan(state, "head-and-tail scan of 50 files", World::scanPath);
}

// The same scan of files whose hosts name their bytes by ETags (kNamings): each answer's bytes are the
// file's, however it names them, so what is fetched stays as close to what is read as for a steady tag.
void BM_ScanNamed(benchmark::State& state) {
    const int naming = int(state.range(0));
    state.SetLabel(kNamings[naming].name);
    scan(state, std::string("head-and-tail scan of 50 files, ") + kNamings[naming].name,
         [naming](int round, int i) { return World::namedScanPath(naming, round, i); });
}

// --- the engine's memory under clients that never read their answers

// A connection to the engine's NFS port that sends `reads` READs of 1 MiB of `path`'s file and reads
// nothing back.
class NeverReadingClient {
  public:
    NeverReadingClient(uint16_t port, const std::string& name, int reads) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        // LOOKUP of the name in the root (handle 1), and its answer's handle.
        qm::dmnfs::XdrWriter lookup;
        lookup.opaque(QByteArray("\0\0\0\0\0\0\0\1", 8));
        lookup.string(QString::fromStdString(name));
        send(call(1, 3, lookup.data()));
        QByteArray answer;
        char buf[4096];
        while (answer.size() < 4 + 6 * 4 + 4 + 4 + 8) {
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) return;
            answer.append(buf, r);
        }
        const QByteArray record = answer.mid(4);
        qm::dmnfs::XdrReader in(record);
        in.skip(6 * 4);
        if (in.u32() != 0) return;
        const QByteArray handle = in.opaque(64);
        QByteArray all;
        for (int i = 0; i < reads; ++i) {
            qm::dmnfs::XdrWriter args;
            args.opaque(handle);
            args.u64(quint64(i) << 20);
            args.u32(1 << 20);
            all += call(100 + quint32(i), 6, args.data());
        }
        ok_ = send(all);
    }
    ~NeverReadingClient() { ::close(fd_); }
    bool ok() const { return ok_; }

  private:
    static QByteArray call(quint32 xid, quint32 proc, const QByteArray& args) {
        qm::dmnfs::XdrWriter w;
        for (quint32 v : {xid, 0u, 2u, 100003u, 3u, proc, 0u, 0u, 0u, 0u})
            w.u32(v);
        w.fixed(args);
        qm::dmnfs::XdrWriter framed;
        framed.u32(quint32(w.size()) | 0x80000000u);
        framed.fixed(w.data());
        return framed.take();
    }
    bool send(const QByteArray& bytes) {
        return ::send(fd_, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    int fd_ = -1;
    bool ok_ = false;
};

// Two such clients, each of 1,000 reads of a file of its own: the engine's growth per connection, the
// memory cache of its recent blocks (64 MiB) aside.
void BM_NeverReadingClients(benchmark::State& state) {
    constexpr int kClients = 2;
    constexpr int kReads = 1000;
    for (auto _ : state) {
        LoopbackHttpServer http;
        EngineProcess engine(std::map<std::string, std::string>{{"DMNFS_BLOCK_SIZE", "1048576"}}, kEngine);
        QJsonArray entries;
        for (int i = 0; i < kClients; ++i) {
            const std::string path = "/never" + std::to_string(i) + ".bin";
            http.serveGenerated(path, uint64_t(kReads) << 20, pattern);
            entries.append(entryJson(QStringLiteral("Never%1.bin").arg(i),
                                     QString::fromStdString(http.url(path)), qint64(kReads) << 20));
        }
        engine.writeEntries(entries);
        engine.start();
        const qint64 before = engine.residentBytes();
        std::vector<std::unique_ptr<NeverReadingClient>> clients;
        std::vector<std::string> paths;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<NeverReadingClient>(
                engine.nfsPort(), "Never" + std::to_string(i) + ".bin", kReads));
            paths.push_back("/never" + std::to_string(i) + ".bin");
            if (!clients.back()->ok()) state.SkipWithError("the client could not send its reads");
        }
        const double fetched = double(settledBytes(http, paths));
        const double grown = double(engine.residentBytes() - before);
        clients.clear();
        waitUntil([] { return false; }, std::chrono::milliseconds(500)); // the engine lets go of them
        const double after = double(engine.residentBytes() - before);
        state.counters["fetched_MiB"] = fetched / (1 << 20);
        state.counters["grown_MiB"] = grown / (1 << 20);
        state.counters["after_close_MiB"] = after / (1 << 20);
        values["never-reading clients: engine growth per connection, MiB (memory cache aside)"] =
            (grown / (1 << 20) - 64) / kClients;
        values["never-reading clients: engine growth after they closed, MiB"] = after / (1 << 20);
        engine.stop();
    }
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

BENCHMARK(BM_First64K)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_First64KColdNfs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_First64KWarmNfs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Random64K)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Random64KQt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialNfs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheDiskWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeMkv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeMp4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMkv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMp4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemuxMkv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanNamed)
    ->DenseRange(0, int(std::size(kNamings)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NeverReadingClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineMemory20kEntries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The goal of each case, by its name: the largest ratio of the mount's median time to direct's, or of the
// bytes fetched to those read; zero where the case has none.
struct Goal {
    double time = 0;
    double bytes = 0;
};
const std::map<std::string, Goal> goals = {
    {"ffprobe of a .mkv film", {0, 2}},
    {"ffprobe of a .mp4 film", {0, 2}},
    {"5 s seek-and-decode of a .mkv film", {1.2, 0}},
    {"5 s seek-and-decode of a .mp4 film", {1.2, 0}},
    {"whole-film remux of a .mkv film", {1.5, 0}},
    {"200 random 64 KiB reads", {3, 1.5}},
    {"head-and-tail scan of 50 files", {0, 2}},
    {"head-and-tail scan of 50 files, a steady ETag", {0, 2}},
    {"head-and-tail scan of 50 files, an ETag of its own at each answer", {0, 2}},
    {"head-and-tail scan of 50 files, two servers, each its own ETag", {0, 2}},
    {"head-and-tail scan of 50 files, two servers, each its own ETag, refusing If-Match", {0, 2}},
};

void summary() {
    std::printf("\n%-40s %21s %21s %9s %9s\n", "case (ms: min / median)", "direct", "mount", "x median",
                "fetched");
    for (const auto& [name, c] : cases) {
        if (c.mount.seconds.empty()) continue;
        const double ratio = c.direct.median() > 0 ? c.mount.median() / c.direct.median() : 0;
        const double fetched = c.mount.read > 0 ? c.mount.fetched / c.mount.read : 0;
        std::printf("%-40s %9.2f / %9.2f %9.2f / %9.2f %8.2fx", name.c_str(), c.direct.min() * 1e3,
                    c.direct.median() * 1e3, c.mount.min() * 1e3, c.mount.median() * 1e3, ratio);
        if (fetched > 0)
            std::printf(" %8.2fx", fetched);
        else
            std::printf(" %9s", "");
        if (const auto g = goals.find(name); g != goals.end()) {
            const bool met = (g->second.time == 0 || ratio <= g->second.time) &&
                             (g->second.bytes == 0 || fetched <= g->second.bytes);
            std::printf("  goal%s%s: %s",
                        g->second.time > 0
                            ? QByteArray(" time <= " + QByteArray::number(g->second.time) + "x").constData()
                            : "",
                        g->second.bytes > 0
                            ? QByteArray(" bytes <= " + QByteArray::number(g->second.bytes) + "x").constData()
                            : "",
                        met ? "met" : "NOT MET");
        }
        if (name == "first 64 KiB of a cold file") {
            const double goal = 2 * c.direct.median() * 1e3 + 2;
            std::printf("  goal median <= %.2f ms: %s", goal,
                        c.mount.median() * 1e3 <= goal ? "met" : "NOT MET");
        }
        if (name == "sequential read of a cold 2 GiB file" && c.mount.median() > 0) {
            const double share = c.direct.median() / c.mount.median();
            std::printf("  %.0f / %.0f MB/s (medians), %.2f of direct, goal >= 0.6: %s",
                        double(kBig) / c.direct.median() / 1e6, double(kBig) / c.mount.median() / 1e6, share,
                        share >= 0.6 ? "met" : "NOT MET");
        }
        std::printf("\n");
    }
    for (const auto& [name, value] : values)
        std::printf("%s: %.2f\n", name.c_str(), value);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    summary();
    World::slot().reset(); // unmounts and ends the engine while the application object is there
    benchmark::Shutdown();
    return 0;
}
