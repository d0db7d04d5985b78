#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <dirent.h>
#include <nfsc/libnfs.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "EngineHarness.h"
#include "LoopbackHttpServer.h"
#include "MountedFolder.h"
#include "support/RunTask.h"
#include "platform/Mount.h"

using namespace qm;
using namespace qm::test;

TEST(MountTest, MountTableLookupHandlesEscapedPathsAndStackedMounts) {
    QTemporaryDir dir;
    const QString table = dir.path() + QStringLiteral("/mountinfo");
    QFile f(table);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "40 22 0:40 / /data/Library\\040TV rw,nosuid - fuse.dmnfs dmnfs rw,user_id=0,allow_other\n"
            "41 22 0:41 / /data/Library ro - nfs 127.0.0.1:/ ro,vers=3\n");
    f.close();
    EXPECT_TRUE(Mount::isMountPoint(QStringLiteral("/data/Library TV"), table));
    EXPECT_TRUE(Mount::isMountPoint(QStringLiteral("/data/Library/"), table));
    EXPECT_FALSE(Mount::isMountPoint(QStringLiteral("/data"), table));
    EXPECT_FALSE(Mount::isMountPoint(QStringLiteral("/data/Library TV/x"), table));
    // The mount's own options, then the file system's.
    EXPECT_EQ(Mount::mountOptions(QStringLiteral("/data/Library TV"), table),
              QStringList({QStringLiteral("rw"), QStringLiteral("nosuid"), QStringLiteral("rw"),
                           QStringLiteral("user_id=0"), QStringLiteral("allow_other")}));
    EXPECT_EQ(Mount::mountOptions(QStringLiteral("/data"), table), QStringList());
    EXPECT_EQ(Mount::mountedType(QStringLiteral("/data/Library TV"), table), QStringLiteral("fuse.dmnfs"));

    // The table names the real path; a caller may reach the folder through a link in its parents.
    const QString real = dir.path() + QStringLiteral("/real");
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/Library")));
    ASSERT_TRUE(QFile::link(real, dir.path() + QStringLiteral("/home")));
    QFile more(table);
    ASSERT_TRUE(more.open(QIODevice::Append));
    more.write("50 22 0:50 / " + QDir(real).canonicalPath().toUtf8() +
               "/Library rw - fuse.dmnfs dmnfs rw,user_id=1000\n");
    more.close();
    EXPECT_TRUE(Mount::isMountPoint(dir.path() + QStringLiteral("/home/Library"), table));
    EXPECT_FALSE(Mount::isMountPoint(dir.path() + QStringLiteral("/home"), table));
}

TEST(MountTest, KernelMountUsesTheEnginePortForNfsAndMount) {
    const QStringList args = Mount::kernelMountArguments(12051, QStringLiteral("/data/Library TV"));
    ASSERT_EQ(args.size(), 6);
    EXPECT_EQ(args[1], QStringLiteral("nfs"));
    EXPECT_TRUE(args[3].contains(QStringLiteral("vers=3")));
    EXPECT_TRUE(args[3].contains(QStringLiteral(",port=12051,mountport=12051,")));
    EXPECT_TRUE(args[3].startsWith(QStringLiteral("ro,")));
    EXPECT_EQ(args[4], QStringLiteral("127.0.0.1:/"));
    EXPECT_EQ(args[5], QStringLiteral("/data/Library TV"));
}

TEST(MountTest, FuseMounterServesTheExportByteExact) {
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")) ||
        QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
        GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    const Media& media = Media::get();
    LoopbackHttpServer http;
    http.serveFile("/film.mp4", media.mp4.toStdString());
    http.serveFile("/episode.mkv", media.mkv.toStdString());
    EngineProcess engine;
    engine.writeEntries({
        entryJson(QStringLiteral("Film.mp4"), QString::fromStdString(http.url("/film.mp4")),
                  media.mp4.size()),
        entryJson(QStringLiteral("Show/Season 01/E01.mkv"), QString::fromStdString(http.url("/episode.mkv")),
                  media.mkv.size()),
        entryJson(QStringLiteral("Hidden.mp4"), QString::fromStdString(http.url("/film.mp4")),
                  media.mp4.size(), QJsonObject{{QStringLiteral("hidden"), true}}),
    });
    engine.start();
    ASSERT_NE(engine.nfsPort(), 0);

    const QString mountpoint = engine.dataDir() + QStringLiteral("/Library");
    qputenv("OPENSUBTITLES_KEY", "os-secret"); // none of the program's keys reaches the mounter
    const Mount::Result mounted =
        runTask(Mount::mountNfs(engine.nfsPort(), mountpoint, QStringLiteral(DMNFS_MOUNT_BINARY)),
                std::chrono::seconds(30));
    qunsetenv("OPENSUBTITLES_KEY");
    ASSERT_TRUE(mounted.ok()) << mounted.output.toStdString();
    EXPECT_TRUE(Mount::isMountPoint(mountpoint));
    const QList<qint64> mounters = Mount::mounterProcesses(mountpoint);
    ASSERT_FALSE(mounters.isEmpty());
    for (qint64 pid : mounters) {
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
        const QByteArray variables = environment.readAll();
        EXPECT_FALSE(variables.contains("os-secret"));
        EXPECT_TRUE(variables.startsWith("PATH=") || variables.contains(QByteArray("\0PATH=", 6)));
    }

    EXPECT_EQ(QDir(mountpoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Film.mp4"), QStringLiteral("Show")}));
    QFile film(mountpoint + QStringLiteral("/Film.mp4"));
    ASSERT_TRUE(film.open(QIODevice::ReadOnly));
    EXPECT_EQ(film.readAll(), media.mp4);
    film.close();
    QFile episode(mountpoint + QStringLiteral("/Show/Season 01/E01.mkv"));
    ASSERT_TRUE(episode.open(QIODevice::ReadOnly));
    EXPECT_EQ(episode.size(), media.mkv.size());
    EXPECT_EQ(episode.readAll(), media.mkv);
    episode.close();
    QFile write(mountpoint + QStringLiteral("/new.txt"));
    EXPECT_FALSE(write.open(QIODevice::WriteOnly));

    const Mount::Result unmounted = runTask(Mount::forceUnmount(mountpoint), std::chrono::seconds(30));
    EXPECT_TRUE(unmounted.ok()) << unmounted.output.toStdString();
    EXPECT_TRUE(spinUntil([&] { return !Mount::isMountPoint(mountpoint); }));
    EXPECT_TRUE(Mount::removeMountPoint(mountpoint));
    EXPECT_EQ(engine.stop(), 0);
}

namespace {

bool running(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    return !line.mid(line.lastIndexOf(')')).startsWith(") Z"); // a zombie has ended
}

// An engine whose one file's stream never answers until released, its folder mounted through FUSE, and
// a reader blocked in a read of that file.
struct StalledMount {
    std::promise<void> release;
    LoopbackHttpServer http;
    EngineProcess engine;
    QString mountpoint;
    std::atomic<int> readResult{1};
    std::atomic<int> readErrno{0};
    std::thread reader;

    StalledMount() {
        std::shared_future<void> released = release.get_future().share();
        http.route("/stall", [released](const LoopbackHttpServer::Request&) {
            released.wait();
            return LoopbackHttpServer::Response{503, {}, ""};
        });
        engine.writeEntries(
            {entryJson(QStringLiteral("Slow.mkv"), QString::fromStdString(http.url("/stall")), 1 << 20)});
        engine.start();
        mountpoint = engine.dataDir() + QStringLiteral("/Library");
    }
    bool mount() {
        const Mount::Result mounted =
            runTask(Mount::mountNfs(engine.nfsPort(), mountpoint, QStringLiteral(DMNFS_MOUNT_BINARY)),
                    std::chrono::seconds(30));
        EXPECT_TRUE(mounted.ok()) << mounted.output.toStdString();
        if (!mounted.ok()) return false;
        const std::string path = (mountpoint + QStringLiteral("/Slow.mkv")).toStdString();
        reader = std::thread([this, path] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            char buf[4096];
            const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
            readErrno = n < 0 ? errno : 0;
            readResult = int(n);
            if (fd >= 0) ::close(fd);
        });
        return waitUntil([&] { return !http.requestsFor("/stall").empty(); });
    }
    ~StalledMount() {
        release.set_value();
        if (reader.joinable()) reader.join();
        Mount::forceUnmountSync(mountpoint);
    }
};

} // namespace

TEST(MountTest, AMounterWhoseEngineNeverAnswersGivesUpInItsBoundAndSaysWhere) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    // A port that takes connections and never answers on them: an engine that has stopped serving.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    QTemporaryDir dir;
    const QString mountpoint = dir.path() + QStringLiteral("/Library");

    qputenv("DMNFS_MOUNT_START_SECONDS", "1");
    const Mount::Result mounted =
        runTask(Mount::mountNfs(ntohs(addr.sin_port), mountpoint, QStringLiteral(DMNFS_MOUNT_BINARY)),
                std::chrono::seconds(30));
    qunsetenv("DMNFS_MOUNT_START_SECONDS");
    ::close(silent);
    EXPECT_FALSE(mounted.ok());
    EXPECT_EQ(mounted.output.trimmed(),
              QStringLiteral("dmnfs-mount: gave up after 1 s, while connecting to the export"));
    EXPECT_FALSE(Mount::isMountPoint(mountpoint));
    EXPECT_TRUE(Mount::mounterProcesses(mountpoint).isEmpty());
}

