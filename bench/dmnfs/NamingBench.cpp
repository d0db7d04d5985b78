// Files behind sources that name their bytes in more than one way, read through the engine's NFS export
// as a client reads them: 1 MiB reads that each seek, then the whole file in 1 MiB reads. Each row runs in
// rounds, a fresh engine for each run, alternating the build named by DMNFS_BENCH_OLD_ENGINE (when set)
// and this tree's, and reports for each side the failed reads of files whose bytes never changed, the
// reads that had bytes of two versions, and the bytes the source sent ÷ the bytes read (goal: no failed
// or mixed read, at most 2x):
//  - an ETag of its own at each answer, alone or beside a file whose answers came from two servers;
//  - two servers each with its own ETag for the same bytes, refusing every If-Match (412, as servers
//    whose ETags are weak do), which name the bytes anew half-way;
//  - a server that leaves its ETag out of every third answer (beside a fixed Last-Modified);
//  - two servers each with its own weak ETag and Last-Modified, refusing every If-Match;
//  - a same-length change of a file whose one server tags it one way, on a host where two answers of
//    another file came from another server.
// Run: build with -DQM_BUILD_BENCH=ON, then ./bench/dmnfs/dmnfs_naming_bench; DMNFS_BENCH_ROUNDS sets the
// rounds (5).
#include <QCoreApplication>
#include <QJsonArray>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "EngineHarness.h"
#include "LoopbackHttpServer.h"

using namespace qm::test;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr uint64_t kSize = 16 * kMiB;
const int kRounds = qEnvironmentVariableIntValue("DMNFS_BENCH_ROUNDS") > 0
                        ? qEnvironmentVariableIntValue("DMNFS_BENCH_ROUNDS")
                        : 5;
const std::string kOldEngine = qEnvironmentVariable("DMNFS_BENCH_OLD_ENGINE").toStdString();

void patterned(uint64_t offset, char* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = char((offset + i) * 7 % 251);
}

// The same bytes with 1 KiB of each 4 KiB page changed: no compare of the 128 bytes before a page's end
// meets the change.
void changedInPart(uint64_t offset, char* out, size_t n) {
    patterned(offset, out, n);
    for (size_t i = 0; i < n; ++i)
        if ((offset + i) % 4096 / 1024 == 1) out[i] = char(~out[i]);
}

QByteArray bytesOf(const LoopbackHttpServer::Generator& generate, int64_t at, int64_t n) {
    QByteArray out(n, '\0');
    generate(uint64_t(at), out.data(), size_t(n));
    return out;
}

enum class Shape { PerAnswer, PerAnswerBesideTwoServers, RefusingRenamed, ETagLeftOut, Weak, OtherChanged };
struct Row {
    Shape shape;
    const char* name;
};
const Row kRows[] = {
    {Shape::PerAnswer, "an ETag of its own at each answer"},
    {Shape::PerAnswerBesideTwoServers, "an ETag of its own at each answer, beside two servers' file"},
    {Shape::RefusingRenamed, "two servers refusing If-Match, named anew"},
    {Shape::ETagLeftOut, "an ETag left out of every third answer"},
    {Shape::Weak, "two servers, weak ETags, refusing If-Match"},
    {Shape::OtherChanged, "a change of another file after a 2-answer hiccup"},
};

struct Side {
    int reads = 0;
    int failed = 0;
    int mixed = 0;
    double read = 0;
    double pulled = 0;
};
std::map<std::string, std::map<std::string, Side>> results; // by row, then "old" or "new"

