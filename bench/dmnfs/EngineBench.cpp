// The library engine against a loopback HTTP server with Range support:
//  - sequential read of a 2 GiB file through libnfs and through the FUSE mounter, against a direct HTTP
//    Range read of the same file from the same server (ratios printed at the end of the run);
//  - first byte of a warmed file and of a cold one, through libnfs;
//  - peak memory (VmHWM) of the engine serving 20,000 entries.
// Run: build with -DQM_BUILD_BENCH=ON, then ./bench/dmnfs/dmnfs_bench (needs /dev/fuse for the FUSE case).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nfsc/libnfs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "EngineHarness.h"
#include "LoopbackHttpServer.h"
#include "platform/Mount.h"

using namespace qm::test;

namespace {

// DMNFS_BENCH_MIB shrinks the big file for a quick look; the figures are taken at 2 GiB.
const uint64_t kBig = uint64_t(qEnvironmentVariableIntValue("DMNFS_BENCH_MIB") > 0
                                   ? qEnvironmentVariableIntValue("DMNFS_BENCH_MIB")
                                   : 2048)
                      << 20;
constexpr int kFirstByteFiles = 40;
std::map<std::string, double> throughput; // bytes per second, by case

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

struct World {
    LoopbackHttpServer http;
    std::unique_ptr<EngineProcess> engine;
    World() {
        http.serveGenerated("/big.bin", kBig, pattern);
        QJsonArray entries;
        for (const char* name : {"BigNfs.bin", "BigFuse.bin"})
            entries.append(
                entryJson(QString::fromLatin1(name), QString::fromStdString(http.url("/big.bin")), kBig));
        for (int i = 0; i < kFirstByteFiles; ++i) {
            const std::string path = "/small" + std::to_string(i) + ".bin";
            http.serveGenerated(path, 64 << 20, pattern);
            entries.append(entryJson(QStringLiteral("Cold%1.bin").arg(i),
                                     QString::fromStdString(http.url(path)), 64 << 20));
            entries.append(entryJson(QStringLiteral("Warm%1.bin").arg(i),
                                     QString::fromStdString(http.url(path)), 64 << 20,
                                     QJsonObject{{QStringLiteral("mtime"), 1700000001}}));
        }
        engine = std::make_unique<EngineProcess>(
            std::map<std::string, std::string>{{"DMNFS_BLOCK_SIZE", "1048576"}});
        engine->writeEntries(entries);
        engine->start();
        // Keep the disk cache to 3 GB so both 2 GiB passes stream through it.
        engine->post("control/budget", QJsonObject{{QStringLiteral("cache_gb"), 3.0}});
    }
    static World& get() {
        static World w;
        return w;
    }
};

void BM_DirectHttpRange(benchmark::State& state) {
    World& w = World::get();
    constexpr uint64_t kRange = 16 << 20;
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        uint64_t total = 0;
        for (uint64_t at = 0; at < kBig; at += kRange) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(w.http.port());
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            const std::string req =
                "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(at) + "-" +
                std::to_string(at + kRange - 1) + "\r\nConnection: close\r\n\r\n";
            ::send(fd, req.data(), req.size(), 0);
            std::string head;
            ssize_t r;
            uint64_t body = 0;
            bool inBody = false;
            while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
                if (!inBody) {
                    head.append(buf.data(), size_t(r));
                    const size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    inBody = true;
                    body += head.size() - end - 4;
                } else {
                    body += uint64_t(r);
                }
            }
            ::close(fd);
            total += body;
        }
        if (total != kBig) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
}

void BM_LibnfsSequential(benchmark::State& state) {
    World& w = World::get();
    NfsClient nfs(w.engine->nfsPort());
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        nfsfh* fh = nullptr;
        if (nfs_open(nfs.context(), "/BigNfs.bin", O_RDONLY, &fh) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        uint64_t total = 0;
        int rc;
        while ((rc = nfs_pread(nfs.context(), fh, total, buf.size(), buf.data())) > 0)
            total += uint64_t(rc);
        nfs_close(nfs.context(), fh);
        if (total != kBig) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBig));
}

void BM_FuseSequential(benchmark::State& state) {
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
        state.SkipWithError("no /dev/fuse");
        for (auto _ : state) {
        }
        return;
    }
    World& w = World::get();
    const QString mountpoint = w.engine->dataDir() + QStringLiteral("/Library");
    QDir().mkpath(mountpoint);
    QProcess mounter;
    mounter.start(QStringLiteral(DMNFS_MOUNT_BINARY),
                  qm::Mount::fuseMountArguments(w.engine->nfsPort(), mountpoint, false));
    mounter.waitForFinished(30000);
    if (mounter.exitCode() != 0) {
        state.SkipWithError("mount failed");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<char> buf(1 << 20);
    const std::string path = (mountpoint + QStringLiteral("/BigFuse.bin")).toStdString();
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
    qm::Mount::forceUnmountSync(mountpoint);
}

void firstByte(benchmark::State& state, const char* prefix) {
    World& w = World::get();
    NfsClient nfs(w.engine->nfsPort());
    int i = 0;
    char byte;
    for (auto _ : state) {
        // Appended piece by piece: g++ 12 warns falsely (stringop-overflow) on "/" + std::string(...).
        std::string name(1, '/');
        name.append(prefix).append(std::to_string(i++ % kFirstByteFiles)).append(".bin");
        nfsfh* fh = nullptr;
        nfs_open(nfs.context(), name.c_str(), O_RDONLY, &fh);
        if (nfs_pread(nfs.context(), fh, 0, 1, &byte) != 1) state.SkipWithError("read failed");
        nfs_close(nfs.context(), fh);
    }
}

void BM_FirstByteCold(benchmark::State& state) {
    firstByte(state, "Cold");
}

void BM_FirstByteWarm(benchmark::State& state) {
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
    firstByte(state, "Warm");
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

BENCHMARK(BM_FirstByteCold)->Iterations(kFirstByteFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteWarm)->Iterations(kFirstByteFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectHttpRange)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibnfsSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FuseSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineMemory20kEntries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each case's throughput so the ratios come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) throughput[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double direct = throughput["BM_DirectHttpRange/iterations:1/real_time"];
    for (const char* name :
         {"BM_LibnfsSequential/iterations:1/real_time", "BM_FuseSequential/iterations:1/real_time"}) {
        if (direct > 0 && throughput[name] > 0)
            std::printf("%s: %.0f MB/s, %.2f of the direct HTTP Range read (%.0f MB/s)\n", name,
                        throughput[name] / 1e6, throughput[name] / direct, direct / 1e6);
    }
    World::get().engine->stop();
    benchmark::Shutdown();
    return 0;
}