TEST(MountTest, WhenTheEngineDiesCallsFailAndTheMounterLeaves) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    StalledMount m;
    ASSERT_TRUE(m.mount());
    const QList<qint64> mounters = Mount::mounterProcesses(m.mountpoint);
    ASSERT_EQ(mounters.size(), 1);

    m.engine.kill();
    // The reader that waited on the dead engine gets an error, not an endless wait.
    EXPECT_TRUE(waitUntil([&] { return m.readResult <= 0; }));
    EXPECT_EQ(m.readResult, -1);
    // The mounter takes the folder off and ends; a look at the folder answers at once.
    EXPECT_TRUE(waitUntil([&] { return !running(mounters.first()); }));
    EXPECT_TRUE(waitUntil([&] { return !Mount::isMountPoint(m.mountpoint); }));
    auto probe = std::async(std::launch::async, [&] {
        struct stat st {};
        return ::lstat(m.mountpoint.toLocal8Bit().constData(), &st);
    });
    EXPECT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(MountTest, ForceUnmountEndsTheMounterAndFreesAReaderInside) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    StalledMount m;
    ASSERT_TRUE(m.mount());
    const QList<qint64> mounters = Mount::mounterProcesses(m.mountpoint);
    ASSERT_EQ(mounters.size(), 1);

    // The engine lives on, its stream stalls, and a process holds a file open in the folder: a lazy
    // unmount alone leaves that process waiting.
    const Mount::Result unmounted = runTask(Mount::forceUnmount(m.mountpoint), std::chrono::seconds(30));
    EXPECT_TRUE(unmounted.ok()) << unmounted.output.toStdString();
    EXPECT_FALSE(Mount::isMountPoint(m.mountpoint));
    EXPECT_TRUE(waitUntil([&] { return m.readResult <= 0; }))
        << "the reader must not wait on a folder that is gone";
    EXPECT_EQ(m.readResult, -1);
    EXPECT_FALSE(running(mounters.first())) << "the mounter has ended";
    EXPECT_EQ(m.engine.stop(), 0);
}

namespace {

// Bytes that depend on their offset, so a misplaced one shows.
void patterned(uint64_t offset, char* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = char((offset + i) * 7 % 251);
}

QByteArray patternedBytes(qint64 size) {
    QByteArray out(size, '\0');
    patterned(0, out.data(), size_t(size));
    return out;
}

// A Range answer of a patterned file of `size` bytes; its body waits for `resume` when that is valid.
LoopbackHttpServer::Response patternedRange(const LoopbackHttpServer::Request& r, uint64_t size,
                                            std::shared_future<void> resume = {}) {
    return rangeAnswer(r, size, patterned, std::move(resume));
}

} // namespace

TEST(MountTest, AFailedOrStalledReadIsAnIoErrorSoonAndAStalledLinkIsReplaced) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr uint64_t kSize = 1 << 20;
    LoopbackHttpServer http;
    Gate gate;
    http.serveGenerated("/good.bin", kSize, patterned);
    http.route("/gone", [](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{503, {}, ""};
    });
    // Its headers, and then nothing.
    http.route("/stalled", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        return patternedRange(r, kSize, opened);
    });
    http.route("/rd/unrestrict/link", [&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{200, {}, R"({"download":")" + http.url("/good.bin") + R"("})"};
    });
    // Shortened from 8 s of silence, 20 s a read and 10 s a re-resolution.
    EngineProcess engine({{"DM_RD_KEY", "rd-key"},
                          {"DMNFS_RD_API_BASE", http.url("/rd")},
                          {"DMNFS_SOURCE_TIMEOUTS_MS", "300,3000,1000"}});
    const QString stalled = QString::fromStdString(http.url("/stalled"));
    engine.writeEntries({
        entryJson(QStringLiteral("Gone.bin"), QString::fromStdString(http.url("/gone")), kSize),
        entryJson(QStringLiteral("Stalled.bin"), stalled, kSize),
        entryJson(QStringLiteral("Rescued.bin"), stalled, kSize,
                  QJsonObject{{QStringLiteral("rd_link"), QStringLiteral("https://real-debrid.com/d/A")}}),
    });
    engine.start();
    const MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);

    std::map<std::string, WholeRead> got;
    std::mutex gotMutex;
    std::vector<std::thread> readers;
    for (const char* name : {"Gone.bin", "Stalled.bin", "Rescued.bin"})
        readers.emplace_back([&, name] {
            const WholeRead r = readWhole(folder.file(name));
            std::lock_guard lock(gotMutex);
            got[name] = r;
        });
    const bool ended = waitUntil([&] {
        std::lock_guard lock(gotMutex);
        return got.size() == 3;
    });
    gate.open();
    for (auto& t : readers)
        t.join();
    EXPECT_TRUE(ended) << "no read may wait on a source that has stopped";
    EXPECT_EQ(got["Gone.bin"].error, EIO);
    EXPECT_EQ(got["Stalled.bin"].error, EIO);
    EXPECT_EQ(got["Rescued.bin"].error, 0);
    EXPECT_EQ(got["Rescued.bin"].bytes, patternedBytes(kSize)) << "read from a fresh address";
}

TEST(MountTest, AReaderKilledWhileItsReadWaitsIsReleasedAtOnceAndTheFolderServesOn) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr uint64_t kSize = 1 << 20;
    // The source answers nothing until the gate opens; the engine would wait on it for a minute.
    LoopbackHttpServer http;
    Gate gate;
    http.route("/film.bin", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        opened.wait();
        return patternedRange(r, kSize);
    });
    EngineProcess engine(
        std::map<std::string, std::string>{{"DMNFS_SOURCE_TIMEOUTS_MS", "60000,60000,10000"}});
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
    engine.start();
    const MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);
    const QList<qint64> mounters = Mount::mounterProcesses(folder.path);
    ASSERT_EQ(mounters.size(), 1);

    const std::string path = folder.file("Film.bin");
    const pid_t reader = ::fork();
    if (reader == 0) { // nothing but system calls: the test process has threads
        const int fd = ::open(path.c_str(), O_RDONLY);
        char buf[4096];
        ::_exit(fd >= 0 && ::read(fd, buf, sizeof buf) >= 0 ? 0 : 1);
    }
    ASSERT_GT(reader, 0);
    ASSERT_TRUE(waitUntil([&] { return !http.requestsFor("/film.bin").empty(); }));
    ::kill(reader, SIGKILL);
    const bool gone =
        waitUntil([&] { return ::waitpid(reader, nullptr, WNOHANG) == reader; }, std::chrono::seconds(5));
    gate.open();
    if (!gone) ::waitpid(reader, nullptr, 0);
    EXPECT_TRUE(gone) << "a killed reader must not wait on the source";

    // The read it left lands on a handle closed after it; the folder serves on.
    const WholeRead whole = readWhole(path);
    EXPECT_EQ(whole.error, 0);
    EXPECT_EQ(whole.bytes, patternedBytes(kSize));
    EXPECT_TRUE(running(mounters.first()));
    EXPECT_EQ(engine.stop(), 0);
}

TEST(MountTest, ASequentialReadFetchesEachByteOnceAndKeepsEveryBlock) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr qint64 kSize = 24 << 20;
    LoopbackHttpServer http;
    http.serveGenerated("/film.bin", kSize, patterned);
    EngineProcess engine;
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
    engine.start();
    const MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);

    const WholeRead whole = readWhole(folder.file("Film.bin"));
    EXPECT_EQ(whole.error, 0);
    EXPECT_TRUE(whole.bytes == patternedBytes(kSize));
    // A source that names its bytes by no validator: a fetch that goes on from bytes held asks the last
    // few of them again, to compare.
    uint64_t compared = 0;
    for (const int64_t again : overlapsOf(http.requestsFor("/film.bin"))) {
        EXPECT_EQ(again, 128) << "overlapping requests";
        compared += uint64_t(again);
    }
    EXPECT_EQ(http.bytesSent("/film.bin"), uint64_t(kSize) + compared)
        << "a byte fetched twice, or one fetched for nothing";
    auto cached = [&] {
        qint64 total = 0;
        for (QDirIterator it(engine.dataDir() + QStringLiteral("/probe-cache"), QDir::Files,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            const QFileInfo f(it.next());
            bool block = false; // not the record of the file's source beside its blocks
            f.fileName().toLongLong(&block);
            if (block) total += f.size();
        }
        return total;
    };
    EXPECT_TRUE(waitUntil([&] { return cached() == kSize; })) << cached() << " of " << kSize << " bytes kept";
    EXPECT_EQ(engine.stop(), 0);
}

namespace {

// A mounted file of 8 MiB whose source changes when the test says: each version's bytes are its own, and
// its ETag the one given (a strong one unless the test says otherwise).
struct ChangingFilm {
    static constexpr uint64_t kSize = 8 << 20;
    static void newer(uint64_t offset, char* out, size_t n) { patterned(offset + 1, out, n); }

    std::string changedEtag;
    LoopbackHttpServer http;
    ChangingSource source;
    EngineProcess engine;
    std::optional<MountedFolder> folder;
    std::string path;
    const QByteArray old = patternedBytes(kSize);
    QByteArray now;