// One run of a row against the engine `binary`, on sources of their own (`run` tells their paths apart).
void runRow(const Row& row, const std::string& binary, int run, Side& side) {
    LoopbackHttpServer http;
    const std::string path = "/film-" + std::to_string(run);
    const std::string other = "/other-" + std::to_string(run);
    auto hiccup = std::make_shared<std::atomic<int>>(0);
    const auto hiccupping = [hiccup](uint64_t, int) { return int(hiccup->fetch_sub(1) > 0); };
    std::unique_ptr<ChangingSource> source;
    std::unique_ptr<ChangingSource> otherSource;
    const std::string fixed = "Mon, 01 Jan 2024 00:00:00 GMT";
    switch (row.shape) {
    case Shape::PerAnswer:
    case Shape::PerAnswerBesideTwoServers:
        source = std::make_unique<ChangingSource>(http, path,
                                                  ChangingSource::Version{kSize, "\"#\"", "", patterned});
        if (row.shape == Shape::PerAnswerBesideTwoServers)
            otherSource = std::make_unique<ChangingSource>(
                http, other, ChangingSource::Version{kSize, "\"%\"", "", patterned}, true,
                ChangingSource::inTurn());
        break;
    case Shape::RefusingRenamed:
        source = std::make_unique<ChangingSource>(http, path,
                                                  ChangingSource::Version{kSize, "\"1-%\"", "", patterned},
                                                  true, ChangingSource::atRandom(uint64_t(run)));
        source->refuseEveryIfMatch();
        break;
    case Shape::ETagLeftOut:
        source = std::make_unique<ChangingSource>(http, path,
                                                  ChangingSource::Version{kSize, "\"a\"", fixed, patterned});
        source->leaveOutETag(3);
        break;
    case Shape::Weak:
        source = std::make_unique<ChangingSource>(
            http, path, ChangingSource::Version{kSize, "W/\"%\"", ChangingSource::kEachServersOwn, patterned},
            true, ChangingSource::atRandom(uint64_t(run)));
        source->refuseEveryIfMatch();
        break;
    case Shape::OtherChanged:
        source = std::make_unique<ChangingSource>(http, path,
                                                  ChangingSource::Version{kSize, "\"c1\"", "", patterned});
        otherSource = std::make_unique<ChangingSource>(
            http, other, ChangingSource::Version{kSize, "\"o-%\"", "", patterned}, true, hiccupping);
        break;
    }
    QJsonArray entries{
        entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url(path)), qint64(kSize))};
    if (otherSource)
        entries.append(
            entryJson(QStringLiteral("Other.bin"), QString::fromStdString(http.url(other)), qint64(kSize)));
    EngineProcess engine({}, binary);
    engine.writeEntries(entries);
    engine.start();
    NfsClient nfs(engine.nfsPort());
    if (!nfs.mounted()) return;
    const auto open = [&](const char* name) {
        nfsfh* fh = nullptr;
        return nfs_open(nfs.context(), name, O_RDONLY, &fh) == 0 ? fh : nullptr;
    };
    // A MiB at `at`: its bytes, or nothing when the read failed.
    const auto readMiB = [&](nfsfh* fh, int64_t at) -> std::optional<QByteArray> {
        QByteArray got(kMiB, '\0');
        const int n = nfs_pread(nfs.context(), fh, uint64_t(at), kMiB, got.data());
        if (n < 0) return std::nullopt;
        got.truncate(n);
        return got;
    };
    if (otherSource) {
        // Reads far apart, each of a reader of its own; two answers of the second from another server.
        nfsfh* fh = open("/Other.bin");
        for (const int64_t at : {int64_t(0), 4 * kMiB, 8 * kMiB, 12 * kMiB}) {
            sourceQuiet(engine, QStringLiteral("Other.bin"), http, other);
            hiccup->store(row.shape == Shape::OtherChanged && at == 4 * kMiB ? 2 : 0);
            if (fh) readMiB(fh, at);
        }
        if (fh) nfs_close(nfs.context(), fh);
    }
    nfsfh* fh = open("/Film.bin");
    if (!fh) return;
    if (row.shape == Shape::OtherChanged) {
        // Its bytes held, its tag steady; then changed in part, and read across the change.
        for (const int64_t at : {kMiB, 5 * kMiB, 9 * kMiB})
            readMiB(fh, at);
        sourceQuiet(engine, QStringLiteral("Film.bin"), http, path);
        source->change({kSize, "\"c2\"", "", changedInPart});
        for (int64_t at = 0; at < int64_t(kSize); at += kMiB) {
            const std::optional<QByteArray> got = readMiB(fh, at);
            ++side.reads;
            if (!got) continue; // a read that met the change may fail
            side.read += double(got->size());
            side.mixed += *got != bytesOf(changedInPart, at, got->size()) &&
                          *got != bytesOf(patterned, at, got->size());
        }
        // Once met, the new bytes alone.
        for (int64_t at = 0; at < int64_t(kSize); at += kMiB) {
            const std::optional<QByteArray> got = readMiB(fh, at);
            ++side.reads;
            side.failed += !got;
            if (got) {
                side.read += double(got->size());
                side.mixed += *got != bytesOf(changedInPart, at, got->size());
            }
        }
    } else {
        const int64_t seeks[] = {0, 8, 3, 12, 6, 15, 10, 1, 2, 9, 5, 13, 7, 14, 4, 11};
        std::vector<int64_t> order;
        for (const int64_t at : seeks)
            order.push_back(at * kMiB);
        for (int64_t at = 0; at < int64_t(kSize); at += kMiB)
            order.push_back(at);
        for (size_t i = 0; i < order.size(); ++i) {
            if (i == std::size(seeks) / 2 && row.shape == Shape::RefusingRenamed) {
                sourceQuiet(engine, QStringLiteral("Film.bin"), http, path);
                source->change({kSize, "\"2-%\"", "", patterned});
            }
            const std::optional<QByteArray> got = readMiB(fh, order[i]);
            ++side.reads;
            side.failed += !got;
            if (got) {
                side.read += double(got->size());
                side.mixed += *got != bytesOf(patterned, order[i], got->size());
            }
        }
    }
    nfs_close(nfs.context(), fh);
    side.pulled += double(settledBytesSent(http, path));
    engine.stop();
}

void BM_Naming(benchmark::State& state) {
    const Row& row = kRows[state.range(0)];
    state.SetLabel(row.name);
    auto& sides = results[row.name];
    int run = 0;
    for (auto _ : state)
        for (int r = 0; r < kRounds; ++r) {
            if (!kOldEngine.empty()) runRow(row, kOldEngine, run++, sides["old"]);
            runRow(row, DMNFS_BINARY, run++, sides["new"]);
        }
    for (const auto& [name, side] : sides) {
        state.counters[name + "_failed"] = side.failed;
        state.counters[name + "_mixed"] = side.mixed;
        state.counters[name + "_pulled_per_read"] = side.read > 0 ? side.pulled / side.read : 0;
    }
}

BENCHMARK(BM_Naming)
    ->DenseRange(0, int(std::size(kRows)) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void summary() {
    std::printf("\n%-60s %5s %16s %16s %14s\n", "row", "side", "failed / reads", "mixed / reads",
                "pulled / read");
    for (const Row& row : kRows) {
        const auto found = results.find(row.name);
        if (found == results.end()) continue;
        for (const auto& [name, side] : found->second) {
            const double ratio = side.read > 0 ? side.pulled / side.read : 0;
            std::printf("%-60s %5s %7d / %6d %7d / %6d %13.2fx  goal: %s\n", row.name, name.c_str(),
                        side.failed, side.reads, side.mixed, side.reads, ratio,
                        side.failed == 0 && side.mixed == 0 && ratio <= 2 ? "met" : "NOT MET");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    return 0;
}