    // Mounted on the export at `port` (the engine's unless given), or not yet.
    explicit ChangingFilm(bool mountNow = true, const std::string& etag = "\"a\"",
                          std::string etagAfter = "\"b\"")
        : changedEtag(std::move(etagAfter)), source(http, "/film.bin", {kSize, etag, "", patterned}) {
        engine.writeEntries(
            {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
        engine.start();
        now.resize(qsizetype(kSize));
        newer(0, now.data(), kSize);
        if (mountNow) mount();
    }
    void mount(uint16_t port = 0) {
        folder.emplace(engine, port);
        path = folder->file("Film.bin");
    }
    bool mounted() const { return folder->ok; }
    // An open of the file that has read its first 2 MiB of the old version, or -1. The kernel reads no
    // further than that for it (none of its reads ahead is left under way once the read is answered);
    // later reads of it are read ahead of as ever.
    int openAndReadTheHead() {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::vector<char> buf(2 << 20);
        if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) != 0 ||
            ::pread(fd, buf.data(), buf.size(), 0) != ssize_t(buf.size()) ||
            QByteArray(buf.data(), buf.size()) != old.left(buf.size()) ||
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL) != 0) {
            ADD_FAILURE() << "the old head";
            return -1;
        }
        return fd;
    }
    // Every request the engine made of the source has been answered (it reads ahead on its own), so a
    // change from here on is met by the reads that follow.
    bool quiet() const { return sourceQuiet(engine, QStringLiteral("Film.bin"), http, "/film.bin"); }
    void change() {
        ASSERT_TRUE(quiet());
        source.change({kSize, changedEtag, "", newer});
    }
    // A read of a new open far past anything read so far, where the engine asks its source and meets
    // the change (which fails that read); the mounter learns of the new version from its answer.
    void meetTheChange() {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<char> buf(64 << 10);
        errno = 0;
        EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 6 << 20), -1) << "the new bytes after the old";
        EXPECT_EQ(errno, EIO);
        ::close(fd);
    }
    // Reads through `fd` in reads of 1 MiB: each one either fails or gives the old version's bytes.
    void expectOnlyOldBytesOrErrors(int fd) {
        std::vector<char> buf(1 << 20);
        for (off_t at = 0; at < off_t(kSize); at += off_t(buf.size())) {
            const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
            if (n < 0) {
                EXPECT_EQ(errno, EIO) << at;
            } else {
                EXPECT_TRUE(QByteArray(buf.data(), n) == old.mid(at, n))
                    << "another version's bytes at " << at;
            }
        }
    }
};

} // namespace

// A reader that opened a file before its source changed reads that version alone: the pages the kernel
// kept of it, or an error, never the new bytes after the old, also once readers that opened the file
// after the change have brought the new version into the kernel's pages; whether the source's ETag tells
// the change or only its bytes do. A reader that opens the file afresh gets the new bytes alone, none of
// the pages the kernel kept.
TEST(MountTest, AReaderOfAChangedSourceGetsOneVersionAndAFreshOpenTheNewOne) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    const struct {
        const char* name;
        std::string before, after; // the ETag of each version
    } cases[] = {
        {"a new ETag", "\"a\"", "\"b\""},
        {"a new weak ETag", "W/\"a\"", "W/\"b\""},
        {"no validator", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangingFilm film(true, c.before, c.after);
        ASSERT_TRUE(film.mounted());

        const int before = film.openAndReadTheHead();
        ASSERT_GE(before, 0);
        film.change();
        film.meetTheChange();

        const int after = ::open(film.path.c_str(), O_RDONLY);
        ASSERT_GE(after, 0) << std::strerror(errno);
        QByteArray fresh(qsizetype(film.kSize), '\0');
        EXPECT_EQ(::pread(after, fresh.data(), fresh.size(), 0), fresh.size());
        EXPECT_TRUE(fresh == film.now)
            << "the kernel's pages or the engine's blocks of the old bytes were served";
        // The new version's pages are the kernel's now; the reader from before reads none of them.
        film.expectOnlyOldBytesOrErrors(before);
        ::close(before);
        ::close(after);
        EXPECT_EQ(film.engine.stop(), 0);
    }
}

// Which version each 4 KiB page of `got` (read from `offset`) is of, in runs: "O" the older, "N" the newer,
// "=" either (its bytes are alike in both), "?" neither; "O32 N16 O80" is an old page beside new ones.
std::string pageVersions(const QByteArray& got, const QByteArray& older, const QByteArray& newer,
                         qint64 offset = 0) {
    std::string out;
    char run = 0;
    int count = 0;
    const auto flush = [&] {
        if (!count) return;
        if (!out.empty()) out += ' ';
        out += run;
        out += std::to_string(count);
    };
    for (qint64 at = 0; at < got.size(); at += 4096) {
        const QByteArray page = got.mid(at, 4096);
        const bool isOld = page == older.mid(offset + at, page.size());
        const bool isNew = page == newer.mid(offset + at, page.size());
        const char version = isOld && isNew ? '=' : isOld ? 'O' : isNew ? 'N' : '?';
        if (version != run) {
            flush();
            run = version;
            count = 0;
        }
        ++count;
    }
    flush();
    return out;
}

// A source whose strong ETag held steady, rewritten in place at the same length where a new ETag's compare
// does not look (a byte in every page but those of the MiB it compares): the engine drops what it held once
// a read meets the new ETag, and from then on no page the kernel kept from before is read beside the new
// bytes, by the open that read those pages (whichever of them the kernel let go meanwhile, and whether it
// met the change itself or another open did) or by an open made after. A source that named the same bytes
// anew is read on without an error.
TEST(MountTest, OnceTheEngineDroppedWhatItHeldNoPageTheKernelKeptIsReadBesideTheNewBytes) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr qint64 kMiB = 1 << 20;
    constexpr qint64 kMeetAt = 6 * kMiB;
    const struct {
        const char* name;
        bool meetsItself;      // the open that read the head meets the change (else another open does)
        bool readsAgain;       // it reads the head again (else an open made after the change does)
        qint64 letGo[2];       // the pages [from, to) the kernel lets go of the head before that
        bool rewritten = true; // else only the ETag changes
    } cases[] = {
        {"another open meets the change, a new one reads", false, false, {0, 0}},
        {"the open meets it and reads on, every page kept", true, true, {0, 0}},
        {"the open meets it and reads on, pages let go midway", true, true, {128 << 10, 192 << 10}},
        {"the open meets it and reads on, pages let go at the start", true, true, {0, 64 << 10}},
        {"the open meets it and reads on, pages let go at the end", true, true, {kMiB - (64 << 10), kMiB}},
        {"another open meets it, the open reads on, pages let go midway",
         false,
         true,
         {128 << 10, 192 << 10}},
        {"the same bytes named anew, pages let go midway", true, true, {128 << 10, 192 << 10}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangingFilm film;
        ASSERT_TRUE(film.mounted());
        const int before = film.openAndReadTheHead();
        ASSERT_GE(before, 0);
        ASSERT_TRUE(film.quiet());
        // The run the engine holds from the file's start (its reads ahead of the head included): a new
        // ETag met past it has the last MiB of it compared.
        std::vector<std::pair<qint64, qint64>> asked;
        for (const auto& r : film.http.requestsFor("/film.bin")) {
            const std::string range = r.header("range");
            asked.emplace_back(std::stoll(range.substr(6)),
                               std::stoll(range.substr(range.find('-') + 1)) + 1);
        }
        std::sort(asked.begin(), asked.end());
        qint64 held = 0;
        for (const auto& [from, to] : asked)
            if (from <= held) held = std::max(held, to);
        ASSERT_GE(held, 2 * kMiB);
        ASSERT_LE(held, kMeetAt - kMiB) << "the engine held where the change is to be met";
        const bool rewritten = c.rewritten;
        const LoopbackHttpServer::Generator bytes = [held, rewritten](uint64_t offset, char* out, size_t n) {
            patterned(offset, out, n);
            for (size_t i = 0; rewritten && i < n; ++i) {
                const qint64 at = qint64(offset + i);
                if (at % 4096 == 100 && (at < held - kMiB || at >= held)) out[i] = char(~out[i]);
            }
        };
        QByteArray now(qsizetype(film.kSize), '\0');
        bytes(0, now.data(), film.kSize);
        film.source.change({film.kSize, "\"b\"", "", bytes});

        // Far past what the engine held: it meets the new ETag there, and the mounter learns from its
        // answer that what the engine held is gone.
        const int meets = c.meetsItself ? before : ::open(film.path.c_str(), O_RDONLY);
        ASSERT_GE(meets, 0) << std::strerror(errno);
        QByteArray met(64 << 10, '\0');
        EXPECT_EQ(::pread(meets, met.data(), met.size(), kMeetAt), met.size()) << std::strerror(errno);
        EXPECT_TRUE(met == now.mid(kMeetAt, met.size()));
        if (meets != before) ::close(meets);
        const QString log = film.engine.log();
        EXPECT_TRUE(log.contains(QStringLiteral("source of Film.bin named its bytes otherwise")))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("source of Film.bin changed"))) << log.toStdString();

        if (c.letGo[1] > c.letGo[0]) {
            ASSERT_EQ(::posix_fadvise(before, c.letGo[0], c.letGo[1] - c.letGo[0], POSIX_FADV_DONTNEED), 0);
        }
        const int reads = c.readsAgain ? before : ::open(film.path.c_str(), O_RDONLY);
        ASSERT_GE(reads, 0) << std::strerror(errno);
        QByteArray head(kMiB, '\0');
        errno = 0;
        EXPECT_EQ(::pread(reads, head.data(), head.size(), 0), head.size()) << std::strerror(errno);
        EXPECT_TRUE(head == now.left(kMiB))
            << "pages the kernel kept from before were read: " << pageVersions(head, film.old, now);
        if (reads != before) ::close(reads);
        ::close(before);
        EXPECT_EQ(film.engine.stop(), 0);
    }
}

// Readers that read a file through the folder over and over while its source names the same bytes anew,
// time after time (the engine dropping what it held at each new name, met by a read elsewhere while the
// readers' reads are on their way): no read fails, none waits for good, every byte is right.
TEST(MountTest, ReadersOfAFileWhoseSourceNamesItsBytesAnewTimeAfterTimeReadOnRight) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 24 * kMiB;
    // What the readers read (in runs too short for the mounter to read ahead), and where the names are
    // met, far past what the engine reads ahead of them.
    constexpr qint64 kRead = 4 * kMiB;
    constexpr qint64 kMeet = 16 * kMiB;
    constexpr int kNames = 6;
    constexpr int kReaders = 4;
    LoopbackHttpServer http;
    ChangingSource source(http, "/film.bin", {kSize, "\"a\"", "", patterned});
    EngineProcess engine;
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
    engine.start();
    MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);
    const std::string path = folder.file("Film.bin");
    const QByteArray bytes = patternedBytes(kSize);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                failures[r] = std::strerror(errno);
                return;
            }
            std::vector<char> buf(kMiB);
            // Each from another MiB on, round the part read; the kernel lets its pages go after a pass.
            for (int pass = 0; !stop && failures[r].empty(); ++pass, ++passes) {
                for (qint64 i = 0; i < kRead / kMiB && failures[r].empty(); ++i) {
                    const qint64 at = (r + i) % (kRead / kMiB) * kMiB;
                    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
                    if (n != ssize_t(buf.size()))
                        failures[r] = "a read at " + std::to_string(at) + " gave " + std::to_string(n) +
                                      ": " + std::strerror(errno);
                    else if (QByteArray(buf.data(), n) != bytes.mid(at, n))
                        failures[r] = "other bytes at " + std::to_string(at);
                }
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            }
            ::close(fd);
        });
    }
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& readers;
        ~Join() {
            stop = true;
            for (auto& t : readers)
                t.join();
        }
    } join{stop, readers};
    ASSERT_TRUE(waitUntil([&] { return passes >= kReaders; }));
    for (int name = 1; name <= kNames; ++name) {
        SCOPED_TRACE("name " + std::to_string(name));
        source.change({kSize, "\"n" + std::to_string(name) + "\"", "", patterned});
        // Where none of the readers reads: the engine meets the name there, if they do not first, and drops
        // what it held before it answers.
        {
            NfsClient nfs(engine.nfsPort());
            nfsfh* fh = nullptr;
            ASSERT_EQ(nfs_open(nfs.context(), "/Film.bin", O_RDONLY, &fh), 0);
            QByteArray got(64 << 10, '\0');
            const qint64 at = kMeet + (name - 1) * kMiB;
            EXPECT_EQ(nfs_pread(nfs.context(), fh, at, got.size(), got.data()), got.size());
            nfs_close(nfs.context(), fh);
            EXPECT_TRUE(got == bytes.mid(at, got.size()));
        }
        // The readers read on after the drop.
        const int after = passes;
        EXPECT_TRUE(waitUntil([&] { return passes >= after + kReaders; }));
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    readers.clear();
    for (int r = 0; r < kReaders; ++r)
        EXPECT_EQ(failures[r], "") << "reader " << r;
    // A line said again within a minute is written three times.
    const QString log = engine.log();
    EXPECT_GE(log.count(QStringLiteral("source of Film.bin named its bytes otherwise")), 3)
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("source of Film.bin changed"))) << log.toStdString();
    EXPECT_EQ(engine.stop(), 0);
}

namespace {

// How a reader reads a file through the folder: reads of 1 MiB here and there, a read from start to end
// in reads of 128 KiB (as cat does), the pages of a mapping, or reads past the kernel's pages (O_DIRECT,
// as dd iflag=direct does).
enum class ReadBy { Pread, Cat, Mapping, Direct };

// A reader of the first `span` bytes of a patterned file, over and over from `from` round (the kernel lets
// its pages go after each pass), in a process of its own: if it hangs, the test is not held with it. Until
// `stop` is closed; it checks every byte it gets. Exits 0 once stopped, 1 when a read failed, 2 when a read
// gave other bytes; a read of its mapping that fails ends it by SIGBUS. `buffer` (1 MiB, page-aligned) is
// its own once it runs: the child makes nothing but system calls (the test has threads).
pid_t startReader(const std::string& path, ReadBy how, size_t span, size_t from, int stop, char* buffer) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Of the test's files it keeps only its own end of `stop` (and holds no connection of the test's open).
    ::dup2(stop, STDIN_FILENO);
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    stop = STDIN_FILENO;
    constexpr size_t kChunk = 1 << 20;
    const auto stopped = [stop] {
        char byte;
        return ::read(stop, &byte, 1) == 0;
    };
    const auto check = [](const char* got, size_t n, uint64_t offset) {
        for (size_t i = 0; i < n; ++i)
            if (got[i] != char((offset + i) * 7 % 251)) ::_exit(2);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | (how == ReadBy::Direct ? O_DIRECT : 0));
    if (fd < 0) ::_exit(1);
    const size_t chunks = span / kChunk;
    for (size_t pass = 0;; ++pass) {
        if (how == ReadBy::Mapping) {
            if (stopped()) ::_exit(0);
            void* mapped = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) ::_exit(1);
            const char* bytes = static_cast<const char*>(mapped);
            check(bytes + from, span - from, from);
            check(bytes, from, 0);
            ::munmap(mapped, span);
        } else {
            const size_t size = how == ReadBy::Cat ? 128 << 10 : kChunk;
            for (size_t i = 0; i < span / size; ++i) {
                if (stopped()) ::_exit(0);
                // Each pass from another place round the span, but one read after another for cat.
                const size_t at = how == ReadBy::Cat ? (from + i * size) % span
                                                     : (from / kChunk + i * 5 + pass) % chunks * kChunk;
                if (::pread(fd, buffer, size, off_t(at)) != ssize_t(size)) ::_exit(1);
                check(buffer, size, at);
            }
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
}

// The state of each thread of a process ('R', 'S', 'D', 'Z'...), or nothing once it has gone.
std::string threadStates(pid_t pid) {
    std::string out;
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task) + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype end = line.lastIndexOf(')');
        if (end > 0 && end + 2 < line.size()) out += line[end + 2];
    }
    return out;
}

// Gone: no thread of it is left but a zombie (one that ended, not yet reaped).
bool gone(pid_t pid) {
    const std::string states = threadStates(pid);
    return std::all_of(states.begin(), states.end(), [](char s) { return s == 'Z' || s == 'X'; });
}

// The processes `parent` started that still run.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(name.toInt(&number));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!number || !stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after[1].toInt() == parent) out.push_back(pid);
    }
    return out;
}

// A FUSE connection, found by its mount while it is mounted, that the test can abort (as root) should it
// be left hanging: each of its files in the control file system, which root mounts where it is missing.
struct FuseConnection {
    QString folder;
    struct stat identity {};
    explicit FuseConnection(const QString& mountpoint) {
        struct stat st {};
        if (::geteuid() != 0 || ::stat(mountpoint.toLocal8Bit().constData(), &st) != 0) return;
        const QString control = QStringLiteral("/sys/fs/fuse/connections");
        const QStringList fusectl{QStringLiteral("-t"), QStringLiteral("fusectl"), QStringLiteral("none"),
                                  control};
        if (!Mount::isMountPoint(control)) QProcess::execute(QStringLiteral("mount"), fusectl);
        folder = control + QStringLiteral("/%1").arg(minor(st.st_dev));
        if (::stat(folder.toLocal8Bit().constData(), &identity) != 0) folder.clear();
    }
    // Aborts it, unless it has gone (and its number may be another's by now).
    void abort() const {
        struct stat st {};
        if (folder.isEmpty() || ::stat(folder.toLocal8Bit().constData(), &st) != 0 ||
            st.st_ino != identity.st_ino || st.st_dev != identity.st_dev)
            return;
        QFile file(folder + QStringLiteral("/abort"));
        if (file.open(QIODevice::WriteOnly)) file.write("1");
    }
};

} // namespace

// Readers of a file from a slow source, by pread, cat, a mapping and O_DIRECT, while the engine drops what
// it held of the file time after time (its source names the same bytes anew); the mounter is ended at a
// moment the kernel's drop of the file's pages waits on a read under way: killed, terminated, or its folder
// lazily unmounted and then terminated. Every reader has its bytes or an error within seconds, the mounter
// and whatever it started are gone, the folder is no longer mounted (a killed mounter's is taken off by the
// helper its mount left), and it mounts again. Where only the process that has the pages dropped is killed,
// the mounter serves on and every reader reads on.
TEST(MountTest, AMounterEndedWhileTheKernelDropsPagesEndsAndFreesEveryReader) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 32 * kMiB;
    // What the readers read, each from a MiB of its own; the names are met past it.
    constexpr size_t kSpan = 16 * kMiB;
    constexpr int kReaders = 32;
    const struct {
        const char* name;
        int signal;
        bool lazyUnmount = false;
        bool mounterEnds = true; // else the signal goes to the process that drops the pages
    } cases[] = {
        {"killed", SIGKILL},
        {"terminated", SIGTERM},
        {"lazily unmounted, then terminated", SIGTERM, true},
        {"the process dropping pages killed", SIGKILL, false, false},
    };
    char* buffers = static_cast<char*>(std::aligned_alloc(4096, kReaders * kMiB));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer http;
        ChangingSource source(http, "/film.bin", {kSize, "\"n0\"", "", patterned});
        // The source is slow on purpose, and slower still on a loaded machine (its threads are the test's):
        // the engine waits on it as long as the case may take, so that no read fails before the mounter
        // ends, whatever the load.
        EngineProcess engine(
            std::map<std::string, std::string>{{"DMNFS_SOURCE_TIMEOUTS_MS", "120000,120000,10000"}});
        engine.writeEntries(
            {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
        engine.start();
        const QString mountpoint = engine.dataDir() + QStringLiteral("/Library");
        const Mount::Result mounted =
            runTask(Mount::mountNfs(engine.nfsPort(), mountpoint, QStringLiteral(DMNFS_MOUNT_BINARY)),
                    std::chrono::seconds(30));
        ASSERT_TRUE(mounted.ok()) << mounted.output.toStdString();
        const FuseConnection connection(mountpoint);
        const QList<qint64> mounters = Mount::mounterProcesses(mountpoint);
        ASSERT_EQ(mounters.size(), 1);
        const pid_t mounter = pid_t(mounters.first());
        source.answerAfter(std::chrono::milliseconds(1000));

        int stop[2];
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string path = (mountpoint + QStringLiteral("/Film.bin")).toStdString();
        std::map<pid_t, ReadBy> readers;
        for (int r = 0; r < kReaders; ++r) {
            const auto how = ReadBy(r % 4);
            const pid_t pid =
                startReader(path, how, kSpan, size_t(r) * kMiB % kSpan, stop[0], buffers + r * kMiB);
            ASSERT_GT(pid, 0);
            readers[pid] = how;
        }
        ::close(stop[0]);
        // The source names its bytes anew, and a read far past the readers meets each name, time after
        // time: the engine drops what it held, and the mounter has the kernel drop the file's pages.
        std::atomic<bool> naming{true};
        std::thread namer([&] {
            NfsClient nfs(engine.nfsPort());
            for (int name = 1; naming && name < 16; ++name) {
                source.change({kSize, "\"n" + std::to_string(name) + "\"", "", patterned});
                nfsfh* fh = nullptr;
                if (nfs_open(nfs.context(), "/Film.bin", O_RDONLY, &fh) != 0) return;
                char got[4096];
                nfs_pread(nfs.context(), fh, uint64_t(kSpan) + uint64_t(name) * kMiB, sizeof got, got);
                nfs_close(nfs.context(), fh);
            }
        });
        // A moment the drop waits in the kernel: a thread of the mounter, or of a process of its own,
        // waiting uninterruptibly.
        std::vector<pid_t> started;
        const bool waits = waitUntil(
            [&] {
                started = childrenOf(mounter);
                if (threadStates(mounter).find('D') != std::string::npos) return true;
                return std::any_of(started.begin(), started.end(), [](pid_t child) {
                    return threadStates(child).find('D') != std::string::npos;
                });
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(waits) << "no drop of pages waited on a read";
        naming = false;
        // The readers that have ended, with their status; those that ended before the mounter apart.
        std::map<pid_t, int> statuses;
        const auto reap = [&] {
            for (const auto& [pid, how] : readers) {
                int status = 0;
                if (!statuses.count(pid) && ::waitpid(pid, &status, WNOHANG) == pid) statuses[pid] = status;
            }
            return statuses.size() == readers.size();
        };
        reap();
        const std::map<pid_t, int> ended = statuses;

        if (c.lazyUnmount) {
            EXPECT_EQ(QProcess::execute(QStandardPaths::findExecutable(QStringLiteral("fusermount3")),
                                        {QStringLiteral("-u"), QStringLiteral("-z"), mountpoint}),
                      0);
        }
        if (c.mounterEnds) {
            ::kill(mounter, c.signal);
        } else {
            for (const pid_t child : started)
                ::kill(child, c.signal);
            // The readers read on, at a pace that has each one's read in hand within the bound.
            source.answerAfter(std::chrono::milliseconds(0));
        }
        ::close(stop[1]);
        // An ended mounter frees its readers at once. Readers of a mounter that serves on stop once their
        // pass is read (a mapping's is the whole span, through the folder), CPU-bound work that a loaded
        // machine stretches many times over: that bound is a guard against a hang alone.
        const bool over = waitUntil(
            [&] {
                return reap() && (!c.mounterEnds || gone(mounter)) &&
                       std::all_of(started.begin(), started.end(), gone);
            },
            c.mounterEnds ? std::chrono::seconds(10) : std::chrono::seconds(90));
        EXPECT_TRUE(over) << "readers left waiting: " << readers.size() - statuses.size()
                          << "; the mounter's threads: " << threadStates(mounter);
        if (!over) {
            // Nothing is left hanging on this machine, whatever the mounter did.
            connection.abort();
            if (!waitUntil(reap, std::chrono::seconds(10))) {
                for (const auto& [pid, how] : readers)
                    if (!statuses.count(pid)) ::kill(pid, SIGKILL);
                waitUntil(reap, std::chrono::seconds(5));
            }
        }
        // No dead folder ("not connected") is left behind.
        if (c.mounterEnds) {
            EXPECT_TRUE(
                waitUntil([&] { return !Mount::isMountPoint(mountpoint); }, std::chrono::seconds(10)));
        }
        source.answerAfter(std::chrono::milliseconds(0)); // what follows needs no slow source
        namer.join();
        EXPECT_TRUE(ended.empty()) << ended.size()
                                   << " readers ended while the mounter served; the engine's log:\n"
                                   << engine.log().toStdString();
        for (const auto& [pid, status] : statuses) {
            SCOPED_TRACE("reader by " + std::to_string(int(readers[pid])));
            // Stopped, failed, or (a mapping) ended by its failed read; never other bytes. Stopped
            // alone while the mounter serves.
            if (c.mounterEnds) {
                EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) != 2) ||
                            (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS))
                    << status;
            } else {
                EXPECT_EQ(status, 0);
            }
        }
        if (!c.mounterEnds) {
            EXPECT_FALSE(gone(mounter));
            const WholeRead whole = readWhole(path);
            EXPECT_EQ(whole.error, 0) << std::strerror(whole.error);
            EXPECT_TRUE(whole.bytes == patternedBytes(kSize));
        }

        // The folder mounts again, over what the mounter left, and serves.
        const MountedFolder again(engine);
        ASSERT_TRUE(again.ok);
        const int fd = ::open(again.file("Film.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        QByteArray head(kMiB, '\0');
        EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), head.size()) << std::strerror(errno);
        EXPECT_TRUE(head == patternedBytes(kMiB));
        ::close(fd);
        EXPECT_EQ(engine.stop(), 0);
    }
    std::free(buffers);
}

// A folder's listing kept by a reader from before a file changed, handed on again (after a rewind), never
// sets the file back to its older version: a reader of the new version reads on, and a file opened
// afterwards reads the new bytes.
TEST(MountTest, AListingKeptFromBeforeAChangeNeverSetsTheFileBack) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    ChangingFilm film;
    ASSERT_TRUE(film.mounted());
    const auto listAll = [](DIR* d) {
        int names = 0;
        while (::readdir(d))
            ++names;
        return names;
    };
    DIR* listing = ::opendir(film.folder->path.toLocal8Bit().constData());
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listAll(listing), 3);
    ::close(film.openAndReadTheHead());
    film.change();
    film.meetTheChange();

    const int reader = ::open(film.path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::vector<char> buf(1 << 20);
    ASSERT_EQ(::pread(reader, buf.data(), buf.size(), 0), ssize_t(buf.size()));
    EXPECT_TRUE(QByteArray(buf.data(), buf.size()) == film.now.left(buf.size()));
    ::rewinddir(listing);
    EXPECT_EQ(listAll(listing), 3);
    ::closedir(listing);

    errno = 0;
    EXPECT_EQ(::pread(reader, buf.data(), buf.size(), 4 << 20), ssize_t(buf.size())) << std::strerror(errno);
    EXPECT_TRUE(QByteArray(buf.data(), buf.size()) == film.now.mid(4 << 20, buf.size()));
    ::close(reader);
    const WholeRead later = readWhole(film.path);
    EXPECT_EQ(later.error, 0) << std::strerror(later.error);
    EXPECT_TRUE(later.bytes == film.now);
    EXPECT_EQ(film.engine.stop(), 0);
}

// Through the page cache the kernel asks again for a page whose read-ahead failed: that repeat is
// answered from the failure, so the reader's error comes at the engine's read deadline, not after the
// engine waited on its source a second time.
TEST(MountTest, AReadThatFailsFailsOnce) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    // Within any read-ahead window the system may have set: the kernel asks for all of it in one read.
    constexpr uint64_t kSize = 64 << 10;
    LoopbackHttpServer http;
    Gate gate;
    // Its headers, and then nothing until the test ends.
    http.route("/film.bin", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        return patternedRange(r, kSize, opened);
    });
    EngineProcess engine(std::map<std::string, std::string>{{"DMNFS_SOURCE_TIMEOUTS_MS", "60000,1500,1000"}});
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
    engine.start();
    const MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);

    EXPECT_EQ(readWhole(folder.file("Film.bin"), 4096).error, EIO);
    EXPECT_EQ(engine.log().count(QStringLiteral("no answer from its source within")), 1)
        << "a read waited on the source again\n"
        << engine.log().toStdString();
    gate.open();
    EXPECT_EQ(engine.stop(), 0);
}

// A source that sends the first 100 KiB of a file and then holds: a media server's first 64 KiB read
// through the folder gets its bytes (the kernel asks for more than that, which the engine answers short,
// and then for the pages its reader wants, which it holds), and never a short file or zeros.
TEST(MountTest, AFirstReadGetsItsBytesFromASourceThatHoldsAfterThem) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr uint64_t kSize = 1 << 20;
    constexpr size_t kCame = 100 << 10;
    constexpr size_t kRead = 64 << 10;
    LoopbackHttpServer http;
    Gate gate;
    // The gate's future by value: a request the engine makes as the test ends may come after the gate went.
    http.route("/film.bin", [opened = gate.opened](const LoopbackHttpServer::Request& r) {
        const size_t from = size_t(std::stoull(r.header("range").substr(6)));
        return rangeAnswer(r, kSize, patterned, opened, from < kCame ? kCame - from : 0);
    });
    EngineProcess engine(std::map<std::string, std::string>{{"DMNFS_SOURCE_TIMEOUTS_MS", "1000,5000,1000"}});
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/film.bin")), kSize)});
    engine.start();
    const MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);

    const int fd = ::open(folder.file("Film.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(kRead);
    EXPECT_EQ(::pread(fd, buf.data(), kRead, 0), ssize_t(kRead)) << std::strerror(errno);
    EXPECT_TRUE(QByteArray(buf.data(), kRead) == patternedBytes(kRead));
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, off_t(kSize)) << "the file was cut short";
    ::close(fd);
    gate.open();
    EXPECT_EQ(engine.stop(), 0);
}

TEST(MountTest, MediaClientsFetchLittleMoreThanTheyRead) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    const Film& film = Film::get();
    ASSERT_FALSE(film.mkv.isEmpty() || film.mp4.isEmpty()) << "ffmpeg did not make the film";
    constexpr qint64 kBlock = 64 << 10;
    LoopbackHttpServer http;
    const QStringList probe{QStringLiteral("-v"), QStringLiteral("verbose"), QStringLiteral("-show_streams")};
    const QStringList decode{QStringLiteral("-v"),  QStringLiteral("verbose"),
                             QStringLiteral("-ss"), QString::number(Film::kSeconds / 2),
                             QStringLiteral("-t"),  QStringLiteral("5"),
                             QStringLiteral("-i")};
    const struct {
        const char* name;
        const QByteArray* bytes;
        const char* program;
        const QStringList* before;
        QStringList after;
    } clients[] = {
        {"probe.mkv", &film.mkv, "ffprobe", &probe, {}},
        {"probe.mp4", &film.mp4, "ffprobe", &probe, {}},
        {"decode.mkv",
         &film.mkv,
         "ffmpeg",
         &decode,
         {QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")}},
        {"decode.mp4",
         &film.mp4,
         "ffmpeg",
         &decode,
         {QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")}},
    };
    QJsonArray entries;
    for (const auto& c : clients) {
        const std::string path = std::string("/") + c.name;
        http.serveFile(path, c.bytes->toStdString());
        entries.append(
            entryJson(QString::fromLatin1(c.name), QString::fromStdString(http.url(path)), c.bytes->size()));
    }
    EngineProcess engine(std::map<std::string, std::string>{{"DMNFS_BLOCK_SIZE", std::to_string(kBlock)}});
    engine.writeEntries(entries);
    engine.start();
    const MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);

    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        const qint64 read =
            runMediaClient(QString::fromLatin1(c.program),
                           *c.before + QStringList{QString::fromStdString(folder.file(c.name))} + c.after);
        ASSERT_GT(read, 0);
        const std::string path = std::string("/") + c.name;
        uint64_t fetched = ~0ULL;
        int still = 0;
        waitUntil([&] {
            still = std::exchange(fetched, http.bytesSent(path)) == fetched ? still + 1 : 0;
            return still >= 20;
        });
        const auto blocks = [](qint64 bytes) { return (bytes + kBlock - 1) / kBlock; };
        // What the kernel asked of the engine: the client's reads and what it read ahead of them. The
        // engine fetches at most twice that, and the blocks its first and last reads straddle.
        const qint64 served =
            engine.statusOf(QString::fromLatin1(c.name)).value(QStringLiteral("bytes_served")).toInteger();
        EXPECT_LE(qint64(fetched), (2 * blocks(served) + 2) * kBlock) << served << " bytes served";
        // Whole: what a client reads, with a read-ahead window past it, twice over. A probe reads some
        // 100 kB, a 5 s decode about a megabyte; the kernel reads 128 KiB ahead of them unless the system
        // was set otherwise, and the engine must answer all it asks.
        const qint64 window = folder.readAheadWindow();
        EXPECT_LE(qint64(fetched), 2 * (blocks(read) + blocks(window)) * kBlock)
            << read << " bytes read, " << served << " served, the kernel reading " << window
            << " bytes ahead";
    }
}

TEST(MountTest, FuseRootAnswersWhileEveryReadStalls) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackHttpServer http;
    http.route("/stall", [released](const LoopbackHttpServer::Request&) {
        released.wait();
        return LoopbackHttpServer::Response{503, {}, ""};
    });
    EngineProcess engine;
    QJsonArray entries;
    constexpr int kReaders = 6; // more than the mounter has connections
    for (int i = 0; i < kReaders; ++i)
        entries.append(entryJson(QStringLiteral("F%1.mkv").arg(i), QString::fromStdString(http.url("/stall")),
                                 1 << 20, QJsonObject{{QStringLiteral("size_verified"), true}}));
    engine.writeEntries(entries);
    engine.start();
    ASSERT_NE(engine.nfsPort(), 0);
    const QString mountpoint = engine.dataDir() + QStringLiteral("/Library");
    const Mount::Result mounted =
        runTask(Mount::mountNfs(engine.nfsPort(), mountpoint, QStringLiteral(DMNFS_MOUNT_BINARY)),
                std::chrono::seconds(30));
    ASSERT_TRUE(mounted.ok()) << mounted.output.toStdString();

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] {
            QFile f(mountpoint + QStringLiteral("/F%1.mkv").arg(i));
            if (f.open(QIODevice::ReadOnly)) f.read(4096);
        });
    EXPECT_TRUE(waitUntil([&] { return http.requestsFor("/stall").size() >= 4; }));
    // The application's liveness probe: a status query of the folder that the kernel does not answer
    // from its cache.
    auto probe = std::async(std::launch::async, [&] {
        struct statx st {};
        return ::statx(AT_FDCWD, mountpoint.toLocal8Bit().constData(),
                       AT_STATX_FORCE_SYNC | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st);
    });
    const bool answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered) << "the folder must answer while every stream stalls";
    EXPECT_EQ(probe.get(), 0);
    for (auto& t : readers)
        t.join();

    EXPECT_TRUE(runTask(Mount::forceUnmount(mountpoint), std::chrono::seconds(30)).ok());
    EXPECT_TRUE(spinUntil([&] { return !Mount::isMountPoint(mountpoint); }));
    EXPECT_EQ(engine.stop(), 0);
}

namespace {

// "131072 x 52, 1048576 x 19": how many READs asked for each size.
std::string sizesOf(const std::vector<uint32_t>& sizes) {
    std::map<uint32_t, int> counts;
    for (uint32_t size : sizes)
        ++counts[size];
    std::string out;
    for (const auto& [size, count] : counts)
        out += (out.empty() ? "" : ", ") + std::to_string(size) + " x " + std::to_string(count);
    return out;
}

// Stands between the mounter and the engine and counts the NFS calls that pass, by procedure. It can hold
// back the engine's answer to a LOOKUP, so that answers sent after it overtake it.
class NfsCallCounter {
  public:
    static constexpr uint32_t kLookup = 3, kRead = 6, kReaddirplus = 17;

    explicit NfsCallCounter(uint16_t enginePort) : enginePort_(enginePort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        ::pipe2(stop_, O_CLOEXEC);
        threads_.emplace_back([this] { accept(); });
    }
    ~NfsCallCounter() {
        ::close(stop_[1]); // every thread's poll sees it
        for (auto& t : threads_)
            t.join();
        ::close(stop_[0]);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    std::map<uint32_t, int> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The bytes the READs asked for.
    uint64_t readBytes() {
        std::lock_guard lock(mutex_);
        return readBytes_;
    }
    // What each READ asked for, in the order they were sent.
    std::vector<uint32_t> readSizes() {
        std::lock_guard lock(mutex_);
        return readSizes_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        readBytes_ = 0;
        readSizes_.clear();
    }
    // The answer to the next LOOKUP waits for release().
    void holdNextLookupAnswer() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    // Whether an answer waits.
    bool holding() {
        std::lock_guard lock(mutex_);
        return !held_.empty();
    }
    void release() {
        std::lock_guard sending(sending_);
        std::string answer;
        int client = -1;
        {
            std::lock_guard lock(mutex_);
            answer = std::exchange(held_, {});
            client = heldFor_;
        }
        if (!answer.empty()) sendAll(client, answer.data(), answer.size());
    }

  private:
    void accept() {
        for (;;) {
            pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[0].revents) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int engine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(enginePort_);
            if (::connect(engine, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(engine);
                continue;
            }
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, client, engine] { relay(client, engine); });
        }
    }
    void relay(int client, int engine) {
        std::string calls;   // what the client sent and is not counted yet
        std::string answers; // what the engine sent that is not a whole answer yet
        char buf[1 << 16];
        for (;;) {
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {client, POLLIN, 0}, {engine, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || fds[0].revents) break;
            const int from = fds[1].revents ? client : engine;
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) break;
            if (from == client) {
                if (!sendAll(engine, buf, size_t(n))) break;
                count(calls.append(buf, size_t(n)));
            } else if (!passOn(client, answers.append(buf, size_t(n)))) {
                break;
            }
        }
        ::close(client);
        ::close(engine);
    }
    static uint32_t wordAt(const std::string& stream, size_t at) {
        uint32_t w;
        std::memcpy(&w, stream.data() + at, 4);
        return ntohl(w);
    }
    // Passes the whole answer records at the front of `stream` on to the client, but the one held back.
    bool passOn(int client, std::string& stream) {
        size_t start = 0; // of the record under way
        for (size_t at = 0; stream.size() >= at + 4;) {
            const uint32_t mark = wordAt(stream, at);
            if (stream.size() < at + 4 + (mark & 0x7fffffff)) break;
            at += 4 + (mark & 0x7fffffff);
            if (!(mark & 0x80000000u)) continue; // its next fragment follows
            const uint32_t xid = wordAt(stream, start + 4);
            bool hold = false;
            {
                std::lock_guard lock(mutex_);
                if (heldXid_ && xid == *heldXid_) {
                    heldXid_.reset();
                    held_ = stream.substr(start, at - start);
                    heldFor_ = client;
                    hold = true;
                }
            }
            if (!hold) {
                std::lock_guard sending(sending_);
                if (!sendAll(client, stream.data() + start, at - start)) return false;
            }
            start = at;
        }
        stream.erase(0, start);
        return true;
    }
    static bool sendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= size_t(sent);
        }
        return true;
    }
    // Takes the whole call records off the front of `stream` (each one fragment, as a client's calls
    // are): its mark, then xid, type, RPC version, program, version, procedure.
    void count(std::string& stream) {
        auto word = [&](size_t at) {
            uint32_t w;
            std::memcpy(&w, stream.data() + at, 4);
            return ntohl(w);
        };
        while (stream.size() >= 4 && stream.size() >= 4 + (word(0) & 0x7fffffff)) {
            const size_t length = word(0) & 0x7fffffff;
            if (length >= 24 && word(8) == 0 && word(16) == 100003) {
                std::lock_guard lock(mutex_);
                ++calls_[word(24)];
                if (word(24) == kLookup && std::exchange(holdNext_, false)) heldXid_ = word(4);
                if (word(24) == kRead) {
                    // Past the credential and the verifier, each a flavour and its padded body: the
                    // file handle (padded), the offset (8 bytes), the count.
                    size_t at = 28;
                    for (int i = 0; i < 2; ++i)
                        at += 8 + ((word(at + 4) + 3) & ~3u);
                    at += 4 + ((word(at) + 3) & ~3u);
                    if (at + 12 <= 4 + length) {
                        readBytes_ += word(at + 8);
                        readSizes_.push_back(word(at + 8));
                    }
                }
            }
            stream.erase(0, 4 + length);
        }
    }

    uint16_t enginePort_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::map<uint32_t, int> calls_;
    uint64_t readBytes_ = 0;
    std::vector<uint32_t> readSizes_;
    bool holdNext_ = false;
    std::optional<uint32_t> heldXid_;
    std::string held_;   // the answer held back
    int heldFor_ = -1;   // the connection it is for
    std::mutex sending_; // one answer at a time to the mounter
};

// The engine's export mounted on `mountpoint` through the counter, which then sees every call.
bool mountThrough(const NfsCallCounter& counter, const QString& mountpoint) {
    const Mount::Result mounted =
        runTask(Mount::mountNfs(counter.port(), mountpoint, QStringLiteral(DMNFS_MOUNT_BINARY)),
                std::chrono::seconds(30));
    EXPECT_TRUE(mounted.ok()) << mounted.output.toStdString();
    return mounted.ok();
}

} // namespace

TEST(MountTest, AColdOpenAndReadCostTheEngineOneLookupAndOneReadAndAListingNoLookups) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr uint64_t kSize = 1 << 20;
    LoopbackHttpServer http;
    http.serveGenerated("/film.bin", kSize, patterned);
    EngineProcess engine;
    QJsonArray entries;
    for (const char* name : {"Film.bin", "Show/E01.bin", "Show/E02.bin", "Show/E03.bin"})
        entries.append(
            entryJson(QString::fromLatin1(name), QString::fromStdString(http.url("/film.bin")), kSize));
    // More names than one page of the engine's listing holds.
    constexpr int kMany = 3000;
    QStringList many;
    for (int i = 0; i < kMany; ++i) {
        many.append(QStringLiteral("Film %1.bin").arg(i, 4, 10, QLatin1Char('0')));
        entries.append(entryJson(QStringLiteral("Many/") + many.back(),
                                 QString::fromStdString(http.url("/film.bin")), kSize));
    }
    engine.writeEntries(entries);
    engine.start();
    NfsCallCounter counter(engine.nfsPort());
    const QString mountpoint = engine.dataDir() + QStringLiteral("/Library");
    ASSERT_TRUE(mountThrough(counter, mountpoint));
    using C = NfsCallCounter;

    // Open needs no call (the lookup brought the file's handle), nor does close.
    counter.reset();
    const int fd = ::open((mountpoint + QStringLiteral("/Film.bin")).toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(64 << 10);
    ASSERT_EQ(::pread(fd, buf.data(), buf.size(), 4096), ssize_t(buf.size()));
    EXPECT_EQ(QByteArray(buf.data(), int(buf.size())), patternedBytes(4096 + buf.size()).mid(4096));
    ::close(fd);
    EXPECT_EQ(counter.calls(), (std::map<uint32_t, int>{{C::kLookup, 1}, {C::kRead, 1}}));

    // A listing hands the kernel each name's attributes: a scan that looks at every file asks nothing
    // more of the engine.
    counter.reset();
    const QFileInfoList files =
        QDir(mountpoint + QStringLiteral("/Show")).entryInfoList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 3);
    for (const QFileInfo& f : files) {
        struct stat st {};
        ASSERT_EQ(::stat(f.filePath().toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_size, off_t(kSize));
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // The one lookup is the folder's own.
    EXPECT_EQ(counter.calls(), (std::map<uint32_t, int>{{C::kLookup, 1}, {C::kReaddirplus, 1}}));

    // A folder listed in pages: every name once, none lost where one page ends.
    counter.reset();
    EXPECT_EQ(QDir(mountpoint + QStringLiteral("/Many")).entryList(QDir::Files, QDir::Name), many);
    EXPECT_GE(counter.calls()[C::kReaddirplus], 2);

    EXPECT_TRUE(runTask(Mount::forceUnmount(mountpoint), std::chrono::seconds(30)).ok());
    EXPECT_EQ(engine.stop(), 0);
}

// Small reads are answered from the kernel's page cache, filled by its read-ahead: a file read 4 KiB at a
// time costs the engine a READ per read-ahead window, not per read, and reading it again next to nothing.
// A reader that goes on and on is read ahead of by the mounter as well, in READs of a megabyte, so most
// of the kernel's requests (128 KiB each) need no READ. A new release of the file (another size and
// time) is read afresh, never from the old one's pages or what was read ahead of it.
TEST(MountTest, SmallReadsAreServedFromThePageCacheUntilTheFileChanges) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    constexpr uint64_t kSize = 24 << 20;
    constexpr uint64_t kNewSize = kSize + 4096;
    LoopbackHttpServer http;
    http.serveGenerated("/old.bin", kSize, patterned);
    http.serveGenerated("/new.bin", kNewSize,
                        [](uint64_t offset, char* out, size_t n) { patterned(offset + 1, out, n); });
    // A file just read is replaced at the next reload.
    EngineProcess engine(std::map<std::string, std::string>{{"DMNFS_IN_USE_MS", "1"}});
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/old.bin")), kSize)});
    engine.start();
    NfsCallCounter counter(engine.nfsPort());
    const QString mountpoint = engine.dataDir() + QStringLiteral("/Library");
    ASSERT_TRUE(mountThrough(counter, mountpoint));
    const std::string path = (mountpoint + QStringLiteral("/Film.bin")).toStdString();

    counter.reset();
    WholeRead first = readWhole(path, 4096);
    EXPECT_EQ(first.error, 0);
    EXPECT_TRUE(first.bytes == patternedBytes(kSize));
    // The mounter's read-ahead spares a request only when its megabyte has come before the kernel asks
    // for what it holds. A sanitizer build's engine answers those calls too late for most of them (the
    // kernel's request then makes a call of its own, which the engine answers from the same fetch), so
    // there only the kernel's read-ahead is held to: each of its requests once, besides the mounter's.
    const int kernelRequests = int(kSize / (128 << 10));
    const int bound = kSlowBuild == 1 ? kernelRequests * 3 / 4 : kernelRequests + int(kSize >> 20);
    EXPECT_LE(counter.calls()[NfsCallCounter::kRead], bound)
        << "a READ per request of the kernel's read-ahead; "
        << "sizes asked: " << sizesOf(counter.readSizes());
    EXPECT_GE(counter.readBytes(), kSize) << "every byte is asked for";
    // The kernel may let a page or two of a file go on its own, and a slow build leaves it the time to:
    // those are asked again, a page at a time, never the file.
    counter.reset();
    EXPECT_TRUE(readWhole(path, 4096).bytes == patternedBytes(kSize));
    EXPECT_LE(counter.readBytes(), kSize / 64) << "read again from the engine";

    engine.writeEntries({entryJson(QStringLiteral("Film.bin"), QString::fromStdString(http.url("/new.bin")),
                                   kNewSize, QJsonObject{{QStringLiteral("mtime"), 1800000000}})});
    ASSERT_EQ(engine.request("POST", "control/reload").status, 200);
    // The kernel holds a file's attributes for a second before it asks again.
    ASSERT_TRUE(waitUntil([&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_size == off_t(kNewSize);
    }));
    const WholeRead changed = readWhole(path, 4096);
    EXPECT_EQ(changed.error, 0);
    QByteArray want(qsizetype(kNewSize), '\0');
    patterned(1, want.data(), want.size());
    EXPECT_TRUE(changed.bytes == want) << "the old release's pages were served";
    EXPECT_TRUE(runTask(Mount::forceUnmount(mountpoint), std::chrono::seconds(30)).ok());
    EXPECT_EQ(engine.stop(), 0);
}

// A lookup the engine answered before the mounter learnt of a change, whose answer comes after that,
// never sets the file back to its older version: a file opened afterwards reads the new bytes alone.
TEST(MountTest, ALookupAnsweredBeforeAChangeNeverSetsTheFileBack) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    ChangingFilm film(false);
    NfsCallCounter counter(film.engine.nfsPort());
    film.mount(counter.port());
    ASSERT_TRUE(film.mounted());
    const int reader = film.openAndReadTheHead();
    ASSERT_GE(reader, 0);

    // A create that must not replace the name has the kernel look it up afresh; that answer is held.
    counter.holdNextLookupAnswer();
    std::thread look([&] {
        const int fd = ::open(film.path.c_str(), O_CREAT | O_EXCL | O_RDONLY, 0444);
        if (fd >= 0) ::close(fd);
    });
    struct Release {
        NfsCallCounter& counter;
        std::thread& look;
        ~Release() {
            counter.release();
            if (look.joinable()) look.join();
        }
    } release{counter, look};
    ASSERT_TRUE(waitUntil([&] { return counter.holding(); }));
    film.change();
    std::vector<char> buf(64 << 10);
    errno = 0;
    EXPECT_EQ(::pread(reader, buf.data(), buf.size(), 6 << 20), -1) << "the new bytes after the old";
    EXPECT_EQ(errno, EIO);
    counter.release();
    look.join();

    const WholeRead later = readWhole(film.path);
    EXPECT_EQ(later.error, 0) << std::strerror(later.error);
    EXPECT_TRUE(later.bytes == film.now) << "the older version's pages or bytes";
    ::close(reader);
    EXPECT_EQ(film.engine.stop(), 0);
}

namespace {
// SIGUSR1 caught, by a handler that does nothing and with SA_RESTART, as a harmless signal is (a child
// ending, a timer), while this lives.
struct HarmlessSignal {
    struct sigaction before {};
    bool installed = false;
    HarmlessSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        installed = ::sigaction(SIGUSR1, &action, &before) == 0;
    }
    ~HarmlessSignal() {
        if (installed) ::sigaction(SIGUSR1, &before, nullptr);
    }
};
} // namespace

// A process that lists the folder or looks at its files while a harmless signal reaches it (a child of its
// own ending, a timer) sees every file, also while one of them changes release: a media server's scan at
// that moment would take a listing cut short, or a file it could not stat, for a file gone. Only a read,
// which may wait on a stream for long, is let go with EINTR.
TEST(MountTest, AListingOrALookSignalledMidwayIsNeverCutShortWhileAFileChangesRelease) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    LoopbackHttpServer http;
    http.serveGenerated("/old.bin", 1 << 20, patterned);
    http.serveGenerated("/new.bin", 2 << 20, patterned);
    EngineProcess engine;
    const auto entries = [&](bool newRelease) {
        QJsonArray list;
        for (int i = 0; i < 40; ++i)
            list.append(entryJson(QStringLiteral("Other %1.mkv").arg(i, 2, 10, QLatin1Char('0')),
                                  QString::fromStdString(http.url("/old.bin")), 1 << 20));
        list.append(entryJson(QStringLiteral("Film.mkv"),
                              QString::fromStdString(http.url(newRelease ? "/new.bin" : "/old.bin")),
                              newRelease ? 2 << 20 : 1 << 20,
                              QJsonObject{{QStringLiteral("mtime"), newRelease ? 1800000000 : 1700000000}}));
        return list;
    };
    engine.writeEntries(entries(false));
    engine.start();
    MountedFolder folder(engine);
    ASSERT_TRUE(folder.ok);

    HarmlessSignal harmless;
    ASSERT_TRUE(harmless.installed);
    std::atomic<bool> done{false};
    std::atomic<int> listings{0}, cutShort{0}, notSeen{0}, notLooked{0};
    std::atomic<int> lastErrno{0};
    const std::string dir = folder.path.toStdString();
    const std::string film = folder.file("Film.mkv");
    std::thread lister([&] {
        while (!done) {
            DIR* d = ::opendir(dir.c_str());
            if (!d) {
                ++cutShort;
                lastErrno = errno;
                continue;
            }
            int names = 0;
            bool seen = false;
            errno = 0;
            while (const dirent* e = ::readdir(d)) {
                ++names;
                seen = seen || std::strcmp(e->d_name, "Film.mkv") == 0;
                errno = 0;
            }
            if (errno != 0) {
                ++cutShort;
                lastErrno = errno;
            } else if (!seen) {
                ++notSeen;
            }
            ::closedir(d);
            struct stat st {};
            if (::stat(film.c_str(), &st) != 0) {
                ++notLooked;
                lastErrno = errno;
            }
            ++listings;
        }
    });
    const pthread_t target = lister.native_handle();
    std::thread signaller([&] {
        while (!done) {
            ::pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // The film changes release again and again under the listings.
    for (int swap = 0; swap < 40; ++swap) {
        engine.writeEntries(entries(swap % 2 == 0));
        ASSERT_EQ(engine.request("POST", "control/reload").status, 200);
        const int seen = listings;
        ASSERT_TRUE(waitUntil([&] { return listings >= seen + 3; }));
    }
    done = true;
    signaller.join();
    lister.join();
    EXPECT_EQ(cutShort, 0) << std::strerror(lastErrno);
    EXPECT_EQ(notSeen, 0);
    EXPECT_EQ(notLooked, 0) << std::strerror(lastErrno);
    EXPECT_EQ(engine.stop(), 0);
}

// An engine that no longer answers holds a signalled listing only for the grace of a call it answers at
// once: then the lister is let go with EINTR, and the folder serves on once the engine answers again.
TEST(MountTest, ASignalledListingOnAnEngineThatNoLongerAnswersIsLetGoAfterItsGrace) {
    if (fuseMissing()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    LoopbackHttpServer http;
    http.serveGenerated("/film.bin", 1 << 20, patterned);
    EngineProcess engine;
    engine.writeEntries(
        {entryJson(QStringLiteral("Film.mkv"), QString::fromStdString(http.url("/film.bin")), 1 << 20)});
    engine.start();
    qputenv("DMNFS_MOUNT_INTERRUPT_GRACE_MS", "300");
    MountedFolder folder(engine);
    qunsetenv("DMNFS_MOUNT_INTERRUPT_GRACE_MS");
    ASSERT_TRUE(folder.ok);

    HarmlessSignal harmless;
    ASSERT_TRUE(harmless.installed);
    ASSERT_EQ(::kill(engine.pid(), SIGSTOP), 0);
    std::atomic<int> result{1}, error{0};
    std::atomic<pid_t> listing{0};
    const std::string dir = folder.path.toStdString();
    std::thread lister([&] {
        listing = ::gettid();
        DIR* d = ::opendir(dir.c_str()); // its look at the folder may be the call that waits
        if (d) {
            errno = 0;
            while (::readdir(d))
                errno = 0;
        }
        error = errno;
        result = 0;
        if (d) ::closedir(d);
    });
    // Whatever happens below, the engine goes on and the lister ends.
    struct Resume {
        pid_t engine;
        std::thread& lister;
        ~Resume() {
            ::kill(engine, SIGCONT);
            lister.join();
        }
    } resume{engine.pid(), lister};
    // The lister waits in the kernel, on the mounter or on the engine.
    ASSERT_TRUE(waitUntil([&] {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(listing.load()));
        if (!listing || !stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')')).startsWith(") S");
    }));
    // A signal that comes while the lister waits on a call the mounter answers itself (opening the folder)
    // is spent there, and the next call waits on the engine with none: it is sent again until the lister
    // is let go. The kernel passes on one interrupt per call, so a lost one is never made up for.
    EXPECT_TRUE(waitUntil([&] {
        if (result == 0) return true;
        ::pthread_kill(lister.native_handle(), SIGUSR1);
        return false;
    })) << "the lister is held past its grace";
    ::kill(engine.pid(), SIGCONT);
    EXPECT_EQ(error, EINTR);
    QDir listed(folder.path);
    EXPECT_TRUE(
        waitUntil([&] { return listed.entryList(QDir::Files).contains(QStringLiteral("Film.mkv")); }));
    EXPECT_EQ(engine.stop(), 0);
}
