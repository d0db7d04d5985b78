// The engine as the application runs it: a separate process on loopback ports, read through libnfs.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <future>
#include <set>
#include <thread>

#include "ControlServer.h"
#include "EngineHarness.h"
#include "LoopbackHttpServer.h"
#include "MountedFolder.h"
#include "Xdr.h"

using namespace qm::test;
using qm::dmnfs::XdrReader;
using qm::dmnfs::XdrWriter;

namespace {

QJsonObject with(std::initializer_list<std::pair<QString, QJsonValue>> fields) {
    QJsonObject o;
    for (const auto& [k, v] : fields)
        o.insert(k, v);
    return o;
}

// `count` bytes at `offset` of a file of the export, read through a client of their own: the bytes, or the
// negative errno of the read.
struct ReadAt {
    QByteArray bytes;
    int error = 0;
};
ReadAt readAt(quint16 port, const std::string& path, quint64 offset, size_t count) {
    NfsClient nfs(port);
    if (!nfs.mounted()) return {{}, -ENOTCONN};
    nfsfh* fh = nullptr;
    if (const int rc = nfs_open(nfs.context(), path.c_str(), O_RDONLY, &fh); rc != 0) return {{}, rc};
    QByteArray buf(qsizetype(count), '\0');
    const int n = nfs_pread(nfs.context(), fh, offset, count, buf.data());
    nfs_close(nfs.context(), fh);
    if (n < 0) return {{}, n};
    buf.truncate(n);
    return {buf, 0};
}

QByteArray patternedAt(quint64 offset, qsizetype n) {
    QByteArray out(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char((offset + quint64(i)) * 7 % 251);
    return out;
}

// The held bytes a source is asked for again to compare with a later answer that has no validator
// vouching for it: those just before a range that goes on from them, or the last of a run held.
constexpr qint64 kCompared = 128;

// A control request with the application's Host and whatever `headers` add (each line ending in CRLF),
// but no token unless they carry one.
std::string requestText(const EngineProcess& engine, const std::string& method, const std::string& target,
                        const QByteArray& body = {}, const std::string& headers = {}) {
    std::string out = method + " /" + target + " HTTP/1.1\r\nHost: " + engine.host() + "\r\n" + headers;
    if (!body.isEmpty()) out += "Content-Type: application/json\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.toStdString();
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        media = &Media::get();
        ASSERT_FALSE(media->mp4.isEmpty()) << "ffmpeg did not make the test media";
        ASSERT_FALSE(media->mkv.isEmpty());
        http.serveFile("/film.mp4", media->mp4.toStdString());
        http.serveFile("/episode.mkv", media->mkv.toStdString());
    }
    void TearDown() override {
        if (engine && engine->running()) {
            EXPECT_EQ(engine->stop(), 0) << "SIGTERM must end the engine cleanly";
        }
    }
    // The engine's folder before it starts, for files the entries name.
    EngineProcess& prepareEngine(std::map<std::string, std::string> env = {}) {
        engine = std::make_unique<EngineProcess>(std::move(env));
        return *engine;
    }
    QString writeDataFile(const QString& relative, const QByteArray& content) {
        const QString path = engine->dataDir() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    void startEngine(const QJsonArray& entries, std::map<std::string, std::string> env = {}) {
        if (!engine || engine->running()) prepareEngine(std::move(env));
        engine->writeEntries(entries);
        engine->start();
        ASSERT_TRUE(engine->running());
        ASSERT_NE(engine->nfsPort(), 0) << engine->log().toStdString();
        ASSERT_EQ(engine->request("GET", "healthz").status, 200);
    }
    QString url(const std::string& path) const { return QString::fromStdString(http.url(path)); }
    // Starts the engine's peak memory (VmHWM) afresh.
    void resetPeak() {
        QFile reset(QStringLiteral("/proc/%1/clear_refs").arg(engine->pid()));
        ASSERT_TRUE(reset.open(QIODevice::WriteOnly) && reset.write("5") == 1) << "cannot reset the peak";
    }
    // The bytes of a generated stream: each depends on its offset, so a misplaced byte shows.
    static void patterned(uint64_t offset, char* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out[i] = char((offset + i) * 7 % 251);
    }
    // What the disk cache holds now (its block files are written on the engine's disk thread), without
    // the record of each file's source beside them.
    qint64 cacheBytes() const {
        qint64 total = 0;
        QDirIterator it(engine->dataDir() + QStringLiteral("/probe-cache"), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo f(it.next());
            bool block = false;
            f.fileName().toLongLong(&block);
            if (block) total += f.size();
        }
        return total;
    }

    const Media* media = nullptr;
    LoopbackHttpServer http;
    std::unique_ptr<EngineProcess> engine;
};

TEST_F(EngineTest, ServesFilmsSeriesFoldersSidecarsAndHidesHiddenEntries) {
    prepareEngine();
    const QByteArray srt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
    const QString srtPath = writeDataFile(QStringLiteral("subs/film.srt"), srt);
    startEngine({
        entryJson(QStringLiteral("Film (2001).mp4"), url("/film.mp4"), media->mp4.size()),
        entryJson(QStringLiteral("Film (2001).en.srt"), QString(), 0,
                  with({{QStringLiteral("local"), srtPath}, {QStringLiteral("size_verified"), false}})),
        entryJson(QStringLiteral("Show (2020)/Season 01/Show (2020) - S01E01.mkv"), url("/episode.mkv"),
                  media->mkv.size()),
        entryJson(QStringLiteral("Staged (1999).mp4"), url("/film.mp4"), media->mp4.size(),
                  with({{QStringLiteral("hidden"), true}})),
        // Streams come over http and https only: a local file named as a stream is never read.
        entryJson(QStringLiteral("Sneaky.mkv"), QStringLiteral("file://") + srtPath, srt.size()),
    });
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();

    EXPECT_EQ(nfs.list("/"), (std::vector<std::string>{"Film (2001).en.srt", "Film (2001).mp4", "Show (2020)",
                                                       "Sneaky.mkv"}));
    EXPECT_EQ(nfs.list("/Show (2020)"), (std::vector<std::string>{"Season 01"}));
    EXPECT_EQ(nfs.list("/Show (2020)/Season 01"), (std::vector<std::string>{"Show (2020) - S01E01.mkv"}));

    EXPECT_EQ(nfs.read("/Film (2001).mp4"), media->mp4);
    EXPECT_EQ(nfs.read("/Show (2020)/Season 01/Show (2020) - S01E01.mkv", nullptr, 100000), media->mkv);
    quint64 srtSize = 0;
    ASSERT_EQ(nfs.stat("/Film (2001).en.srt", &srtSize), 0);
    EXPECT_EQ(srtSize, quint64(srt.size())) << "a sidecar has its file's real size";
    EXPECT_EQ(nfs.read("/Film (2001).en.srt"), srt);

    int err = 0;
    EXPECT_FALSE(nfs.read("/Staged (1999).mp4", &err));
    EXPECT_EQ(err, -ENOENT);
    EXPECT_FALSE(nfs.read("/Sneaky.mkv", &err));

    // The export refuses every change.
    nfsfh* fh = nullptr;
    EXPECT_EQ(nfs_creat(nfs.context(), "/new.mkv", 0644, &fh), -EROFS);
    EXPECT_EQ(nfs_mkdir(nfs.context(), "/Folder"), -EROFS);
    EXPECT_EQ(nfs_unlink(nfs.context(), "/Film (2001).mp4"), -EROFS);

    // Status: one element per entry, hidden ones too, with exact types.
    const QJsonArray entries = engine->status().value(QStringLiteral("entries")).toArray();
    ASSERT_EQ(entries.size(), 5);
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        EXPECT_TRUE(e.value(QStringLiteral("name")).isString());
        EXPECT_TRUE(e.value(QStringLiteral("size")).isDouble());
        EXPECT_TRUE(e.value(QStringLiteral("size_verified")).isBool());
        EXPECT_TRUE(e.value(QStringLiteral("warmed")).isBool());
        EXPECT_TRUE(e.value(QStringLiteral("probe_ready")).isBool());
        EXPECT_TRUE(e.value(QStringLiteral("bytes_served")).isDouble());
    }
    const QJsonObject film = engine->statusOf(QStringLiteral("Film (2001).mp4"));
    EXPECT_EQ(film.value(QStringLiteral("bytes_served")).toInteger(), media->mp4.size());
    EXPECT_EQ(engine->statusOf(QStringLiteral("Staged (1999).mp4")).value(QStringLiteral("size")).toInteger(),
              media->mp4.size());

    // No secret and no whole stream address reaches the log.
    EXPECT_FALSE(engine->log().contains(QStringLiteral("/film.mp4")));
}

TEST_F(EngineTest, AdoptAnswersPidVersionAndKeyDigest) {
    startEngine({}, {{"DM_RD_KEY", "rd-secret-key"}, {"DM_CONTROL_TOKEN", "owner-token-1"}});
    // Only a caller with the owner's token adopts it (another user's copy on the same ports does not), and
    // nobody else learns its process id or key digest.
    // A program of an earlier build sends the token in the body, this one in the header of every call.
    for (const QJsonValue& wrong : {QJsonValue(), QJsonValue(QStringLiteral("owner-token-2")),
                                    QJsonValue(QStringLiteral("owner-token-")), QJsonValue(QString())}) {
        QJsonObject body{{QStringLiteral("pid"), 4242}};
        if (!wrong.isUndefined()) body.insert(QStringLiteral("token"), wrong);
        const auto refused =
            engine->send(requestText(*engine, "POST", "control/adopt", QJsonDocument(body).toJson()));
        EXPECT_EQ(refused.status, 403);
        EXPECT_FALSE(refused.json().contains(QStringLiteral("rd_key_sha256")));
    }
    EXPECT_TRUE(engine->log().contains(QStringLiteral("refused an adoption without its owner's token")));
    const auto inBody = engine->send(
        requestText(*engine, "POST", "control/adopt", R"({"pid":4242,"token":"owner-token-1"})"));
    EXPECT_EQ(inBody.status, 200);
    const auto reply = engine->post("control/adopt", with({{QStringLiteral("pid"), 4242}}));
    ASSERT_EQ(reply.status, 200);
    const QJsonObject a = reply.json();
    EXPECT_EQ(a.value(QStringLiteral("pid")).toInteger(), engine->pid());
    EXPECT_EQ(a.value(QStringLiteral("version")).toString(), QStringLiteral("test"));
    EXPECT_EQ(
        a.value(QStringLiteral("rd_key_sha256")).toString(),
        QString::fromLatin1(QCryptographicHash::hash("rd-secret-key", QCryptographicHash::Sha256).toHex()));
    EXPECT_FALSE(engine->log().contains(QStringLiteral("rd-secret-key")));
    EXPECT_FALSE(engine->log().contains(QStringLiteral("owner-token")));
    // Its health names it, so its launcher tells it from another engine on the port.
    EXPECT_EQ(engine->request("GET", "healthz").json().value(QStringLiteral("pid")).toInteger(),
              engine->pid());

    // Wrong methods and unknown paths are refused; the control port speaks only on loopback.
    EXPECT_EQ(engine->request("GET", "control/adopt").status, 405);
    EXPECT_EQ(engine->request("GET", "nothing").status, 404);
    EXPECT_EQ(
        engine->post("control/budget", with({{QStringLiteral("cache_gb"), QStringLiteral("x")}})).status,
        400);
    // A budget beyond what 64 bits of bytes hold is no limit, not a negative one.
    const auto huge = engine->post("control/budget", with({{QStringLiteral("cache_gb"), 1e12}}));
    ASSERT_EQ(huge.status, 200);
    EXPECT_GT(huge.json().value(QStringLiteral("budget_bytes")).toDouble(), 0);
}

TEST_F(EngineTest, KeyIsGoneFromTheProcessEnvironmentBlock) {
    startEngine({}, {{"DM_RD_KEY", "rd-secret-key"}, {"DM_CONTROL_TOKEN", "owner-token-1"}});
    // /proc/<pid>/environ shows the strings the process started with, whatever `environ` says now.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(engine->pid()));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    const QByteArray block = environ.readAll();
    EXPECT_TRUE(block.contains("QM_ENGINE_VERSION=test")) << "the rest of the environment stays";
    EXPECT_FALSE(block.contains("rd-secret-key"));
    EXPECT_FALSE(block.contains("DM_RD_KEY"));
    EXPECT_FALSE(block.contains("owner-token-1"));
    EXPECT_FALSE(block.contains("DM_CONTROL_TOKEN"));
    // The engine still holds the key and the token itself.
    EXPECT_EQ(
        engine
            ->post("control/adopt", with({{QStringLiteral("pid"), 1},
                                          {QStringLiteral("token"), QStringLiteral("owner-token-1")}}))
            .json()
            .value(QStringLiteral("rd_key_sha256")),
        QString::fromLatin1(QCryptographicHash::hash("rd-secret-key", QCryptographicHash::Sha256).toHex()));
}

TEST_F(EngineTest, RunsInASessionOfItsOwnAndShrugsOffHangUps) {
    startEngine({});
    // Field 6 of /proc/<pid>/stat is the session id: the engine leads its own session, so the end of
    // the program (or terminal) that started it does not end the engine.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(engine->pid()));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    ASSERT_GE(fields.size(), 4);
    EXPECT_EQ(fields[3].toInt(), engine->pid());
    EXPECT_EQ(line.mid(line.indexOf('(') + 1, line.lastIndexOf(')') - line.indexOf('(') - 1), "dmnfs");
    ::kill(engine->pid(), SIGHUP);
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);
}

TEST(EngineCommandLine, RefusesAnythingButTheTenArguments) {
    QTemporaryDir dir;
    const QString config = dir.path() + QStringLiteral("/entries.json");
    const QString log = dir.path() + QStringLiteral("/engine.log");
    const QString any = QStringLiteral("127.0.0.1:0");
    const QString mount = dir.path() + QStringLiteral("/Library");
    auto L = [](const char* text) { return QString::fromLatin1(text); };
    struct Case {
        const char* what;
        QStringList arguments;
    };
    const Case cases[] = {
        {"nine arguments",
         {L("-config"), config, L("-nfs"), any, L("-control"), any, L("-mount"), mount, L("-log")}},
        {"an option twice, -nfs left out",
         {L("-config"), config, L("-config"), config, L("-control"), any, L("-mount"), mount, L("-log"),
          log}},
        {"an unknown option",
         {L("-config"), config, L("-nfs"), any, L("-control"), any, L("-cache"), mount, L("-log"), log}},
        {"a port out of range",
         {L("-config"), config, L("-nfs"), L("127.0.0.1:70000"), L("-control"), any, L("-mount"), mount,
          L("-log"), log}},
    };
    for (const Case& c : cases) {
        QProcess engine;
        engine.start(QStringLiteral(DMNFS_BINARY), c.arguments);
        const bool ended = engine.waitForFinished(10000);
        if (!ended) {
            engine.kill();
            engine.waitForFinished();
        }
        ASSERT_TRUE(ended) << c.what << ": the engine must refuse to start";
        EXPECT_EQ(engine.exitCode(), 2) << c.what;
    }
}

TEST_F(EngineTest, ReloadAddsRemovesAndDefersFilesInUse) {
    http.serveFile("/film-v2.mp4", media->mkv.toStdString());
    startEngine({
        entryJson(QStringLiteral("Playing.mp4"), url("/film.mp4"), media->mp4.size()),
        entryJson(QStringLiteral("Idle.mp4"), url("/film.mp4"), media->mp4.size()),
        entryJson(QStringLiteral("Spare.mp4"), url("/film.mp4"), media->mp4.size()),
    });
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    ASSERT_EQ(nfs.read("/Playing.mp4"), media->mp4); // now in use
    // A client keeps a folder's cached listing while the folder's time stays the same: every reload
    // must move it on, also two within one second.
    auto rootTime = [&] {
        nfs_stat_64 st{};
        EXPECT_EQ(nfs_stat64(nfs.context(), "/", &st), 0);
        return std::pair{st.nfs_mtime, st.nfs_mtime_nsec};
    };
    auto lastRootTime = rootTime();
    auto expectRootTimeMoved = [&] {
        const auto now = rootTime();
        EXPECT_GT(now, lastRootTime);
        lastRootTime = now;
    };

    // A new release of the playing file and of an idle one, and one new film.
    auto v2 = [&](const QString& name) {
        return entryJson(name, url("/film-v2.mp4"), media->mkv.size(),
                         with({{QStringLiteral("mtime"), 1800000000}}));
    };
    engine->writeEntries({v2(QStringLiteral("Playing.mp4")), v2(QStringLiteral("Idle.mp4")),
                          entryJson(QStringLiteral("Spare.mp4"), url("/film.mp4"), media->mp4.size()),
                          entryJson(QStringLiteral("New.mkv"), url("/episode.mkv"), media->mkv.size())});
    const auto reply = engine->request("POST", "control/reload");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json().value(QStringLiteral("deferred")).toInt(), 1);
    expectRootTimeMoved();
    EXPECT_EQ(nfs.read("/Playing.mp4"), media->mp4) << "the playing file keeps its content";
    quint64 size = 0;
    ASSERT_EQ(nfs.stat("/Idle.mp4", &size), 0);
    EXPECT_EQ(size, quint64(media->mkv.size())) << "an idle file takes the new release at once";
    EXPECT_EQ(nfs.stat("/New.mkv"), 0);

    // Removing idle files takes effect; removing the playing one waits.
    engine->writeEntries({entryJson(QStringLiteral("New.mkv"), url("/episode.mkv"), media->mkv.size())});
    EXPECT_EQ(engine->request("POST", "control/reload").json().value(QStringLiteral("deferred")).toInt(), 1);
    expectRootTimeMoved();
    EXPECT_EQ(nfs.list("/"), (std::vector<std::string>{"New.mkv", "Playing.mp4"}));
    EXPECT_EQ(nfs.read("/New.mkv"), media->mkv);

    // A broken file keeps what is served.
    QFile f(engine->entriesPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("{not json");
    f.close();
    EXPECT_EQ(engine->request("POST", "control/reload").status, 500);
    EXPECT_EQ(nfs.list("/"), (std::vector<std::string>{"New.mkv", "Playing.mp4"}));
}

TEST_F(EngineTest, WarmPendingFetchesHeadAndTailUntilProbeReady) {
    // The MP4 keeps its index at the end, so warming must reach the tail; the middle stays cold.
    const qint64 blocks = (media->mp4.size() + 16383) / 16384;
    ASSERT_GE(blocks, 8) << "the test film must span head, middle and tail blocks";
    http.serveFile("/staged.mp4", media->mp4.toStdString());
    startEngine({
        entryJson(QStringLiteral("Film.mp4"), url("/film.mp4"), media->mp4.size()),
        entryJson(QStringLiteral("Staged.mp4"), url("/staged.mp4"), media->mp4.size(),
                  with({{QStringLiteral("hidden"), true}})),
    });
    EXPECT_FALSE(engine->statusOf(QStringLiteral("Film.mp4")).value(QStringLiteral("probe_ready")).toBool());

    // While a playback holds the engine, warming waits.
    ASSERT_EQ(engine->post("control/playback", with({{QStringLiteral("active"), true}})).status, 200);
    ASSERT_EQ(engine
                  ->post("control/warm-pending",
                         with({{QStringLiteral("names"),
                                QJsonArray{QStringLiteral("Film.mp4"), QStringLiteral("Staged.mp4")}}}))
                  .status,
              200);
    engine->status(); // one more round trip through the engine's loop
    EXPECT_TRUE(http.requestsFor("/film.mp4").empty());
    ASSERT_EQ(engine->post("control/playback", with({{QStringLiteral("active"), false}})).status, 200);

    for (const QString& name : {QStringLiteral("Film.mp4"), QStringLiteral("Staged.mp4")}) {
        EXPECT_TRUE(waitUntil([&] {
            return engine->statusOf(name).value(QStringLiteral("probe_ready")).toBool();
        })) << name.toStdString();
    }
    const std::string tailStart = "bytes=" + std::to_string((blocks - 2) * 16384) + "-";
    bool sawTail = false, sawMiddle = false;
    for (const auto& r : http.requestsFor("/film.mp4")) {
        const std::string range = r.header("range");
        if (range.rfind(tailStart, 0) == 0) sawTail = true;
        if (range.rfind("bytes=" + std::to_string(5 * 16384) + "-", 0) == 0) sawMiddle = true;
    }
    EXPECT_TRUE(sawTail);
    EXPECT_FALSE(sawMiddle);
    EXPECT_TRUE(engine->statusOf(QStringLiteral("Film.mp4")).value(QStringLiteral("warmed")).toBool());
    // Warmed files are kept in probe-cache beside the entries file.
    EXPECT_TRUE(waitUntil([&] {
        return !QDir(engine->dataDir() + QStringLiteral("/probe-cache"))
                    .isEmpty(QDir::Dirs | QDir::NoDotAndDotDot);
    }));
}

TEST_F(EngineTest, WarmingGoesBeforeTheSizeChecksOfAReload) {
    // A reload brings many unverified entries whose source answers slowly (here: not until the end).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http.route("/slow", [released](const LoopbackHttpServer::Request&) {
        released.wait();
        return LoopbackHttpServer::Response{503, {}, ""};
    });
    QJsonArray entries;
    for (int i = 0; i < 40; ++i)
        entries.append(entryJson(QStringLiteral("U%1.mkv").arg(i), url("/slow"), 1 << 20,
                                 with({{QStringLiteral("size_verified"), false}})));
    entries.append(entryJson(QStringLiteral("Staged.mp4"), url("/film.mp4"), media->mp4.size(),
                             with({{QStringLiteral("hidden"), true}})));
    startEngine(entries);
    ASSERT_TRUE(waitUntil([&] { return !http.requestsFor("/slow").empty(); }));

    ASSERT_EQ(engine
                  ->post("control/warm-pending",
                         with({{QStringLiteral("names"), QJsonArray{QStringLiteral("Staged.mp4")}}}))
                  .status,
              200);
    const bool ready = waitUntil([&] {
        return engine->statusOf(QStringLiteral("Staged.mp4")).value(QStringLiteral("probe_ready")).toBool();
    });
    const size_t sizeChecks = http.requestsFor("/slow").size();
    release.set_value();
    EXPECT_TRUE(ready) << "the staged file must not wait behind the size checks";
    EXPECT_EQ(sizeChecks, 1u) << "size checks go one at a time";
}

TEST_F(EngineTest, SmallBudgetEvictsButKeepsTouchedFilesAndReadsStayExact) {
    startEngine({
        entryJson(QStringLiteral("A.mp4"), url("/film.mp4"), media->mp4.size()),
        entryJson(QStringLiteral("B.mkv"), url("/episode.mkv"), media->mkv.size()),
    });
    engine->post(
        "control/warm-pending",
        with({{QStringLiteral("names"), QJsonArray{QStringLiteral("A.mp4"), QStringLiteral("B.mkv")}}}));
    auto ready = [&](const QString& name) {
        return engine->statusOf(name).value(QStringLiteral("probe_ready")).toBool();
    };
    ASSERT_TRUE(waitUntil([&] { return ready(QStringLiteral("A.mp4")) && ready(QStringLiteral("B.mkv")); }));

    // A paused session keeps its file: B is touched, A is not.
    ASSERT_EQ(
        engine->post("control/touch", with({{QStringLiteral("names"), QJsonArray{QStringLiteral("B.mkv")}}}))
            .status,
        200);
    // The block files are written on the engine's disk thread; wait until they are all there.
    auto headAndTail = [](qint64 size) { // four head blocks and two tail blocks of 16 KiB
        const qint64 blocks = (size + 16383) / 16384;
        const qint64 tailFrom = std::max<qint64>(4, blocks - 2) * 16384;
        return std::min<qint64>(size, 4 * 16384) + std::max<qint64>(0, size - tailFrom);
    };
    const qint64 warmedBytes = headAndTail(media->mp4.size()) + headAndTail(media->mkv.size());
    ASSERT_TRUE(waitUntil([&] { return cacheBytes() == warmedBytes; }))
        << cacheBytes() << " of " << warmedBytes;
    // Room for the head and tail of one file, not of both.
    const qint64 touched = headAndTail(media->mkv.size());
    ASSERT_EQ(
        engine->post("control/budget", with({{QStringLiteral("cache_gb"), (touched + 1000) / 1e9}})).status,
        200);
    EXPECT_TRUE(waitUntil([&] { return cacheBytes() == touched; })) << "only the touched file stays";
    EXPECT_FALSE(ready(QStringLiteral("A.mp4")));
    EXPECT_TRUE(ready(QStringLiteral("B.mkv")));

    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.read("/A.mp4", nullptr, 32768), media->mp4);
    EXPECT_EQ(nfs.read("/B.mkv", nullptr, 32768), media->mkv);
}

TEST_F(EngineTest, BudgetHoldsWhileAFileIsReadThroughAndBoosted) {
    constexpr qint64 kSize = 400 * 16384;
    http.serveGenerated("/long.bin", kSize, patterned);
    startEngine({entryJson(QStringLiteral("Long.bin"), url("/long.bin"), kSize)});
    constexpr qint64 kBudget = 500'000; // about 30 blocks
    ASSERT_EQ(engine->post("control/budget", with({{QStringLiteral("cache_gb"), kBudget / 1e9}})).status,
              200);
    // A playback boosts its file every few seconds.
    ASSERT_EQ(
        engine
            ->post("control/boost", with({{QStringLiteral("names"), QJsonArray{QStringLiteral("Long.bin")}}}))
            .status,
        200);
    std::atomic<bool> reading{true};
    std::atomic<qint64> most{0};
    std::thread sampler([&] {
        while (reading)
            most = std::max<qint64>(most, cacheBytes());
    });
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    const auto got = nfs.read("/Long.bin", nullptr, 65536);
    reading = false;
    sampler.join();
    QByteArray want(kSize, '\0');
    patterned(0, want.data(), size_t(kSize));
    EXPECT_EQ(got, want);
    // Past the budget only while blocks go and come as the count walks the folder (it may see both).
    EXPECT_LE(most.load(), kBudget + 20 * 16384);
    EXPECT_LE(cacheBytes(), kBudget);
}

// Files in use (touched) have their heads and tails kept before anything else, but never past the
// budget: each block written makes room first. Without a budget nothing is written at all.
TEST_F(EngineTest, TheDiskBudgetHoldsAtEveryWriteAndWithoutOneNothingIsWritten) {
    constexpr qint64 kBlock = 16384;
    constexpr qint64 kSize = 40 * kBlock;
    constexpr int kFiles = 12;
    QJsonArray entries, names;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i) + ".bin";
        http.serveGenerated(path, kSize, patterned);
        const QString name = QStringLiteral("F%1.bin").arg(i);
        entries.append(entryJson(name, url(path), kSize));
        names.append(name);
    }
    startEngine(entries);
    constexpr qint64 kBudget = 14 * kBlock; // the heads of three files and a half
    ASSERT_EQ(engine->post("control/budget", with({{QStringLiteral("cache_gb"), kBudget / 1e9}})).status,
              200);
    ASSERT_EQ(engine->post("control/touch", with({{QStringLiteral("names"), names}})).status, 200);
    ASSERT_EQ(engine->post("control/warm-pending", with({{QStringLiteral("names"), names}})).status, 200);
    const bool warmed = waitUntil([&] { return engine->log().count(QStringLiteral("warmed F")) == kFiles; });
    EXPECT_TRUE(warmed) << engine->log().toStdString();
    // At rest (the count walks the folder while blocks go and come, and may see both then).
    EXPECT_TRUE(waitUntil([&] { return cacheBytes() <= kBudget; })) << cacheBytes() << " bytes kept";

    // No budget: a whole file is read and none of it written.
    ASSERT_EQ(engine->post("control/budget", with({{QStringLiteral("cache_gb"), 0}})).status, 200);
    EXPECT_TRUE(waitUntil([&] { return cacheBytes() == 0; }));
    std::atomic<bool> sampling{true};
    std::atomic<qint64> most{0};
    std::thread sampler([&] {
        while (sampling)
            most = std::max<qint64>(most, cacheBytes());
    });
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    const auto got = nfs.read("/F11.bin", nullptr, 65536);
    sampling = false;
    sampler.join();
    EXPECT_TRUE(got == patternedAt(0, kSize));
    EXPECT_EQ(most.load(), 0);
    EXPECT_EQ(cacheBytes(), 0);
}

TEST_F(EngineTest, WhatIsFetchedForAReaderKeepsStepWithWhatItReads) {
    constexpr qint64 kBlock = 16384;
    constexpr qint64 kSize = 800 * kBlock;
    http.serveGenerated("/long.bin", kSize, patterned);
    startEngine({entryJson(QStringLiteral("Long.bin"), url("/long.bin"), kSize)});
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs.context(), "/Long.bin", O_RDONLY, &fh), 0);
    char buf[8192];
    char want[8192];
    auto readAt = [&](qint64 at) {
        if (nfs_pread(nfs.context(), fh, at, sizeof buf, buf) != int(sizeof buf)) return false;
        patterned(uint64_t(at), want, sizeof want);
        return QByteArray(buf, sizeof buf) == QByteArray(want, sizeof want);
    };
    auto settled = [&] { return qint64(settledBytesSent(http, "/long.bin")); };
    // Three reads far apart, none at the head or the tail: each fetches its own bytes, rounded to pages,
    // and keeps them: reading them again fetches nothing.
    const qint64 seeks[] = {100 * kBlock + 1000, 250 * kBlock, 37 * kBlock + 12345};
    for (const qint64 at : seeks)
        ASSERT_TRUE(readAt(at)) << at;
    const qint64 seeked = settled();
    EXPECT_LE(seeked, 3 * (8192 + 2 * 4096));
    for (const qint64 at : seeks)
        ASSERT_TRUE(readAt(at)) << at;
    EXPECT_EQ(settled(), seeked);

    // A reader that goes on a little: as much again as it has read, nothing ahead of it.
    qint64 before = settled();
    ASSERT_TRUE(readAt(37 * kBlock + 12345 + 8192));
    EXPECT_LE(settled() - before, 2 * kBlock);

    // A reader that goes on and on: read ahead of, further as it reads more, never much past twice
    // what it read.
    before = settled();
    constexpr qint64 kFrom = 400 * kBlock;
    constexpr int kReads = 256; // 2 MiB
    for (int i = 0; i < kReads; ++i)
        ASSERT_TRUE(readAt(kFrom + i * qint64(sizeof buf))) << i;
    nfs_close(nfs.context(), fh);
    const qint64 read = kReads * qint64(sizeof buf);
    const qint64 fetched = settled() - before;
    EXPECT_GT(fetched, read + 4 * kBlock) << "read ahead of";
    EXPECT_LE(fetched, 2 * read + 2 * kBlock);
}

TEST_F(EngineTest, PrewarmFetchesTheResumePointAndBoostReadsFurtherAhead) {
    constexpr qint64 kSize = 2 << 20; // 128 blocks of 16 KiB
    for (const char* p : {"/p.bin", "/boosted.bin", "/plain.bin"})
        http.serveGenerated(p, kSize, patterned);
    startEngine({
        entryJson(QStringLiteral("P.bin"), url("/p.bin"), kSize),
        entryJson(QStringLiteral("Boosted.bin"), url("/boosted.bin"), kSize),
        entryJson(QStringLiteral("Plain.bin"), url("/plain.bin"), kSize),
    });
    ASSERT_EQ(engine
                  ->post("control/prewarm",
                         with({{QStringLiteral("names"), QJsonArray{QStringLiteral("P.bin")}},
                               {QStringLiteral("resume"), with({{QStringLiteral("P.bin"), 0.5}})}}))
                  .status,
              200);
    ASSERT_TRUE(waitUntil(
        [&] { return engine->statusOf(QStringLiteral("P.bin")).value(QStringLiteral("warmed")).toBool(); }));
    auto starts = [&](const std::string& path) {
        std::vector<qint64> out;
        for (const auto& r : http.requestsFor(path)) {
            const std::string range = r.header("range");
            if (range.rfind("bytes=", 0) == 0) out.push_back(std::stoll(range.substr(6)));
        }
        return out;
    };
    const auto p = starts("/p.bin");
    EXPECT_NE(std::find(p.begin(), p.end(), qint64(kSize / 2)), p.end()) << "the resume point is fetched";

    auto furthest = [&](const std::string& path) {
        qint64 end = 0;
        for (const auto& r : http.requestsFor(path)) {
            const std::string range = r.header("range");
            const size_t dash = range.find('-');
            if (dash != std::string::npos) end = std::max<qint64>(end, std::stoll(range.substr(dash + 1)));
        }
        return end;
    };
    ASSERT_EQ(engine
                  ->post("control/boost",
                         with({{QStringLiteral("names"), QJsonArray{QStringLiteral("Boosted.bin")}}}))
                  .status,
              200);
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    nfsfh* fh = nullptr;
    char buf[16384];
    for (const char* name : {"/Boosted.bin", "/Plain.bin"}) {
        ASSERT_EQ(nfs_open(nfs.context(), name, O_RDONLY, &fh), 0);
        ASSERT_EQ(nfs_pread(nfs.context(), fh, 0, sizeof buf, buf), int(sizeof buf));
        nfs_close(nfs.context(), fh);
    }
    EXPECT_TRUE(waitUntil([&] { return furthest("/boosted.bin") >= 48 * 16384; }));
    EXPECT_LT(furthest("/plain.bin"), 4 * 16384) << "a single read of a file nobody plays stays small";
}

TEST_F(EngineTest, SizesAreCheckedAtTheSourceAndLazyEntriesResolveOnDemand) {
    http.route("/addon/resolve", [&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{302, {{"Location", http.url("/episode.mkv")}}, ""};
    });
    startEngine({
        // An estimate the file claims is verified: reported unverified until the source says otherwise.
        entryJson(QStringLiteral("Estimated.mp4"), url("/film.mp4"), 1610612736),
        entryJson(
            QStringLiteral("Companion.mkv"), QString(), media->mkv.size(),
            with({{QStringLiteral("resolve_url"), url("/addon/resolve")}, {QStringLiteral("lazy"), true}})),
        // A size the file wrongly claims is verified, larger than the stream: the stream's end is the end.
        entryJson(QStringLiteral("Overstated.mp4"), url("/film.mp4"), media->mp4.size() + 100000),
        entryJson(QStringLiteral("Shorter.mkv"), url("/episode.mkv"), media->mkv.size() + (1 << 20)),
    });
    ASSERT_TRUE(waitUntil([&] {
        const QJsonObject e = engine->statusOf(QStringLiteral("Estimated.mp4"));
        return e.value(QStringLiteral("size_verified")).toBool() &&
               e.value(QStringLiteral("size")).toInteger() == media->mp4.size();
    }));
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    quint64 size = 0;
    ASSERT_EQ(nfs.stat("/Estimated.mp4", &size), 0);
    EXPECT_EQ(size, quint64(media->mp4.size()));
    EXPECT_EQ(nfs.read("/Estimated.mp4"), media->mp4);
    EXPECT_EQ(nfs.read("/Companion.mkv"), media->mkv);
    EXPECT_EQ(nfs.read("/Overstated.mp4", nullptr, 65536), media->mp4);
    EXPECT_EQ(engine->statusOf(QStringLiteral("Overstated.mp4")).value(QStringLiteral("size")).toInteger(),
              media->mp4.size());
    // Read first past the stream's real end: the end of the file, not a read error.
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs.context(), "/Shorter.mkv", O_RDONLY, &fh), 0);
    char buf[4096];
    EXPECT_EQ(nfs_pread(nfs.context(), fh, media->mkv.size() + (64 << 10), sizeof buf, buf), 0);
    nfs_close(nfs.context(), fh);
    EXPECT_EQ(nfs.read("/Shorter.mkv"), media->mkv);
}

TEST_F(EngineTest, RootAnswersWhileEveryStreamStalls) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http.route("/stall", [&, released](const LoopbackHttpServer::Request& r) {
        released.wait();
        LoopbackHttpServer::Response resp{206, {}, media->mp4.toStdString()};
        const std::string range = r.header("range");
        const qint64 from = std::stoll(range.substr(6));
        const qint64 to =
            std::min<qint64>(std::stoll(range.substr(range.find('-') + 1)), media->mp4.size() - 1);
        resp.body = resp.body.substr(from, to - from + 1);
        resp.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                                     "/" + std::to_string(media->mp4.size())});
        return resp;
    });
    startEngine({entryJson(QStringLiteral("Slow.mp4"), url("/stall"), media->mp4.size())});
    std::optional<QByteArray> got;
    std::thread reader([&] {
        NfsClient slow(engine->nfsPort());
        got = slow.read("/Slow.mp4");
    });
    ASSERT_TRUE(waitUntil([&] { return !http.requestsFor("/stall").empty(); }));
    // The stream has not answered; the export and the control API still do.
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.stat("/"), 0);
    EXPECT_EQ(nfs.list("/"), std::vector<std::string>{"Slow.mp4"});
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);
    release.set_value();
    reader.join();
    EXPECT_EQ(got, media->mp4);
}

// A source that sends a byte every few milliseconds never trips a time-out for silence; its pace ends it,
// long before its reader's deadline, and its connection with it: the host's other files read on.
TEST_F(EngineTest, ASourceThatDripsIsGivenUpOnAtItsPaceAndItsHostServesOn) {
    constexpr quint64 kSize = 4 << 20;
    http.serveGenerated("/good.bin", kSize, patterned);
    http.route("/drip", [](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Response resp = rangeAnswer(r, kSize, patterned);
        resp.trickle = std::chrono::milliseconds(5);
        return resp;
    });
    // The pace looked at every 300 ms; a reader that would wait a minute.
    startEngine({entryJson(QStringLiteral("Drip.bin"), url("/drip"), qint64(kSize)),
                 entryJson(QStringLiteral("Good.bin"), url("/good.bin"), qint64(kSize))},
                {{"DMNFS_SOURCE_TIMEOUTS_MS", "300,60000,1000"}});
    std::promise<ReadAt> dripped;
    std::future<ReadAt> result = dripped.get_future();
    std::thread reader([&] { dripped.set_value(readAt(engine->nfsPort(), "/Drip.bin", 0, 65536)); });
    const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    reader.join();
    EXPECT_TRUE(ended) << "the read waited on the drip to its own deadline";
    EXPECT_LT(result.get().error, 0); // NFS3ERR_IO; libnfs reports a failed READ as -EFAULT
    EXPECT_TRUE(waitUntil([&] { return http.openConnections() == 0; })) << "the dripping request goes on";

    const ReadAt good = readAt(engine->nfsPort(), "/Good.bin", 1 << 20, 1 << 20);
    EXPECT_EQ(good.error, 0);
    EXPECT_TRUE(good.bytes == patternedAt(1 << 20, 1 << 20));
}

// A read that has given up at its deadline takes the fetch only it waited on with it: its connection goes
// back to the host, rather than waiting on a source that may never answer.
TEST_F(EngineTest, AReadThatGivesUpEndsTheFetchOnlyItWaitedOn) {
    constexpr quint64 kSize = 4 << 20;
    Gate gate;
    http.route("/gated", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        return rangeAnswer(r, kSize, patterned, opened, 16 << 10);
    });
    // Silence is given up on only after a minute; a reader waits a second.
    startEngine({entryJson(QStringLiteral("Gated.bin"), url("/gated"), qint64(kSize))},
                {{"DMNFS_SOURCE_TIMEOUTS_MS", "60000,1000,1000"}});
    EXPECT_LT(readAt(engine->nfsPort(), "/Gated.bin", 0, 65536).error, 0);
    // The source sends the rest now: to a connection the engine has closed, or to one it keeps.
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return http.openConnections() == 0; })) << "the fetch went on for nobody";
}

// Reads of one file whose source holds every answer take some of the host's connections, never all:
// another file of the same host reads at once.
TEST_F(EngineTest, OneFilesStalledReadsLeaveConnectionsToTheirHostForTheOthers) {
    constexpr quint64 kSize = 16 << 20;
    constexpr int kReads = 8; // more than the six connections Qt keeps to a host
    Gate gate;
    http.serveGenerated("/good.bin", kSize, patterned);
    http.route("/gated", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        return rangeAnswer(r, kSize, patterned, opened);
    });
    startEngine({entryJson(QStringLiteral("Gated.bin"), url("/gated"), qint64(kSize)),
                 entryJson(QStringLiteral("Good.bin"), url("/good.bin"), qint64(kSize))},
                {{"DMNFS_SOURCE_TIMEOUTS_MS", "60000,60000,1000"}});
    std::vector<std::future<ReadAt>> stalled;
    for (int i = 0; i < kReads; ++i)
        stalled.push_back(std::async(std::launch::async, [&, i] {
            return readAt(engine->nfsPort(), "/Gated.bin", quint64(i) * (2 << 20), 65536);
        }));
    ASSERT_TRUE(waitUntil([&] { return http.requestsFor("/gated").size() >= 4; }));
    auto good =
        std::async(std::launch::async, [&] { return readAt(engine->nfsPort(), "/Good.bin", 0, 1 << 20); });
    const bool answered = good.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    const size_t gatedRequests = http.requestsFor("/gated").size();
    gate.open();
    EXPECT_TRUE(answered) << "the other file waited for a connection the stalled one held";
    EXPECT_LE(gatedRequests, 5u);
    const ReadAt got = good.get();
    EXPECT_EQ(got.error, 0);
    EXPECT_TRUE(got.bytes == patternedAt(0, 1 << 20));
    for (int i = 0; i < kReads; ++i) {
        const ReadAt r = stalled[size_t(i)].get();
        EXPECT_EQ(r.error, 0) << i;
        EXPECT_TRUE(r.bytes == patternedAt(quint64(i) * (2 << 20), 65536)) << i;
    }
}

// The first read of a file fetches what it asks (64 KiB here), not a whole block; a reader that goes on
// has each byte fetched once, in fetches that grow with its run, and the whole blocks those cover are
// kept as any other. Of a source that names its bytes by no validator, a fetch that goes on from bytes
// held asks the last few of them again, to compare: no more.
TEST_F(EngineTest, TheFirstReadOfAFileFetchesWhatItAsksAndAReaderThatGoesOnEachByteOnce) {
    constexpr qint64 kBlock = 1 << 20; // as the program runs
    constexpr qint64 kSize = 3 * kBlock;
    constexpr qint64 kRead = 64 << 10;
    http.serveGenerated("/film.bin", kSize, patterned);
    startEngine({entryJson(QStringLiteral("Film.bin"), url("/film.bin"), kSize)},
                {{"DMNFS_BLOCK_SIZE", std::to_string(kBlock)}});
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs.context(), "/Film.bin", O_RDONLY, &fh), 0);
    std::vector<char> buf(kRead);
    auto readAtOffset = [&](qint64 at) {
        return nfs_pread(nfs.context(), fh, at, kRead, buf.data()) == int(kRead) &&
               QByteArray(buf.data(), kRead) == patternedAt(quint64(at), kRead);
    };
    ASSERT_TRUE(readAtOffset(0));
    EXPECT_EQ(settledBytesSent(http, "/film.bin"), quint64(kRead)) << "the first read fetches what it asks";

    for (qint64 at = kRead; at < kSize; at += kRead)
        ASSERT_TRUE(readAtOffset(at)) << at;
    nfs_close(nfs.context(), fh);
    const uint64_t sent = settledBytesSent(http, "/film.bin");
    // Each request asks for what no other did, but for the bytes it compares.
    qint64 compared = 0;
    for (const int64_t again : overlapsOf(http.requestsFor("/film.bin"))) {
        EXPECT_EQ(again, kCompared) << "overlapping requests";
        compared += again;
    }
    EXPECT_EQ(sent, quint64(kSize + compared)) << "a byte fetched twice";
    EXPECT_TRUE(waitUntil([&] { return cacheBytes() == kSize; }))
        << cacheBytes() << " of " << kSize << " kept";
}

// A source whose bytes change behind its address, told by a new ETag or Last-Modified (answered whole
// where the server honours If-Range, or as a range of the new bytes where it does not), by a new length, or
// by its bytes alone (a weak ETag, none at all, a Last-Modified stamped at each answer, an address that
// moves): the read that meets the change fails rather than join new bytes to the old ones kept, and what
// was kept of the old bytes is gone, so the next read is of the new bytes alone. Requests ask with
// If-Range where a strong validator (a strong ETag, else a Last-Modified older than the answer) is known.
TEST_F(EngineTest, AChangedSourceIsNeverMixedWithWhatWasKeptOfIt) {
    constexpr uint64_t kSize = 1 << 20;
    constexpr qint64 kHead = 256 << 10;
    const LoopbackHttpServer::Generator older = patterned;
    const LoopbackHttpServer::Generator newer = [](uint64_t offset, char* out, size_t n) {
        patterned(offset + 1, out, n);
    };
    const auto bytesOf = [](const ChangingSource::Version& v) {
        QByteArray out(qsizetype(v.size), '\0');
        v.bytes(0, out.data(), v.size);
        return out;
    };
    const std::string day1 = "Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string day2 = "Tue, 02 Jan 2024 00:00:00 GMT";
    const std::string now = ChangingSource::kNow;
    const struct {
        const char* name;
        ChangingSource::Version before, after;
        bool honoursIfRange;
        std::string askedBefore, askedAfter; // the If-Range of a request before the change, and after it
        // Reached through a resolve address that sends each resolution to an address of its own; a 500
        // after the change has it resolved afresh.
        bool moves = false;
    } cases[] = {
        {"a new ETag, answered whole",
         {kSize, "\"a\"", day1, older},
         {kSize, "\"b\"", day1, newer},
         true,
         "\"a\"",
         "\"b\""},
        {"a new ETag, If-Range ignored",
         {kSize, "\"a\"", "", older},
         {kSize, "\"b\"", "", newer},
         false,
         "\"a\"",
         "\"b\""},
        {"a new Last-Modified beside a weak ETag",
         {kSize, "W/\"a\"", day1, older},
         {kSize, "W/\"a\"", day2, newer},
         true,
         day1,
         day2},
        {"a new length", {kSize, "", "", older}, {kSize + (256 << 10), "", "", newer}, true, "", ""},
        {"a new weak ETag", {kSize, "W/\"a\"", "", older}, {kSize, "W/\"b\"", "", newer}, true, "", ""},
        {"no validator", {kSize, "", "", older}, {kSize, "", "", newer}, true, "", ""},
        {"a Last-Modified of each answer's moment",
         {kSize, "", now, older},
         {kSize, "", now, newer},
         true,
         "",
         ""},
        {"a new address, tagged alike",
         {kSize, "\"a\"", "", older},
         {kSize, "\"a\"", "", newer},
         true,
         "",
         "",
         true},
    };
    std::vector<std::unique_ptr<ChangingSource>> sources;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/changing-" + std::to_string(sources.size());
        sources.push_back(std::make_unique<ChangingSource>(http, path, c.before, c.honoursIfRange));
        prepareEngine();
        QJsonObject extra;
        if (c.moves) {
            auto resolutions = std::make_shared<std::atomic<int>>(0);
            http.route(path + "/resolve", [this, path, resolutions](const LoopbackHttpServer::Request&) {
                return LoopbackHttpServer::Response{
                    302, {{"Location", http.url(path + "?at=" + std::to_string(++*resolutions))}}, ""};
            });
            extra = with({{QStringLiteral("resolve_url"), url(path + "/resolve")}});
        }
        startEngine({entryJson(QStringLiteral("Film.bin"), url(path + (c.moves ? "?at=0" : "")),
                               qint64(kSize), extra)});
        // The head in two reads: the second answer names the bytes as the first did, so the name holds
        // (one answer's name alone is asked no If-Range: the next answer may come from another server).
        for (const qint64 at : {qint64(0), kHead / 2}) {
            const ReadAt head = readAt(engine->nfsPort(), "/Film.bin", quint64(at), kHead / 2);
            ASSERT_EQ(head.error, 0);
            ASSERT_TRUE(head.bytes == bytesOf(c.before).mid(at, kHead / 2));
        }

        ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
        const size_t asked = http.requestsFor(path).size();
        sources.back()->change(c.after);
        if (c.moves) sources.back()->failNext(1);
        const ReadAt across = readAt(engine->nfsPort(), "/Film.bin", 0, kSize);
        EXPECT_LT(across.error, 0) << "new bytes after the old ones kept";
        // In reads of a quarter, so that the last request goes on from bytes held (with none held there is
        // nothing to ask If-Range of).
        NfsClient nfs(engine->nfsPort());
        const std::optional<QByteArray> whole = nfs.read("/Film.bin", nullptr, kSize / 4);
        ASSERT_TRUE(whole.has_value());
        EXPECT_TRUE(*whole == bytesOf(c.after)) << "what was kept of the old bytes was served";

        const auto requests = http.requestsFor(path);
        ASSERT_GE(requests.size(), asked + 2);
        EXPECT_EQ(requests.front().header("if-range"), "");
        if (!c.moves) {
            EXPECT_EQ(requests[asked].header("if-range"), c.askedBefore);
            EXPECT_EQ(requests.back().header("if-range"), c.askedAfter);
        }
        EXPECT_EQ(engine->stop(), 0);
    }
}

// Sources as they name their bytes, each read within a run, across a restart of the engine with its disk
// cache, and through the mounted folder. A source rewritten in place (the same length, its bytes changed
// only where a compare of 128 bytes never looks: none of the 128 bytes before a page's end) whose strong
// validator held steady and then changes is never served as a mix of its two versions: the read that
// meets the change fails or has the new bytes alone, an open from before it reads the old version or
// fails, and what comes after has the new bytes alone. A source that names the same bytes otherwise from
// one answer to the next (a tag of its own at each answer, servers behind one address or mirrors each
// with its own, however a balancer sends the requests to them, a Last-Modified that moves with each
// answer, an address that moves at each resolution) is read right each time, never as another version,
// and what is held of it stays, or is dropped at most once for each name it goes by.
TEST_F(EngineTest, ASourceIsServedAsOneVersionWhateverItsValidatorsDo) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 4 * kMiB;
    // Bytes 1024-2047 of each MiB.
    const LoopbackHttpServer::Generator rewritten = [](uint64_t offset, char* out, size_t n) {
        patterned(offset, out, n);
        for (size_t i = 0; i < n; ++i)
            if ((offset + i) % kMiB / 1024 == 1) out[i] = char(~out[i]);
    };
    const auto bytesOf = [](const ChangingSource::Version& v) {
        QByteArray out(qsizetype(v.size), '\0');
        v.bytes(0, out.data(), v.size);
        return out;
    };
    const ChangingSource::Version perAnswerEtag{kSize, "\"#\"", "", patterned};
    const ChangingSource::Version twoServers{kSize, "\"%\"", "", patterned};
    const ChangingSource::Version stampedNow{kSize, "", ChangingSource::kNow, patterned};
    const ChangingSource::Version stampedBefore{kSize, "", ChangingSource::kMinuteBefore, patterned};
    const ChangingSource::Version tagged{kSize, "\"a\"", "", patterned};
    const ChangingSource::Version mirrors{kSize, "", ChangingSource::kEachServersOwn, patterned};
    const struct {
        const char* name;
        ChangingSource::Version before, after;
        const char* change = nullptr; // what the log says changed, for a source rewritten
        bool honoursIfRange = true;
        bool moves = false; // a 500 before each read but the first has it resolved afresh, elsewhere
        ChangingSource::Balancer balancer = ChangingSource::inTurn(); // for two servers behind the address
        // How many times in a run what is held may be dropped for a name new to it: once for each server's
        // name (the second where it comes back, as a source that went back to an earlier version would).
        int drops = 0;
        // Whether every name is met before the source is read across: a name met later costs a compare
        // of what is held.
        bool namesMetFirst = true;
    } cases[] = {
        {"a strong ETag, rewritten in place", tagged, {kSize, "\"b\"", "", rewritten}, "a new ETag"},
        {"a fixed Last-Modified, rewritten in place, If-Range ignored",
         {kSize, "", "Mon, 01 Jan 2024 00:00:00 GMT", patterned},
         {kSize, "", "Tue, 02 Jan 2024 00:00:00 GMT", rewritten},
         "a new Last-Modified",
         false},
        {"an ETag of its own at each answer", perAnswerEtag, perAnswerEtag},
        {"two servers, each its own ETag", twoServers, twoServers, nullptr, true, false,
         ChangingSource::inTurn(), 2},
        {"two servers, each its own ETag, each keeping a connection", twoServers, twoServers, nullptr, true,
         false, ChangingSource::byConnection(), 2, false},
        {"two servers, each its own ETag, in runs of three answers", twoServers, twoServers, nullptr, true,
         false, ChangingSource::inRuns(3), 2, false},
        {"two servers, each its own ETag, one at random for each request", twoServers, twoServers, nullptr,
         true, false, ChangingSource::atRandom(82), 2, false},
        {"mirrors, each its own Last-Modified, one at random for each request", mirrors, mirrors, nullptr,
         true, false, ChangingSource::atRandom(7), 2, false},
        {"a Last-Modified of each answer's moment", stampedNow, stampedNow},
        {"a Last-Modified a minute before each answer", stampedBefore, stampedBefore},
        {"an address that moves at each resolution", tagged, tagged, nullptr, true, true},
    };
    enum class Way { WithinARun, AcrossARestart, ThroughTheFolder };
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const auto& c : cases) {
        const QByteArray before = bytesOf(c.before);
        const QByteArray after = bytesOf(c.after);
        for (const Way way : {Way::WithinARun, Way::AcrossARestart, Way::ThroughTheFolder}) {
            if (way == Way::ThroughTheFolder && fuseMissing()) continue;
            // A source that did not change is read four times over.
            for (int round = 0; round < (c.change ? 1 : 4); ++round) {
                SCOPED_TRACE(std::string(c.name) +
                             (way == Way::WithinARun       ? ", within a run"
                              : way == Way::AcrossARestart ? ", across a restart"
                                                           : ", through the folder") +
                             ", round " + std::to_string(round + 1));
                const std::string path = "/source-" + std::to_string(sources.size());
                sources.push_back(
                    std::make_unique<ChangingSource>(http, path, c.before, c.honoursIfRange, c.balancer));
                ChangingSource& source = *sources.back();
                auto resolutions = std::make_shared<std::atomic<int>>(0);
                http.route(path + "/resolve", [this, path, resolutions](const LoopbackHttpServer::Request&) {
                    return LoopbackHttpServer::Response{
                        302, {{"Location", http.url(path + "?at=" + std::to_string(++*resolutions))}}, ""};
                });
                prepareEngine();
                startEngine({entryJson(QStringLiteral("Film.bin"), url(path + "?at=0"), qint64(kSize),
                                       with({{QStringLiteral("resolve_url"), url(path + "/resolve")}}))});
                // The source is told anything (the next answer fails, another turn of its servers, a
                // change) only once every request the engine made of it has been answered: what the
                // engine asked on its own (read-ahead) must not be what meets it.
                const auto quiet = [&] {
                    return sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path);
                };
                const auto moveOn = [&] {
                    if (c.moves) source.failNext(1);
                };
                // Two whole blocks of the old version held, each asked of the source on its own.
                const qint64 held[] = {kMiB, 3 * kMiB};
                std::optional<MountedFolder> folder;
                int opened = -1; // through the folder: an open from before the change
                if (way == Way::ThroughTheFolder) {
                    folder.emplace(*engine);
                    ASSERT_TRUE(folder->ok);
                    opened = ::open(folder->file("Film.bin").c_str(), O_RDONLY);
                    ASSERT_GE(opened, 0) << std::strerror(errno);
                    // The kernel reads no further than each read asks: none of its reads ahead is left
                    // under way, unseen by the engine yet, once a read has its bytes.
                    ASSERT_EQ(::posix_fadvise(opened, 0, 0, POSIX_FADV_RANDOM), 0);
                }
                for (const qint64 at : held) {
                    if (at != held[0]) {
                        ASSERT_TRUE(quiet());
                        moveOn();
                    }
                    QByteArray got(kMiB, '\0');
                    if (opened >= 0) {
                        got.truncate(std::max<ssize_t>(0, ::pread(opened, got.data(), kMiB, at)));
                    } else {
                        const ReadAt read = readAt(engine->nfsPort(), "/Film.bin", quint64(at), kMiB);
                        ASSERT_EQ(read.error, 0) << at;
                        got = read.bytes;
                    }
                    ASSERT_TRUE(got == before.mid(at, kMiB)) << at;
                }
                if (opened >= 0) {
                    ASSERT_EQ(::posix_fadvise(opened, 0, 0, POSIX_FADV_NORMAL), 0);
                }

                ASSERT_TRUE(quiet());
                source.change(c.after);
                // Each round meets the servers behind the address at another turn.
                source.answerOthers(round);
                // The log of each run (a restart begins another).
                QString logs;
                if (way == Way::AcrossARestart) {
                    logs = engine->log();
                    ASSERT_EQ(engine->stop(), 0);
                    engine->start();
                    ASSERT_TRUE(engine->running());
                }
                moveOn();
                const size_t asked = http.requestsFor(path).size();
                if (opened >= 0) {
                    // The open from before reads the old version, or fails.
                    std::vector<char> buf(kMiB);
                    for (qint64 at = 0; at < qint64(kSize); at += kMiB) {
                        const ssize_t n = ::pread(opened, buf.data(), buf.size(), at);
                        if (n < 0) {
                            EXPECT_TRUE(c.change) << "a read of bytes that did not change failed at " << at;
                            EXPECT_EQ(errno, EIO) << at;
                        } else {
                            EXPECT_TRUE(QByteArray(buf.data(), n) == before.mid(at, n))
                                << "another version's bytes at " << at;
                        }
                    }
                    ::close(opened);
                } else {
                    const ReadAt across = readAt(engine->nfsPort(), "/Film.bin", 0, kSize);
                    if (c.change) {
                        if (across.error == 0) {
                            EXPECT_TRUE(across.bytes == after) << "the old bytes held served with new ones";
                        }
                    } else {
                        EXPECT_EQ(across.error, 0);
                        EXPECT_TRUE(across.bytes == before);
                    }
                }
                const std::optional<QByteArray> whole = [&]() -> std::optional<QByteArray> {
                    if (folder) {
                        const WholeRead read = readWhole(folder->file("Film.bin"));
                        EXPECT_EQ(read.error, 0) << std::strerror(read.error);
                        return read.bytes;
                    }
                    return NfsClient(engine->nfsPort()).read("/Film.bin");
                }();
                ASSERT_TRUE(whole.has_value());
                EXPECT_TRUE(*whole == after) << "a version other than the source's now";

                const QString log = logs + engine->log();
                if (c.change) {
                    EXPECT_TRUE(log.contains(
                        QStringLiteral("source of Film.bin changed (%1)").arg(QLatin1String(c.change))))
                        << log.toStdString();
                } else {
                    EXPECT_FALSE(log.contains(QStringLiteral("source of Film.bin changed")))
                        << log.toStdString();
                    if (c.moves) {
                        EXPECT_TRUE(log.contains(QStringLiteral("from another address")))
                            << log.toStdString();
                    }
                    // What was held dropped for a name new to the engine, in each run.
                    const QString dropped = QStringLiteral("source of Film.bin named its bytes otherwise");
                    const int drops = std::max(logs.count(dropped), engine->log().count(dropped));
                    EXPECT_LE(drops, c.drops) << log.toStdString();
                    if (!folder && drops == 0 && c.namesMetFirst) {
                        // The blocks held were not asked again.
                        const auto requests = http.requestsFor(path);
                        for (size_t i = asked; i < requests.size(); ++i) {
                            const std::string range = requests[i].header("range");
                            const qint64 from = std::stoll(range.substr(6));
                            const qint64 to = std::stoll(range.substr(range.find('-') + 1));
                            for (const qint64 at : held)
                                EXPECT_FALSE(from <= at + kMiB / 2 && at + kMiB / 2 <= to)
                                    << "what was held was fetched again: " << range;
                        }
                    }
                }
                folder.reset();
                EXPECT_EQ(engine->stop(), 0);
            }
        }
    }
}

// A source rewritten in place at the same length after its validator (a strong ETag, or a fixed
// Last-Modified) named the bytes held in one answer, in two sent together, or in a few apart: what was held
// of it is never served beside its new bytes, wherever the rewrite lies against the bytes compared, read
// within a run, across a restart, and through the folder. Where the compare meets the rewrite it is another
// version (the read that meets it may fail); where it does not, what was held is dropped and no read fails.
TEST_F(EngineTest, ARewriteInPlaceIsNeverServedBesideWhatWasHeldOfTheBytesBefore) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 6 * kMiB;
    // The MiB from 1 MiB on is the run held nearest every read after the rewrite: a check compares its last
    // 128 bytes, a new name all of it.
    struct Where {
        const char* name;
        qint64 at; // 64 bytes from here are rewritten
        bool compared;
    };
    const Where inLast128{"in the last 128 bytes of the run held nearest", 2 * kMiB - 100, true};
    const Where inNearest{"in the run held nearest, before its last 128 bytes", kMiB + 1024, true};
    const Where inAnotherHeld{"in another run held", 3 * kMiB + 1024, false};
    const Where inNoneHeld{"in bytes none held", 2 * kMiB + 1024, false};
    // How the validator named the bytes held: the MiBs from 1, 3 and 5 MiB on in turn, an answer each.
    enum class Seen { Once, TwoTogether, TwoApart, ThreeApart };
    const struct {
        bool etag;
        Seen seen;
        Where where;
    } cases[] = {
        {true, Seen::Once, inLast128},
        {true, Seen::Once, inNearest},
        {true, Seen::Once, inNoneHeld},
        {true, Seen::TwoTogether, inAnotherHeld},
        {true, Seen::TwoTogether, inNoneHeld},
        {true, Seen::TwoApart, inAnotherHeld},
        {true, Seen::ThreeApart, inAnotherHeld},
        {false, Seen::Once, inNoneHeld},
        {false, Seen::TwoTogether, inAnotherHeld},
    };
    enum class Way { WithinARun, AcrossARestart, ThroughTheFolder, ThroughTheFolderAcrossARestart };
    const QByteArray before = patternedAt(0, kSize);
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const auto& c : cases) {
        const qint64 at = c.where.at;
        const LoopbackHttpServer::Generator rewritten = [at](uint64_t offset, char* out, size_t n) {
            patterned(offset, out, n);
            for (size_t i = 0; i < n; ++i)
                if (qint64(offset + i) >= at && qint64(offset + i) < at + 64) out[i] = char(~out[i]);
        };
        QByteArray after(qsizetype(kSize), '\0');
        rewritten(0, after.data(), kSize);
        const int heldBlocks = c.seen == Seen::Once ? 1 : c.seen == Seen::ThreeApart ? 3 : 2;
        for (const Way way : {Way::WithinARun, Way::AcrossARestart, Way::ThroughTheFolder,
                              Way::ThroughTheFolderAcrossARestart}) {
            const bool throughTheFolder =
                way == Way::ThroughTheFolder || way == Way::ThroughTheFolderAcrossARestart;
            if (throughTheFolder && fuseMissing()) continue;
            SCOPED_TRACE(std::string(c.etag ? "an ETag" : "a Last-Modified") + " named the bytes in " +
                         (c.seen == Seen::Once          ? "one answer"
                          : c.seen == Seen::TwoTogether ? "two answers sent together"
                          : c.seen == Seen::TwoApart    ? "two answers apart"
                                                        : "three answers apart") +
                         ", rewritten " + c.where.name +
                         (way == Way::WithinARun         ? ", within a run"
                          : way == Way::AcrossARestart   ? ", across a restart"
                          : way == Way::ThroughTheFolder ? ", through the folder"
                                                         : ", through the folder across a restart"));
            const std::string path = "/rewritten-" + std::to_string(sources.size());
            sources.push_back(std::make_unique<ChangingSource>(
                http, path,
                ChangingSource::Version{kSize, c.etag ? "\"a\"" : "",
                                        c.etag ? "" : "Mon, 01 Jan 2024 00:00:00 GMT", patterned}));
            ChangingSource& source = *sources.back();
            prepareEngine();
            startEngine({entryJson(QStringLiteral("Film.bin"), url(path), qint64(kSize))});
            std::atomic<int> held{0};
            const auto hold = [&](int block) {
                const ReadAt read = readAt(engine->nfsPort(), "/Film.bin", quint64(block * kMiB), kMiB);
                held += read.error == 0 && read.bytes == before.mid(block * kMiB, kMiB);
            };
            if (c.seen == Seen::TwoTogether) {
                source.answerTogether(2);
                std::thread other(hold, 3);
                hold(1);
                other.join();
            } else {
                for (int i = 0; i < heldBlocks; ++i)
                    hold(1 + 2 * i);
            }
            ASSERT_EQ(held, heldBlocks) << "a block of the bytes before was not read right";

            // Once every request the engine made of the source has been answered (it reads ahead of the
            // blocks held on its own): the reads that follow are what meets the rewrite.
            ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
            source.change(
                {kSize, c.etag ? "\"b\"" : "", c.etag ? "" : "Tue, 02 Jan 2024 00:00:00 GMT", rewritten});
            if (way == Way::AcrossARestart || way == Way::ThroughTheFolderAcrossARestart) {
                ASSERT_EQ(engine->stop(), 0);
                engine->start();
                ASSERT_TRUE(engine->running());
            }
            std::optional<MountedFolder> folder;
            if (throughTheFolder) {
                folder.emplace(*engine);
                ASSERT_TRUE(folder->ok);
            }
            // A read that meets the rewrite (of bytes none held), and then the whole file, twice.
            {
                QByteArray got;
                int error = 0;
                if (folder) {
                    got.resize(64 << 10);
                    const int fd = ::open(folder->file("Film.bin").c_str(), O_RDONLY);
                    ASSERT_GE(fd, 0) << std::strerror(errno);
                    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
                    error = n < 0 ? errno : 0;
                    got.truncate(std::max<ssize_t>(0, n));
                    ::close(fd);
                } else {
                    const ReadAt first = readAt(engine->nfsPort(), "/Film.bin", 0, 64 << 10);
                    got = first.bytes;
                    error = first.error;
                }
                EXPECT_TRUE(got == after.left(got.size())) << "bytes of another version";
                EXPECT_TRUE(error == 0 || c.where.compared)
                    << "a read failed though no byte it compared changed";
            }
            for (int read = 0; read < 2; ++read) {
                QByteArray got;
                int error = 0;
                if (folder) {
                    const WholeRead whole = readWhole(folder->file("Film.bin"));
                    got = whole.bytes;
                    error = whole.error;
                } else {
                    const ReadAt whole = readAt(engine->nfsPort(), "/Film.bin", 0, kSize);
                    got = whole.bytes;
                    error = whole.error;
                }
                EXPECT_EQ(error, 0) << read;
                EXPECT_TRUE(got == after) << "bytes held from before the rewrite were served: read " << read;
            }
            const QString log = engine->log();
            if (c.where.compared) {
                EXPECT_TRUE(log.contains(QStringLiteral("source of Film.bin changed (")))
                    << log.toStdString();
            } else {
                EXPECT_FALSE(log.contains(QStringLiteral("source of Film.bin changed"))) << log.toStdString();
                EXPECT_TRUE(
                    log.contains(QStringLiteral("source of Film.bin named its bytes otherwise (a new %1)")
                                     .arg(c.etag ? QStringLiteral("ETag") : QStringLiteral("Last-Modified"))))
                    << log.toStdString();
            }
            folder.reset();
            EXPECT_EQ(engine->stop(), 0);
        }
    }
}

// An address that sends each request on to another host, whose tag for the same bytes differs: no
// change, and no If-Range that would have the next host answer whole.
TEST_F(EngineTest, AnAddressThatRedirectsToHostsTaggingTheSameBytesOtherwiseHasNotChanged) {
    constexpr uint64_t kSize = 1 << 20;
    ChangingSource first(http, "/first", {kSize, "\"1\"", "", patterned});
    ChangingSource second(http, "/second", {kSize, "\"2\"", "", patterned});
    std::atomic<int> hops{0};
    http.route("/hop", [&](const LoopbackHttpServer::Request&) {
        const std::string to = hops++ % 2 ? "/second" : "/first";
        return LoopbackHttpServer::Response{302, {{"Location", http.url(to)}}, ""};
    });
    startEngine({entryJson(QStringLiteral("Film.bin"), url("/hop"), qint64(kSize))});
    for (const quint64 at : {quint64(0), quint64(256 << 10), quint64(512 << 10)}) {
        const ReadAt got = readAt(engine->nfsPort(), "/Film.bin", at, 64 << 10);
        EXPECT_EQ(got.error, 0) << at;
        EXPECT_TRUE(got.bytes == patternedAt(at, 64 << 10)) << at;
    }
    EXPECT_GE(hops, 3);
    for (const auto& r : http.requestsFor("/hop"))
        EXPECT_EQ(r.header("if-range"), "");
    EXPECT_FALSE(engine->log().contains(QStringLiteral("source of Film.bin changed")));
}

// A source whose answers name a coding on one Transfer-Encoding line, a Content-Length on the next and
// chunked on a later line: chunks frame each answer, so what is served is the file's bytes, never the
// framing of its chunks.
TEST_F(EngineTest, AnAnswerChunkedOnALaterTransferEncodingLineIsFramedByItsChunks) {
    constexpr uint64_t kSize = 1 << 20;
    http.route("/coded", [](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Response resp = rangeAnswer(r, kSize, patterned);
        std::string chunks;
        for (size_t at = 0; at < resp.body.size(); at += 0x10000) {
            const std::string piece = resp.body.substr(at, 0x10000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            chunks += size + piece + "\r\n";
        }
        resp.body = chunks + "0\r\n\r\n";
        resp.headers.insert(resp.headers.begin(),
                            {{"Transfer-Encoding", "gzip"}, {"Content-Length", "65536"}});
        resp.headers.push_back({"Transfer-Encoding", "chunked"});
        resp.asIs = true;
        return resp;
    });
    startEngine({entryJson(QStringLiteral("Film.bin"), url("/coded"), qint64(kSize))});
    const ReadAt head = readAt(engine->nfsPort(), "/Film.bin", 0, 256 << 10);
    EXPECT_EQ(head.error, 0);
    EXPECT_TRUE(head.bytes == patternedAt(0, 256 << 10)) << "the chunks' framing served as the file's bytes";
    EXPECT_TRUE(NfsClient(engine->nfsPort()).read("/Film.bin") == patternedAt(0, kSize));
}

// Two servers behind one address, each with its own ETag for the same bytes, that a balancer sends the
// requests to in runs of any length: no read fails, directly, across a restart or through the folder, and
// what is held of a file is dropped at most once (for the name it met second).
TEST_F(EngineTest, TwoServersAnsweringInRunsOfAnyLengthNeverFailARead) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 4 * kMiB;
    const int runs[] = {1, 2, 3, 4, 6, 9, 16};
    const QByteArray bytes = patternedAt(0, kSize);
    std::vector<std::unique_ptr<ChangingSource>> sources;
    QJsonArray entries;
    for (const int run : runs) {
        const std::string path = "/runs-" + std::to_string(run);
        sources.push_back(std::make_unique<ChangingSource>(
            http, path, ChangingSource::Version{kSize, "\"%\"", "", patterned}, true,
            ChangingSource::inRuns(run)));
        entries.append(entryJson(QStringLiteral("F%1.bin").arg(run), url(path), qint64(kSize)));
    }
    startEngine(entries);
    const auto name = [](int run) { return "/F" + std::to_string(run) + ".bin"; };
    for (const int run : runs) {
        SCOPED_TRACE("runs of " + std::to_string(run) + ", within a run");
        for (const qint64 at : {kMiB, 3 * kMiB}) {
            const ReadAt held = readAt(engine->nfsPort(), name(run), quint64(at), kMiB);
            EXPECT_EQ(held.error, 0) << at;
            EXPECT_TRUE(held.bytes == bytes.mid(at, kMiB)) << at;
        }
        const ReadAt across = readAt(engine->nfsPort(), name(run), 0, kSize);
        EXPECT_EQ(across.error, 0);
        EXPECT_TRUE(across.bytes == bytes);
    }
    const QString firstLog = engine->log();
    ASSERT_EQ(engine->stop(), 0);
    engine->start();
    ASSERT_TRUE(engine->running());
    for (const int run : runs) {
        SCOPED_TRACE("runs of " + std::to_string(run) + ", across a restart");
        int error = 0;
        const std::optional<QByteArray> whole = NfsClient(engine->nfsPort()).read(name(run), &error);
        EXPECT_TRUE(whole == bytes) << error;
    }
    if (!fuseMissing()) {
        MountedFolder folder(*engine);
        ASSERT_TRUE(folder.ok);
        for (const int run : runs) {
            SCOPED_TRACE("runs of " + std::to_string(run) + ", through the folder");
            const WholeRead whole = readWhole(folder.file(name(run).c_str() + 1));
            EXPECT_EQ(whole.error, 0) << std::strerror(whole.error);
            EXPECT_TRUE(whole.bytes == bytes);
        }
    }
    const QString logs = firstLog + engine->log();
    EXPECT_FALSE(logs.contains(QStringLiteral("changed ("))) << logs.toStdString();
    // What is held dropped at most once for each server's name in a run.
    for (const int run : runs)
        for (const QString& log : {firstLog, engine->log()})
            EXPECT_LE(log.count(QStringLiteral("source of F%1.bin named its bytes otherwise").arg(run)), 2)
                << run << "\n"
                << logs.toStdString();
}

// Sources of files whose bytes never change, each naming them its own way: a tag of its own at each answer
// (alone, or on a host where another file's answers came from two servers), two servers that each tag the
// bytes their own way and answer 412 to every If-Match (whose names all change half-way, the bytes
// staying), a server that leaves its ETag out of every third answer, and weak ETags. No read fails, and
// what the engine pulls from the source stays within twice what is read.
TEST_F(EngineTest, AFileThatNeverChangesIsReadWhateverItsSourceNamesItsBytesBy) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 16 * kMiB;
    const std::string fixed = "Mon, 01 Jan 2024 00:00:00 GMT";
    const struct {
        const char* name;
        ChangingSource::Version version;
        ChangingSource::Balancer balancer = ChangingSource::atRandom(5);
        bool refusesIfMatch = false;
        int etagLeftOutEvery = 0;
        std::optional<ChangingSource::Version> renamed = std::nullopt; // the same bytes named anew half-way
        bool besideTwoServers = false;
    } rows[] = {
        {"an ETag of its own at each answer", {kSize, "\"#\"", "", patterned}},
        {"an ETag of its own at each answer, beside a file whose answers came from two servers",
         {kSize, "\"#\"", "", patterned},
         ChangingSource::atRandom(5),
         false,
         0,
         std::nullopt,
         true},
        {"two servers, each its own ETag, answering 412 to every If-Match, named anew",
         {kSize, "\"1-%\"", "", patterned},
         ChangingSource::atRandom(5),
         true,
         0,
         ChangingSource::Version{kSize, "\"2-%\"", "", patterned}},
        {"two servers, each its own ETag, answering 412 to every If-Match, in turn, named anew",
         {kSize, "\"1-%\"", "", patterned},
         ChangingSource::inTurn(),
         true,
         0,
         ChangingSource::Version{kSize, "\"2-%\"", "", patterned}},
        {"one server answering 412 to every If-Match, named anew",
         {kSize, "\"1\"", "", patterned},
         ChangingSource::inTurn(),
         true,
         0,
         ChangingSource::Version{kSize, "\"2\"", "", patterned}},
        {"an ETag left out of every third answer, beside a fixed Last-Modified",
         {kSize, "\"a\"", fixed, patterned},
         ChangingSource::inTurn(),
         false,
         3},
        {"an ETag left out of every third answer",
         {kSize, "\"a\"", "", patterned},
         ChangingSource::inTurn(),
         false,
         3},
        {"two servers, each its own weak ETag and Last-Modified, answering 412 to every If-Match",
         {kSize, "W/\"%\"", ChangingSource::kEachServersOwn, patterned},
         ChangingSource::atRandom(5),
         true},
    };
    // 1 MiB reads that each seek (a new reader), half of them before the source names its bytes anew; then
    // the whole file.
    const qint64 seeks[] = {0, 8, 3, 12, 6, 15, 10, 1, 2, 9, 5, 13, 7, 14, 4, 11};
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/named-" + std::to_string(sources.size());
        sources.push_back(std::make_unique<ChangingSource>(http, path, row.version, true, row.balancer));
        ChangingSource& source = *sources.back();
        if (row.refusesIfMatch) source.refuseEveryIfMatch();
        if (row.etagLeftOutEvery > 0) source.leaveOutETag(row.etagLeftOutEvery);
        QJsonArray entries{entryJson(QStringLiteral("Film.bin"), url(path), qint64(kSize))};
        if (row.besideTwoServers) {
            sources.push_back(std::make_unique<ChangingSource>(
                http, path + "-two", ChangingSource::Version{kSize, "\"%\"", "", patterned}, true,
                ChangingSource::inTurn()));
            entries.append(entryJson(QStringLiteral("Two.bin"), url(path + "-two"), qint64(kSize)));
        }
        prepareEngine();
        startEngine(entries);
        NfsClient nfs(engine->nfsPort());
        ASSERT_TRUE(nfs.mounted());
        if (row.besideTwoServers) {
            for (const qint64 at : {kMiB, 3 * kMiB, 5 * kMiB})
                ASSERT_TRUE(readAt(engine->nfsPort(), "/Two.bin", quint64(at), kMiB).bytes ==
                            patternedAt(at, kMiB));
        }
        nfsfh* fh = nullptr;
        ASSERT_EQ(nfs_open(nfs.context(), "/Film.bin", O_RDONLY, &fh), 0);
        int failed = 0;
        qint64 read = 0;
        const auto readMiB = [&](qint64 at) {
            QByteArray got(kMiB, '\0');
            const int n = nfs_pread(nfs.context(), fh, quint64(at), kMiB, got.data());
            if (n < 0) {
                ++failed;
                return;
            }
            got.truncate(n);
            read += n;
            EXPECT_TRUE(got == patternedAt(at, kMiB)) << "wrong bytes at " << at;
        };
        for (size_t i = 0; i < std::size(seeks); ++i) {
            if (i == std::size(seeks) / 2 && row.renamed) {
                ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
                source.change(*row.renamed);
            }
            readMiB(seeks[i] * kMiB);
        }
        for (qint64 at = 0; at < qint64(kSize); at += kMiB)
            readMiB(at);
        nfs_close(nfs.context(), fh);
        const QString log = engine->log();
        EXPECT_EQ(failed, 0) << log.toStdString();
        const uint64_t pulled = settledBytesSent(http, path);
        EXPECT_LE(pulled, uint64_t(2 * read)) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("source of Film.bin changed"))) << log.toStdString();
        EXPECT_EQ(engine->stop(), 0);
    }
}

// One file of a host whose answers name its bytes in more than one way (a 2-answer hiccup of another
// server with a tag of its own, a tag of its own at each answer, an ETag left out of every third answer
// beside a fixed Last-Modified) says nothing of the host's other files: another file's new name is proven
// on as many of its bytes as on a host whose every answer names its bytes one way, whether that file's name
// held (named again) or was named once. A same-length change of that file, in bytes that no compare of the
// 128 bytes before a page's end meets, is found: a read across it, its 1 MiB READs sent at once and most of
// them of bytes held, has the new bytes alone or fails, and the reads after it have the new bytes.
// The same bytes named anew fail no read.
TEST_F(EngineTest, HowOneFilesAnswersNameItsBytesDecidesForThatFileAlone) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 16 * kMiB;
    const LoopbackHttpServer::Generator inPart = [](uint64_t offset, char* out, size_t n) {
        patterned(offset, out, n);
        for (size_t i = 0; i < n; ++i)
            if ((offset + i) % 4096 / 1024 == 1) out[i] = char(~out[i]);
    };
    QByteArray changed(qsizetype(kSize), '\0');
    inPart(0, changed.data(), kSize);
    const QByteArray before = patternedAt(0, kSize);
    enum class Other { Steady, Hiccup, PerAnswer, ETagLeftOut };
    const struct {
        Other other;
        const char* name;
        bool namedOnce = false; // the changing file's name was met in one answer alone, else it held
        bool sameBytes = false; // the changing file's bytes are named anew, not changed
    } rows[] = {
        {Other::Steady, "beside a file whose answers name its bytes one way"},
        {Other::Steady, "beside a file whose answers name its bytes one way, the same bytes named anew",
         false, true},
        {Other::Hiccup, "beside a file two of whose answers came from another server"},
        {Other::Hiccup, "beside a file two of whose answers came from another server, the same bytes named anew",
         false, true},
        {Other::PerAnswer, "beside a file whose answers each carry an ETag of their own"},
        {Other::PerAnswer, "beside a file whose answers each carry an ETag of their own, its name met once", true},
        {Other::PerAnswer,
         "beside a file whose answers each carry an ETag of their own, its name met once, the same bytes named "
         "anew",
         true, true},
        {Other::ETagLeftOut, "beside a file whose every third answer leaves its ETag out"},
        {Other::ETagLeftOut, "beside a file whose every third answer leaves its ETag out, the same bytes named anew",
         false, true},
    };
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray& after = row.sameBytes ? before : changed;
        const std::string otherPath = "/other-" + std::to_string(sources.size());
        const std::string changingPath = "/changing-" + std::to_string(sources.size());
        // The other file's answers come from another server while the test says.
        auto hiccup = std::make_shared<std::atomic<int>>(0);
        sources.push_back(std::make_unique<ChangingSource>(
            http, otherPath,
            ChangingSource::Version{kSize, row.other == Other::PerAnswer ? "\"#\"" : "\"o-%\"",
                                    row.other == Other::ETagLeftOut ? "Mon, 01 Jan 2024 00:00:00 GMT" : "",
                                    patterned},
            true, [hiccup](uint64_t, int) { return int(hiccup->fetch_sub(1) > 0); }));
        if (row.other == Other::ETagLeftOut) sources.back()->leaveOutETag(3);
        sources.push_back(std::make_unique<ChangingSource>(
            http, changingPath, ChangingSource::Version{kSize, "\"c1\"", "", patterned}));
        ChangingSource& changing = *sources.back();
        prepareEngine();
        startEngine({entryJson(QStringLiteral("Other.bin"), url(otherPath), qint64(kSize)),
                     entryJson(QStringLiteral("Changing.bin"), url(changingPath), qint64(kSize))});
        // Reads far apart, each of a reader of its own: none is read ahead of.
        for (const qint64 at : {qint64(0), 4 * kMiB, 8 * kMiB, 12 * kMiB}) {
            ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Other.bin"), http, otherPath));
            hiccup->store(row.other == Other::Hiccup && at == 4 * kMiB ? 2 : 0);
            const ReadAt got = readAt(engine->nfsPort(), "/Other.bin", quint64(at), kMiB);
            EXPECT_EQ(got.error, 0) << at;
            EXPECT_TRUE(got.bytes == before.mid(at, kMiB)) << at;
        }
        // The changing file's bytes held: one MiB, its name met once; or most of its MiBs (a read that goes
        // on from another is read ahead of), its name met again and again.
        std::vector<qint64> held{5 * kMiB};
        if (!row.namedOnce)
            held = {kMiB, 9 * kMiB, 5 * kMiB, 13 * kMiB, 3 * kMiB, 11 * kMiB, 7 * kMiB, 15 * kMiB};
        for (const qint64 at : held) {
            ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Changing.bin"), http, changingPath));
            ASSERT_TRUE(readAt(engine->nfsPort(), "/Changing.bin", quint64(at), kMiB).bytes ==
                        before.mid(at, kMiB));
        }
        ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Changing.bin"), http, changingPath));
        changing.change({kSize, "\"c2\"", "", row.sameBytes ? patterned : inPart});
        const ReadAt across = readAt(engine->nfsPort(), "/Changing.bin", 0, kSize);
        if (row.sameBytes) {
            EXPECT_EQ(across.error, 0) << "a read failed though no byte changed";
        }
        if (across.error == 0) {
            EXPECT_TRUE(across.bytes == after) << "bytes of both versions in one read";
        }
        int error = 0;
        const std::optional<QByteArray> whole = NfsClient(engine->nfsPort()).read("/Changing.bin", &error);
        EXPECT_TRUE(whole == after) << "bytes held from before the change served: " << error;
        const QString log = engine->log();
        EXPECT_EQ(log.contains(QStringLiteral("source of Changing.bin changed (")), !row.sameBytes)
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("source of Other.bin changed"))) << log.toStdString();
        EXPECT_EQ(engine->stop(), 0);
    }
}

// A source that goes back to the version it had, under that version's ETag again (as a tag of the content
// would), after a same-length change in two stretches that the compare of its new name missed: what was held
// of the change is not taken for the earlier version's bytes, within a run and across a restart with the
// cache kept: the reads after the one that meets the change back have the earlier version.
TEST_F(EngineTest, ASourceThatGoesBackToAnEarlierVersionIsServedAsThatVersion) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 4 * kMiB;
    // 512 KiB inside the first MiB and inside the third: neither meets a compare of the 128 bytes at a
    // MiB's end, nor the last MiB, which is held when the change comes.
    const LoopbackHttpServer::Generator inTwoStretches = [](uint64_t offset, char* out, size_t n) {
        patterned(offset, out, n);
        for (size_t i = 0; i < n; ++i) {
            const qint64 at = qint64(offset + i) % (2 * kMiB);
            if (qint64(offset + i) < 3 * kMiB && at >= kMiB / 4 && at < 3 * kMiB / 4) out[i] = char(~out[i]);
        }
    };
    const QByteArray v0 = patternedAt(0, kSize);
    QByteArray v2(qsizetype(kSize), '\0');
    inTwoStretches(0, v2.data(), kSize);
    ASSERT_FALSE(v2.mid(kMiB / 4, kMiB / 2) == v0.mid(kMiB / 4, kMiB / 2));
    ASSERT_FALSE(v2.mid(2 * kMiB + kMiB / 4, kMiB / 2) == v0.mid(2 * kMiB + kMiB / 4, kMiB / 2));
    const ChangingSource::Version first{kSize, "\"v0\"", "", patterned};
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "across a restart" : "within a run");
        const std::string path = "/back-" + std::to_string(sources.size());
        sources.push_back(std::make_unique<ChangingSource>(http, path, first));
        ChangingSource& source = *sources.back();
        prepareEngine();
        startEngine({entryJson(QStringLiteral("Film.bin"), url(path), qint64(kSize))});
        const auto readMiB = [&](qint64 at) { return readAt(engine->nfsPort(), "/Film.bin", quint64(at), kMiB); };
        ASSERT_TRUE(readMiB(3 * kMiB).bytes == v0.mid(3 * kMiB, kMiB));
        // The change: its name proven on the last MiB, which it left alike; what was held goes, and the
        // first MiB and the last are held of it.
        ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
        source.change({kSize, "\"v2\"", "", inTwoStretches});
        for (const qint64 at : {qint64(0), 3 * kMiB}) {
            const ReadAt got = readMiB(at);
            EXPECT_EQ(got.error, 0) << at;
            EXPECT_TRUE(got.bytes == v2.mid(at, kMiB)) << at;
        }
        const QString log = engine->log();
        ASSERT_TRUE(log.contains(QStringLiteral("source of Film.bin named its bytes otherwise (a new ETag)")))
            << log.toStdString();
        // Back to the earlier version, under its ETag.
        ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
        if (restart) {
            ASSERT_EQ(engine->stop(), 0);
        }
        source.change(first);
        if (restart) {
            engine->start();
            ASSERT_TRUE(engine->running());
        }
        // Two MiBs none holds meet the source: the read across them meets the change back (it may fail,
        // or, where the compare of the earlier name missed the stretches, gather bytes held before it).
        readAt(engine->nfsPort(), "/Film.bin", 0, kSize);
        for (int again = 0; again < 2; ++again) {
            int error = 0;
            const std::optional<QByteArray> whole = NfsClient(engine->nfsPort()).read("/Film.bin", &error);
            EXPECT_TRUE(whole == v0) << "the changed stretches served after the change was undone: " << error;
        }
        EXPECT_EQ(engine->stop(), 0);
    }
}

// What one file showed of its host (a tag of its own at each answer) spares the host's other files the
// If-Range such a host would answer whole, until the host answers steadily again: then a file whose answers
// name its bytes one way asks If-Range again.
TEST_F(EngineTest, AHostsMarkEndsOnceItAnswersSteadilyAgain) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 32 * kMiB;
    ChangingSource perAnswer(http, "/per-answer", {kSize, "\"#\"", "", patterned});
    ChangingSource steady(http, "/steady", {kSize, "\"s\"", "", patterned});
    startEngine({entryJson(QStringLiteral("PerAnswer.bin"), url("/per-answer"), qint64(kSize)),
                 entryJson(QStringLiteral("Steady.bin"), url("/steady"), qint64(kSize))});
    for (const qint64 at : {qint64(0), 8 * kMiB})
        ASSERT_EQ(readAt(engine->nfsPort(), "/PerAnswer.bin", quint64(at), 64 << 10).error, 0);
    // Reads far apart, each a request of its own under the one name.
    NfsClient nfs(engine->nfsPort());
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs.context(), "/Steady.bin", O_RDONLY, &fh), 0);
    QByteArray got(4096, '\0');
    for (qint64 at = 0; at < qint64(kSize); at += 256 << 10) {
        ASSERT_EQ(nfs_pread(nfs.context(), fh, quint64(at), got.size(), got.data()), got.size()) << at;
        ASSERT_TRUE(got == patternedAt(at, got.size())) << at;
    }
    nfs_close(nfs.context(), fh);
    const auto requests = http.requestsFor("/steady");
    ASSERT_GE(requests.size(), 100u);
    EXPECT_EQ(requests[2].header("if-range"), "")
        << "an If-Range where another file showed a tag of each answer's own";
    EXPECT_EQ(requests.back().header("if-range"), "\"s\"") << "the host's mark outlived its steady answers";
}

// Two servers behind one address, each with its own ETag for the same bytes: a request sent with If-Range
// naming one server's, answered whole by the other once the engine has learnt the other's name from
// another answer (the other's, of bytes held), is of the bytes held and asked again; it is not taken for a
// server that ignores ranges (the read would fail, or go to a fresh address).
TEST_F(EngineTest, AWholeAnswerToAnIfRangeNamingTheBytesOtherwiseIsAskedAgain) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 8 * kMiB;
    Gate late;
    // The first server answers what ends where the first MiB held ends (that read, and the check of what
    // is held) and what begins at 7 MiB, unless the second's name is asked for (If-Match); the second all
    // else, whole to an If-Range of the first's name. Its answer for 3 MiB waits.
    http.route("/two", [&](const LoopbackHttpServer::Request& r) {
        const std::string range = r.header("range");
        const bool first = (range.starts_with("bytes=" + std::to_string(7 * kMiB) + "-") ||
                            range.substr(range.find('-') + 1) == std::to_string(2 * kMiB - 1)) &&
                           r.header("if-match") != "\"2\"";
        LoopbackHttpServer::Response resp;
        if (!first && r.header("if-range") == "\"1\"") {
            if (range.starts_with("bytes=" + std::to_string(3 * kMiB))) late.opened.wait();
            resp.body = patternedAt(0, kSize).toStdString();
        } else {
            resp = rangeAnswer(r, kSize, patterned);
        }
        resp.headers.push_back({"ETag", first ? "\"1\"" : "\"2\""});
        return resp;
    });
    startEngine({entryJson(QStringLiteral("Film.bin"), url("/two"), qint64(kSize))});
    // The first's name in two answers, each a read of its own: it holds, and is asked as If-Range.
    ASSERT_EQ(readAt(engine->nfsPort(), "/Film.bin", kMiB, kMiB).error, 0);
    ASSERT_EQ(readAt(engine->nfsPort(), "/Film.bin", 7 * kMiB, 64 << 10).error, 0);
    // Asked with If-Range "1", answered once the other read has taught the engine "2".
    std::thread asked([&] {
        const ReadAt got = readAt(engine->nfsPort(), "/Film.bin", 3 * kMiB, kMiB);
        EXPECT_EQ(got.error, 0);
        EXPECT_TRUE(got.bytes == patternedAt(3 * kMiB, kMiB));
    });
    ASSERT_TRUE(waitUntil([&] { return http.requestsFor("/two").size() >= 3; }));
    EXPECT_EQ(http.requestsFor("/two")[2].header("if-range"), "\"1\"");
    const ReadAt other = readAt(engine->nfsPort(), "/Film.bin", 5 * kMiB, kMiB);
    EXPECT_EQ(other.error, 0);
    EXPECT_TRUE(other.bytes == patternedAt(5 * kMiB, kMiB));
    late.open();
    asked.join();
    const QString log = engine->log();
    EXPECT_FALSE(log.contains(QStringLiteral("HTTP 200"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("source of Film.bin changed"))) << log.toStdString();
}

// Two servers behind one address updated one after the other to another version of a file (other bytes
// throughout, or other bytes in part: 1 KiB of each 4 KiB page, which no compare of the 128 bytes before a
// page's end meets), a balancer sending the requests to them in turn, at random, in runs or by connection,
// the servers naming each version alike or each by a tag of its own. While they differ, a read has one
// version's bytes or fails, directly and through the folder (where an open from before the update reads
// the old version or fails), within a run and across a restart; once both are updated, the new bytes alone
// are served. (Servers that each tag the same bytes their own way have their answers judged by a few bytes,
// as a source's without a validator are: a change those bytes leave alike goes unseen there, so the part
// change is left to servers that tag alike.)
TEST_F(EngineTest, ServersUpdatedOneAfterAnotherNeverServeTwoVersionsTogether) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr uint64_t kSize = 12 * kMiB;
    const LoopbackHttpServer::Generator throughout = [](uint64_t offset, char* out, size_t n) {
        patterned(offset + 1, out, n);
    };
    const LoopbackHttpServer::Generator inPart = [](uint64_t offset, char* out, size_t n) {
        patterned(offset, out, n);
        for (size_t i = 0; i < n; ++i)
            if ((offset + i) % 4096 / 1024 == 1) out[i] = char(~out[i]);
    };
    const struct {
        const char* name;
        const LoopbackHttpServer::Generator& after;
        bool ownTags; // each server tags each version its own way
        ChangingSource::Balancer balancer;
        bool refusesIfMatch = false; // 412 to every If-Match
    } cases[] = {
        {"other bytes throughout, tagged alike, in turn", throughout, false, ChangingSource::inTurn()},
        {"other bytes in part, tagged alike, in turn", inPart, false, ChangingSource::inTurn()},
        {"other bytes in part, tagged alike, at random", inPart, false, ChangingSource::atRandom(11)},
        {"other bytes in part, tagged alike, in runs of three", inPart, false, ChangingSource::inRuns(3)},
        {"other bytes in part, tagged alike, by connection", inPart, false, ChangingSource::byConnection()},
        {"other bytes throughout, each server its own tag, in turn", throughout, true,
         ChangingSource::inTurn()},
        {"other bytes throughout, each server its own tag, at random", throughout, true,
         ChangingSource::atRandom(23)},
        {"other bytes throughout, each server its own tag, in runs of three", throughout, true,
         ChangingSource::inRuns(3)},
        {"other bytes throughout, each server its own tag, by connection", throughout, true,
         ChangingSource::byConnection()},
        {"other bytes in part, tagged alike, at random, refusing every If-Match", inPart, false,
         ChangingSource::atRandom(11), true},
        {"other bytes throughout, each server its own tag, at random, refusing every If-Match", throughout,
         true, ChangingSource::atRandom(23), true},
    };
    const QByteArray before = patternedAt(0, kSize);
    enum class Way { WithinARun, AcrossARestart, ThroughTheFolder };
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const auto& c : cases) {
        QByteArray after(qsizetype(kSize), '\0');
        c.after(0, after.data(), kSize);
        const auto oneVersion = [&](const QByteArray& got, qint64 at) {
            return got == before.mid(at, got.size()) || got == after.mid(at, got.size());
        };
        // Where bytes read first differ from the new version's, and whose they are there.
        const auto unlike = [&](const QByteArray& got) {
            qsizetype at = 0;
            while (at < got.size() && at < after.size() && got[at] == after[at])
                ++at;
            if (at == got.size() && got.size() == after.size()) return std::string("alike");
            const qsizetype page = at / 4096 * 4096;
            return "from " + std::to_string(at) + " of " + std::to_string(got.size()) + " (that page " +
                   (got.mid(page, 4096) == before.mid(page, 4096) ? "the old version's)" : "of neither)");
        };
        for (const Way way : {Way::WithinARun, Way::AcrossARestart, Way::ThroughTheFolder}) {
            if (way == Way::ThroughTheFolder && fuseMissing()) continue;
            SCOPED_TRACE(std::string(c.name) + (way == Way::WithinARun       ? ", within a run"
                                                : way == Way::AcrossARestart ? ", across a restart"
                                                                             : ", through the folder"));
            const bool failedBefore = ::testing::Test::HasFailure();
            const std::string path = "/rolling-" + std::to_string(sources.size());
            const std::string tag1 = c.ownTags ? "\"1-%\"" : "\"1\"";
            const std::string tag2 = c.ownTags ? "\"2-%\"" : "\"2\"";
            sources.push_back(std::make_unique<ChangingSource>(
                http, path, ChangingSource::Version{kSize, tag1, "", patterned}, true, c.balancer));
            ChangingSource& source = *sources.back();
            if (c.refusesIfMatch) source.refuseEveryIfMatch();
            const ChangingSource::Version updated{kSize, tag2, "", c.after};
            prepareEngine();
            startEngine({entryJson(QStringLiteral("Film.bin"), url(path), qint64(kSize))});
            std::optional<MountedFolder> folder;
            int opened = -1; // through the folder: an open from before the update
            if (way == Way::ThroughTheFolder) {
                folder.emplace(*engine);
                ASSERT_TRUE(folder->ok);
                opened = ::open(folder->file("Film.bin").c_str(), O_RDONLY);
                ASSERT_GE(opened, 0) << std::strerror(errno);
            }
            // A MiB read afresh (through the folder, by an open of its own): its bytes, or nothing.
            const auto readMiB = [&](qint64 at) -> std::optional<QByteArray> {
                QByteArray got(kMiB, '\0');
                if (folder) {
                    const int fd = ::open(folder->file("Film.bin").c_str(), O_RDONLY);
                    if (fd < 0) return std::nullopt;
                    const ssize_t n = ::pread(fd, got.data(), kMiB, at);
                    ::close(fd);
                    if (n < 0) return std::nullopt;
                    got.truncate(n);
                    return got;
                }
                const ReadAt read = readAt(engine->nfsPort(), "/Film.bin", quint64(at), kMiB);
                if (read.error != 0) return std::nullopt;
                return read.bytes;
            };
            // The open from before reads the old version, or fails.
            const auto readOpened = [&] {
                QByteArray got(kMiB, '\0');
                for (qint64 at = 0; opened >= 0 && at < 4 * kMiB; at += kMiB) {
                    const ssize_t n = ::pread(opened, got.data(), kMiB, at);
                    if (n < 0) {
                        EXPECT_EQ(errno, EIO) << at;
                    } else {
                        EXPECT_TRUE(QByteArray(got.data(), n) == before.mid(at, n))
                            << "another version's bytes through the open from before at " << at;
                    }
                }
            };
            // The old version held: two blocks, each asked of the source on its own. The blocks from
            // 8 MiB on are read by none (nor read ahead) before both servers are updated: those meet the
            // source then.
            for (const qint64 at : {kMiB, 3 * kMiB}) {
                std::optional<QByteArray> got = QByteArray(kMiB, '\0');
                if (opened < 0)
                    got = readMiB(at);
                else if (::pread(opened, got->data(), kMiB, at) != kMiB)
                    got.reset();
                ASSERT_TRUE(got && *got == before.mid(at, kMiB)) << at;
            }

            // One server updated: each read has the bytes of one version, or fails.
            ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
            source.change(0, updated);
            int read = 0;
            for (const qint64 at : {qint64(0), 2 * kMiB, kMiB, 3 * kMiB, qint64(0)}) {
                const std::optional<QByteArray> got = readMiB(at);
                read += got.has_value();
                if (got) {
                    EXPECT_TRUE(oneVersion(*got, at)) << "two versions in one read at " << at;
                }
            }
            readOpened();
            QString logs; // of each run (a restart begins another)
            if (way == Way::AcrossARestart) {
                ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
                logs = engine->log();
                ASSERT_EQ(engine->stop(), 0);
                engine->start();
                ASSERT_TRUE(engine->running());
            }

            // Both updated: the new bytes alone, once a read has met them: through the folder a whole read
            // (of the pages the kernel kept and the bytes it had not), directly the last MiB, which none
            // held (each NFS READ answers of one version, and says which: a client that reads in several
            // may meet the update between two of them).
            ASSERT_TRUE(sourceQuiet(*engine, QStringLiteral("Film.bin"), http, path));
            source.change(updated);
            readOpened();
            if (folder) {
                const WholeRead across = readWhole(folder->file("Film.bin"));
                if (across.error == 0) {
                    EXPECT_TRUE(across.bytes == after)
                        << "the old bytes after the update: " << unlike(across.bytes);
                }
            } else if (const std::optional<QByteArray> met = readMiB(kSize - kMiB)) {
                EXPECT_TRUE(*met == after.mid(kSize - kMiB)) << "the old bytes after the update";
            }
            for (int again = 0; again < 2; ++again) {
                if (folder) {
                    const WholeRead whole = readWhole(folder->file("Film.bin"));
                    EXPECT_EQ(whole.error, 0) << std::strerror(whole.error);
                    EXPECT_TRUE(whole.bytes == after)
                        << "a version other than the servers' now: " << unlike(whole.bytes);
                } else {
                    int error = 0;
                    const std::optional<QByteArray> whole =
                        NfsClient(engine->nfsPort()).read("/Film.bin", &error);
                    EXPECT_TRUE(whole == after) << "a version other than the servers' now: " << error << " "
                                                << unlike(whole.value_or(QByteArray()));
                }
            }
            const QString log = logs + engine->log();
            EXPECT_TRUE(log.contains(QStringLiteral("source of Film.bin changed ("))) << log.toStdString();
            if (::testing::Test::HasFailure() && !failedBefore)
                std::cout << read << " reads of one version while the servers differed\n"
                          << log.toStdString();
            if (opened >= 0) ::close(opened);
            folder.reset();
            EXPECT_EQ(engine->stop(), 0);
        }
    }
}

// A read that failed is answered from that failure when it is asked again at once, as the kernel asks
// again for a page whose read-ahead failed: its reader's error comes at the read deadline, not after a
// second wait. A read of another range still goes to the source.
TEST_F(EngineTest, ARepeatOfARangeThatJustFailedIsAnsweredFromThatFailure) {
    constexpr quint64 kSize = 4 << 20;
    Gate gate;
    // Its headers, and then nothing until the test ends.
    http.route("/gated", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        return rangeAnswer(r, kSize, patterned, opened);
    });
    startEngine({entryJson(QStringLiteral("Gated.bin"), url("/gated"), qint64(kSize))},
                {{"DMNFS_SOURCE_TIMEOUTS_MS", "60000,1000,1000"}});
    const auto deadlines = [&] {
        return engine->log().count(QStringLiteral("no answer from its source within"));
    };
    EXPECT_LT(readAt(engine->nfsPort(), "/Gated.bin", 0, 128 << 10).error, 0);
    const size_t asked = http.requestsFor("/gated").size();
    EXPECT_LT(readAt(engine->nfsPort(), "/Gated.bin", 4096, 4096).error, 0);
    EXPECT_EQ(http.requestsFor("/gated").size(), asked) << "the repeat went to the source again";
    EXPECT_EQ(deadlines(), 1) << "the repeat waited for the source again";

    EXPECT_LT(readAt(engine->nfsPort(), "/Gated.bin", 2 << 20, 4096).error, 0);
    EXPECT_GT(http.requestsFor("/gated").size(), asked);
    EXPECT_EQ(deadlines(), 2);
}

// Blocks an earlier run kept are served only once their source has said, in this run, that it still has
// their bytes: the first read of the run asks it for a small range of them and compares. A source that
// changed while the engine was down (by its ETag, or by its bytes alone) is never mixed with them: the
// read that meets the change fails rather than join new bytes to old ones, as within a run, and the next
// reads the new bytes alone; one that did not costs that small range, and what was kept is served. Blocks
// an older build kept with no record of their source go before anything is served.
TEST_F(EngineTest, WhatAnEarlierRunKeptIsServedOnlyOnceItsSourceHasSaidItStillHasThoseBytes) {
    constexpr uint64_t kSize = 256 << 10;
    const LoopbackHttpServer::Generator newer = [](uint64_t offset, char* out, size_t n) {
        patterned(offset + 1, out, n);
    };
    QByteArray newBytes(qsizetype(kSize), '\0');
    newer(0, newBytes.data(), kSize);
    const QByteArray oldBytes = patternedAt(0, kSize);
    const struct {
        const char* name;
        ChangingSource::Version before, after;
        bool changed;
        bool recordKept; // false: the cache as a build that kept no record of the source leaves it
    } cases[] = {
        {"a new ETag", {kSize, "\"a\"", "", patterned}, {kSize, "\"b\"", "", newer}, true, true},
        {"new bytes, no validator", {kSize, "", "", patterned}, {kSize, "", "", newer}, true, true},
        {"the same ETag and bytes",
         {kSize, "\"a\"", "", patterned},
         {kSize, "\"a\"", "", patterned},
         false,
         true},
        {"the same bytes, no validator", {kSize, "", "", patterned}, {kSize, "", "", patterned}, false, true},
        {"blocks kept with no record",
         {kSize, "\"a\"", "", patterned},
         {kSize, "\"b\"", "", newer},
         true,
         false},
    };
    std::vector<std::unique_ptr<ChangingSource>> sources; // routed for as long as the server runs
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/restarted-" + std::to_string(sources.size());
        sources.push_back(std::make_unique<ChangingSource>(http, path, c.before));
        ChangingSource& source = *sources.back();
        prepareEngine();
        startEngine({entryJson(QStringLiteral("Film.bin"), url(path), qint64(kSize))});
        NfsClient first(engine->nfsPort());
        ASSERT_EQ(first.read("/Film.bin"), oldBytes);
        ASSERT_EQ(engine->stop(), 0);
        ASSERT_EQ(cacheBytes(), qint64(kSize)) << "the whole file kept";
        if (!c.recordKept) {
            for (QDirIterator it(engine->dataDir() + QStringLiteral("/probe-cache"),
                                 {QStringLiteral("source")}, QDir::Files, QDirIterator::Subdirectories);
                 it.hasNext();) {
                ASSERT_TRUE(QFile::remove(it.next()));
            }
        }

        source.change(c.after);
        const size_t earlier = http.requestsFor(path).size();
        const uint64_t sent = http.bytesSent(path);
        engine->start();
        ASSERT_TRUE(engine->running());
        NfsClient nfs(engine->nfsPort());
        int error = 0;
        const std::optional<QByteArray> read = nfs.read("/Film.bin", &error);
        if (!c.changed) {
            ASSERT_TRUE(read.has_value()) << error;
            EXPECT_EQ(*read, oldBytes);
            EXPECT_LE(http.bytesSent(path) - sent, 4096u) << "what was kept was fetched again";
        } else if (c.recordKept) {
            EXPECT_FALSE(read.has_value()) << "new bytes after the old ones kept, or the old ones alone";
        } else {
            ASSERT_TRUE(read.has_value()) << error;
            EXPECT_EQ(*read, newBytes) << "blocks with no record were served";
        }
        EXPECT_GT(http.requestsFor(path).size(), earlier) << "the source was not asked";
        const std::optional<QByteArray> again = nfs.read("/Film.bin");
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, c.changed ? newBytes : oldBytes);
        EXPECT_EQ(engine->stop(), 0);
    }
}

TEST_F(EngineTest, ExpiredLinksAreReResolvedByEachRoute) {
    // Every first address has expired; each file has one other way to its bytes.
    for (const char* p : {"/expired-1", "/expired-2", "/expired-3"})
        http.route(p, [](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::Response{410, {}, "gone"};
        });
    http.route("/rest/1.0/unrestrict/link", [&](const LoopbackHttpServer::Request& r) {
        if (r.header("authorization") != "Bearer rd-key" ||
            r.body != "link=https%3A%2F%2Freal-debrid.com%2Fd%2FABC")
            return LoopbackHttpServer::Response{401, {}, R"({"error":"bad_token","error_code":8})"};
        return LoopbackHttpServer::Response{
            200,
            {{"Content-Type", "application/json"}},
            R"({"id":"X","filename":"a.mp4","filesize":1,"link":"https:\/\/real-debrid.com\/d\/ABC","host":"real-debrid.com","download":")" +
                http.url("/film.mp4") + R"(","streamable":1})"};
    });
    http.route("/addon/resolve", [&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{302, {{"Location", http.url("/episode.mkv")}}, ""};
    });
    http.route("/alt/dead", [](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{404, {}, ""};
    });
    http.route("/alt/live", [&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{302, {{"Location", http.url("/film.mp4")}}, ""};
    });
    startEngine(
        {
            entryJson(QStringLiteral("ViaRD.mp4"), url("/expired-1"), media->mp4.size(),
                      with({{QStringLiteral("rd_link"), QStringLiteral("https://real-debrid.com/d/ABC")}})),
            entryJson(QStringLiteral("ViaResolve.mkv"), url("/expired-2"), media->mkv.size(),
                      with({{QStringLiteral("resolve_url"), url("/addon/resolve")}})),
            entryJson(QStringLiteral("ViaAlt.mp4"), url("/expired-3"), media->mp4.size(),
                      with({{QStringLiteral("alt_sources"),
                             QJsonArray{QJsonObject{{QStringLiteral("resolve_url"), url("/alt/dead")}},
                                        QJsonObject{{QStringLiteral("resolve_url"), url("/alt/live")}}}}})),
        },
        {{"DM_RD_KEY", "rd-key"}, {"DMNFS_RD_API_BASE", http.url("/rest/1.0")}});
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.read("/ViaRD.mp4"), media->mp4);
    EXPECT_EQ(nfs.read("/ViaResolve.mkv"), media->mkv);
    EXPECT_EQ(nfs.read("/ViaAlt.mp4"), media->mp4);
    EXPECT_EQ(http.requestsFor("/rest/1.0/unrestrict/link").size(), 1u)
        << "one re-resolution serves every later read";
    EXPECT_EQ(http.requestsFor("/alt/dead").size(), 1u);
    const QString log = engine->log();
    EXPECT_FALSE(log.contains(QStringLiteral("rd-key")));
    EXPECT_FALSE(log.contains(QStringLiteral("/d/ABC")));

    // No route left: a read error, not a hang; a second read soon after does not ask the routes again.
    engine->writeEntries({entryJson(QStringLiteral("Dead.mp4"), url("/expired-1"), media->mp4.size(),
                                    with({{QStringLiteral("resolve_url"), url("/alt/dead")}}))});
    engine->request("POST", "control/reload");
    for (int i = 0; i < 2; ++i) {
        int err = 0;
        EXPECT_FALSE(nfs.read("/Dead.mp4", &err));
        EXPECT_LT(err, 0); // NFS3ERR_IO; libnfs reports a failed READ as -EFAULT
    }
    EXPECT_EQ(http.requestsFor("/alt/dead").size(), 2u) << "one for ViaAlt, one for the first read of Dead";
}

TEST_F(EngineTest, ExpectHoldsLookupUntilTheNameAppearsOrItsTimeEnds) {
    startEngine(
        {entryJson(QStringLiteral("Show/Season 01/E01.mkv"), url("/episode.mkv"), media->mkv.size())});
    const auto announced = std::chrono::steady_clock::now();
    ASSERT_EQ(engine->request("POST", "control/expect?name=Show%2FSeason%2001%2FE02.mkv&name=Late.mkv&ttl=2")
                  .status,
              200);

    int held = 1;
    std::optional<QByteArray> got;
    std::thread reader([&] {
        NfsClient nfs(engine->nfsPort());
        got = nfs.read("/Show/Season 01/E02.mkv", &held);
    });
    // The lookup waits in the engine; the episode then arrives by a reload.
    engine->writeEntries(
        {entryJson(QStringLiteral("Show/Season 01/E01.mkv"), url("/episode.mkv"), media->mkv.size()),
         entryJson(QStringLiteral("Show/Season 01/E02.mkv"), url("/episode.mkv"), media->mkv.size())});
    ASSERT_EQ(engine->request("POST", "control/reload").status, 200);
    reader.join();
    EXPECT_EQ(got, media->mkv);

    // A name that never comes: not found once its time has passed; unexpected names answer at once.
    NfsClient nfs(engine->nfsPort());
    int err = 0;
    EXPECT_FALSE(nfs.read("/Other.mkv", &err));
    EXPECT_EQ(err, -ENOENT);
    EXPECT_FALSE(nfs.read("/Late.mkv", &err));
    EXPECT_EQ(err, -ENOENT);
    // Held to the end of its 2 s, counted from the announcement whatever the steps before took (a timer
    // may fire a little early).
    EXPECT_GE(std::chrono::steady_clock::now() - announced, std::chrono::milliseconds(1800));
}

// One RPC call record with the NULL credentials; `args` follow the header.
QByteArray rpcCall(quint32 xid, quint32 program, quint32 version, quint32 proc, const QByteArray& args,
                   quint32 rpcVersion = 2) {
    XdrWriter w;
    w.u32(xid);
    w.u32(0);
    w.u32(rpcVersion);
    w.u32(program);
    w.u32(version);
    w.u32(proc);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.fixed(args);
    return w.take();
}

QByteArray framed(const QByteArray& record, bool last = true) {
    XdrWriter w;
    w.u32(quint32(record.size()) | (last ? 0x80000000u : 0));
    w.fixed(record);
    return w.take();
}

class RawRpc {
  public:
    explicit RawRpc(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawRpc() { ::close(fd_); }
    bool send(const QByteArray& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
    }
    // The next reply record, or nothing when the connection closed (or 10 s passed).
    std::optional<QByteArray> receive() {
        QByteArray header = readExactly(4);
        if (header.size() != 4) return std::nullopt;
        const quint32 len = XdrReader(header).u32() & 0x7fffffff;
        QByteArray body = readExactly(len);
        if (body.size() != qsizetype(len)) return std::nullopt;
        return body;
    }
    bool closedByPeer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    bool connected() const { return connected_; }
    // What arrives until `marker` has been seen, the peer closes or `bound` passes.
    std::string readUntil(const std::string& marker, std::chrono::milliseconds bound) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (out.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }

  private:
    QByteArray readExactly(qsizetype n) {
        QByteArray out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            char buf[65536];
            const ssize_t r = ::recv(fd_, buf, std::min<qsizetype>(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, r);
        }
        return out;
    }
    int fd_;
    bool connected_ = false;
};

// accept_stat of an accepted reply, or -1.
int acceptStat(const QByteArray& reply, quint32 xid) {
    XdrReader r(reply);
    if (r.u32() != xid || r.u32() != 1 || r.u32() != 0) return -1;
    r.u32();
    r.opaque(400);
    return r.ok() ? int(r.u32()) : -1;
}

// The handle of a name in the export's root, looked up on `rpc`; empty when the lookup failed.
QByteArray lookupInRoot(RawRpc& rpc, const QString& name) {
    XdrWriter lookup;
    lookup.opaque(QByteArray("\0\0\0\0\0\0\0\1", 8));
    lookup.string(name);
    if (!rpc.send(framed(rpcCall(1, 100003, 3, 3, lookup.data())))) return {};
    const auto found = rpc.receive();
    if (!found) return {};
    XdrReader r(*found);
    r.skip(6 * 4);
    if (r.u32() != 0) return {};
    const QByteArray handle = r.opaque(64);
    return r.ok() ? handle : QByteArray();
}

// `count` READ calls of a file, `size` bytes each, one after another from its start (xids from 100).
QByteArray readCalls(const QByteArray& handle, int count, quint32 size) {
    QByteArray calls;
    for (int i = 0; i < count; ++i) {
        XdrWriter args;
        args.opaque(handle);
        args.u64(quint64(i) * size);
        args.u32(size);
        calls += framed(rpcCall(100 + quint32(i), 100003, 3, 6, args.data()));
    }
    return calls;
}

// One READ on `rpc`, and its answer: the NFS status, and the bytes and end of file of a read that passed.
struct ReadReply {
    int status = -1;
    QByteArray bytes;
    bool eof = false;
};
ReadReply readOnce(RawRpc& rpc, const QByteArray& handle, quint64 offset, quint32 count) {
    XdrWriter args;
    args.opaque(handle);
    args.u64(offset);
    args.u32(count);
    if (!rpc.send(framed(rpcCall(9, 100003, 3, 6, args.data())))) return {};
    const auto answer = rpc.receive();
    if (!answer) return {};
    XdrReader r(*answer);
    r.skip(6 * 4); // xid, reply, accepted, verifier, accept_stat
    ReadReply out;
    out.status = int(r.u32());
    if (r.boolean()) r.skip(84); // the file's attributes
    if (out.status == 0) {
        r.u32();
        out.eof = r.boolean();
        out.bytes = r.opaque(1 << 20);
    }
    return r.ok() ? out : ReadReply{};
}

// A source that sends the first 100 KiB of a file and then holds: a read of its first 128 KiB is answered
// with what came, short (a media server's first read wants less than that); a read of those bytes is
// answered at once after, from what is held, however lately a read over them failed. What needs the
// source still fails. Of the bytes held, the source is asked again only for the last few, to compare
// them with a later answer that has no validator.
TEST_F(EngineTest, AReadIsAnsweredWithWhatCameAndHeldBytesAreServedAfterAFailure) {
    constexpr quint64 kSize = 1 << 20;
    constexpr qint64 kCame = 100 << 10;
    Gate gate;
    http.route("/holds", [&, opened = gate.opened](const LoopbackHttpServer::Request& r) {
        const qint64 from = std::stoll(r.header("range").substr(6));
        return rangeAnswer(r, kSize, patterned, opened, size_t(std::max<qint64>(0, kCame - from)));
    });
    startEngine({entryJson(QStringLiteral("Holds.bin"), url("/holds"), qint64(kSize))},
                {{"DMNFS_SOURCE_TIMEOUTS_MS", "1000,5000,1000"}});
    RawRpc rpc(engine->nfsPort());
    const QByteArray handle = lookupInRoot(rpc, QStringLiteral("Holds.bin"));
    ASSERT_FALSE(handle.isEmpty());
    const ReadReply head = readOnce(rpc, handle, 0, 128 << 10);
    EXPECT_EQ(head.status, 0) << "the bytes that came were refused";
    EXPECT_FALSE(head.eof);
    EXPECT_TRUE(head.bytes == patternedAt(0, kCame)) << head.bytes.size();

    const size_t asked = http.requestsFor("/holds").size();
    for (const qint64 at : {qint64(0), kCame - 4096}) {
        const ReadAt held = readAt(engine->nfsPort(), "/Holds.bin", quint64(at), 4096);
        EXPECT_EQ(held.error, 0) << at;
        EXPECT_TRUE(held.bytes == patternedAt(quint64(at), 4096)) << at;
    }
    // The reader that goes on is read ahead of, past what came; that answer, with no validator and none of
    // the bytes held, has the source asked for the last of them to compare. Both are waited for, so that
    // what they ask is looked at whatever the engine's pace.
    EXPECT_TRUE(waitUntil([&] { return http.requestsFor("/holds").size() >= asked + 2; }))
        << "no read ahead, or no check of its answer";
    const auto requests = http.requestsFor("/holds");
    for (size_t i = asked; i < requests.size(); ++i)
        EXPECT_GE(std::stoll(requests[i].header("range").substr(6)), kCame - kCompared)
            << "bytes held were asked again: " << requests[i].header("range");
    EXPECT_LT(readAt(engine->nfsPort(), "/Holds.bin", quint64(kCame), 4096).error, 0)
        << "bytes that never came";
}

TEST_F(EngineTest, MalformedRpcIsAnsweredOrCutOffWithoutHarm) {
    startEngine({entryJson(QStringLiteral("Film.mp4"), url("/film.mp4"), media->mp4.size())});
    {
        RawRpc rpc(engine->nfsPort());
        ASSERT_TRUE(rpc.connected());
        struct Case {
            const char* what;
            QByteArray record;
            int expected; // accept_stat, or -2 for a denied reply
        };
        XdrWriter shortHandle;
        shortHandle.u32(64); // claims 64 bytes of handle, sends none
        XdrWriter readArgs;
        readArgs.opaque(QByteArray(8, '\0'));
        const Case cases[] = {
            {"truncated GETATTR arguments", rpcCall(1, 100003, 3, 1, shortHandle.data()), 4},
            {"READ without offset and count", rpcCall(2, 100003, 3, 6, readArgs.data()), 4},
            {"unknown program", rpcCall(3, 100099, 1, 0, {}), 1},
            {"NFS version 4", rpcCall(4, 100003, 4, 0, {}), 2},
            {"unknown procedure", rpcCall(5, 100003, 3, 99, {}), 3},
            {"RPC version 1", rpcCall(6, 100003, 3, 0, {}, 1), -2},
            {"NULL", rpcCall(7, 100003, 3, 0, {}), 0},
        };
        quint32 xid = 0;
        for (const Case& c : cases) {
            ++xid;
            ASSERT_TRUE(rpc.send(framed(c.record))) << c.what;
            const auto reply = rpc.receive();
            ASSERT_TRUE(reply) << c.what;
            if (c.expected == -2) {
                XdrReader r(*reply);
                EXPECT_EQ(r.u32(), xid);
                EXPECT_EQ(r.u32(), 1u);
                EXPECT_EQ(r.u32(), 1u) << c.what << ": MSG_DENIED";
            } else {
                EXPECT_EQ(acceptStat(*reply, xid), c.expected) << c.what;
            }
        }
        // A reply to nobody (not a call) is ignored; the connection still works.
        XdrWriter notCall;
        notCall.u32(50);
        notCall.u32(1);
        ASSERT_TRUE(rpc.send(framed(notCall.data())));
        ASSERT_TRUE(rpc.send(framed(rpcCall(51, 100003, 3, 0, {}))));
        const auto reply = rpc.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(acceptStat(*reply, 51), 0);
    }
    {
        // A record that claims 2 GiB, and one made of many fragments past the limit: cut off.
        RawRpc huge(engine->nfsPort());
        XdrWriter header;
        header.u32(0xffffffffu);
        ASSERT_TRUE(huge.send(header.data()));
        EXPECT_TRUE(huge.closedByPeer());

        RawRpc fragments(engine->nfsPort());
        const QByteArray piece = framed(QByteArray(512 << 10, 'x'), false);
        bool closed = false;
        for (int i = 0; i < 4 && !closed; ++i)
            closed = !fragments.send(piece);
        EXPECT_TRUE(closed || fragments.closedByPeer());
    }
    // The engine serves on.
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.read("/Film.mp4"), media->mp4);
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);
    // An oversized control body is refused too.
    EXPECT_EQ(engine->request("POST", "control/reload", QByteArray(5 << 20, ' ')).status, 413);
}

TEST_F(EngineTest, LogStartsAfreshAtEachLaunchAndAFloodStaysSmall) {
    startEngine({});
    ASSERT_EQ(engine->stop(), 0);
    engine->start();
    ASSERT_TRUE(engine->running());
    EXPECT_EQ(engine->log().count(QStringLiteral(" starting (pid ")), 1) << engine->log().toStdString();

    // A client that keeps sending records the engine refuses.
    for (int i = 0; i < 20; ++i) {
        RawRpc rpc(engine->nfsPort());
        XdrWriter header;
        header.u32(0xffffffffu);
        ASSERT_TRUE(rpc.send(header.data()));
        EXPECT_TRUE(rpc.closedByPeer());
    }
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);
    EXPECT_LE(engine->log().count(QStringLiteral("nfs: closing a connection")), 3);
}

TEST_F(EngineTest, OddControlRequestsAreAnswered) {
    startEngine({});
    // Lines that end in a bare LF.
    RawRpc lf(engine->controlPort());
    ASSERT_TRUE(
        lf.send(QByteArray::fromStdString("GET /healthz HTTP/1.1\nHost: " + engine->host() + "\n\n")));
    EXPECT_EQ(lf.readUntil("\r\n\r\n", std::chrono::seconds(15)).rfind("HTTP/1.1 200", 0), 0u);

    // A client that waits for leave to send its body.
    RawRpc expect(engine->controlPort());
    const std::string body = R"({"cache_gb":3})";
    ASSERT_TRUE(expect.send(QByteArray::fromStdString(
        "POST /control/budget HTTP/1.1\r\nHost: " + engine->host() + "\r\nAuthorization: Bearer " +
        engine->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n")));
    EXPECT_EQ(expect.readUntil("\r\n\r\n", std::chrono::seconds(15)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(expect.send(QByteArray::fromStdString(body)));
    EXPECT_EQ(expect.readUntil("budget_bytes", std::chrono::seconds(15)).rfind("HTTP/1.1 200", 0), 0u);
}

// A web page in the user's browser reaches 127.0.0.1 too: by a form (an Origin, any body), or by a name
// of its own that it points at 127.0.0.1 (DNS rebinding: its Host). Only the program that holds the
// owner's token, calling by the loopback address, is answered; the health check needs no token.
TEST_F(EngineTest, OnlyTheOwnerOnThisMachineIsAnswered) {
    startEngine({entryJson(QStringLiteral("Film.mp4"), url("/film.mp4"), media->mp4.size())});
    struct Call {
        std::string method, target;
        QByteArray body;
    };
    const std::vector<Call> calls = {
        {"GET", "healthz", {}},
        {"GET", "status", {}},
        {"POST", "control/adopt", R"({"pid":1})"},
        {"POST", "control/reload", {}},
        {"POST", "control/warm-pending", R"({"names":[]})"},
        {"POST", "control/prewarm", R"({"names":["Film.mp4"],"resume":{}})"},
        {"POST", "control/expect?name=Late.mkv&ttl=1", {}},
        {"POST", "control/budget", R"({"cache_gb":0})"},
        {"POST", "control/playback", R"({"active":false})"},
        {"POST", "control/boost", R"({"names":["Film.mp4"]})"},
        {"POST", "control/touch", R"({"names":["Film.mp4"]})"},
    };
    const std::string owner = "Authorization: Bearer " + engine->token() + "\r\n";
    for (const Call& c : calls) {
        SCOPED_TRACE(c.target);
        const bool open = c.target == "healthz";
        const auto status = [&](const std::string& headers) {
            return engine->send(requestText(*engine, c.method, c.target, c.body, headers)).status;
        };
        EXPECT_EQ(status(""), open ? 200 : 403);
        EXPECT_EQ(status("Authorization: Bearer not-the-owner\r\n"), open ? 200 : 403);
        EXPECT_EQ(status("Authorization: Bearer " + engine->token() + "x\r\n"), open ? 200 : 403);
        EXPECT_EQ(status("Origin: http://evil.example\r\n" + owner), 403);
        EXPECT_EQ(status("Origin: null\r\n" + owner), 403);
        // The page's Host in place of the program's, beside it, or missing.
        std::string other = requestText(*engine, c.method, c.target, c.body, owner);
        const std::string host = "Host: " + engine->host() + "\r\n";
        for (const std::string& foreign :
             {std::string("Host: evil.example\r\n"),
              "Host: evil.example:" + std::to_string(engine->controlPort()) + "\r\n",
              std::string("Host: 127.0.0.1\r\n"), std::string("Host: 127.0.0.1:1\r\n"),
              host + "Host: evil.example\r\n", std::string()}) {
            std::string text = other;
            text.replace(text.find(host), host.size(), foreign);
            EXPECT_EQ(engine->send(text).status, 403) << foreign;
        }
        EXPECT_EQ(status(owner), 200);
    }
    // The other name of loopback is the program's too.
    std::string byName = requestText(*engine, "GET", "status", {}, owner);
    byName.replace(byName.find("127.0.0.1"), 9, "LocalHost");
    EXPECT_EQ(engine->send(byName).status, 200);
    // None of the refused budgets (0: empty the cache) was taken.
    EXPECT_EQ(engine->log().count(QStringLiteral("cache budget 0 GB")), 1) << engine->log().toStdString();

    // A page's form sends text, which needs no leave of the browser: a body must be JSON.
    const QByteArray budget = R"({"cache_gb":0})";
    const std::string form = "POST /control/budget HTTP/1.1\r\nHost: " + engine->host() + "\r\n" + owner +
                             "Content-Type: text/plain\r\nContent-Length: " + std::to_string(budget.size()) +
                             "\r\n\r\n" + budget.toStdString();
    EXPECT_EQ(engine->send(form).status, 415);
    // A call is its whole path, not how the path ends.
    for (const char* path : {"x/y/control/budget", "status/../control/budget", "control/budget/",
                             "control//budget", "control%2Fbudget", "/control/budget"})
        EXPECT_EQ(engine->send(requestText(*engine, "POST", path, budget, owner)).status, 404) << path;
    EXPECT_EQ(engine->log().count(QStringLiteral("cache budget 0 GB")), 1);

    // Refused as soon as the header is whole: the body it announces is never waited for.
    RawRpc page(engine->controlPort());
    ASSERT_TRUE(page.send(QByteArray::fromStdString(
        "POST /control/budget HTTP/1.1\r\nHost: " + engine->host() +
        "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n")));
    EXPECT_EQ(page.readUntil("}", std::chrono::seconds(15)).rfind("HTTP/1.1 403", 0), 0u); // not 408

    // The header's bound holds for a header that comes in one piece.
    for (const auto& [pad, expected] : {std::pair{15 << 10, 200}, std::pair{17 << 10, 400}}) {
        const std::string padded = owner + "X-Pad: " + std::string(size_t(pad), 'a') + "\r\n";
        EXPECT_EQ(engine->send(requestText(*engine, "GET", "status", {}, padded)).status, expected) << pad;
    }
}

TEST_F(EngineTest, ControlConnectionsThatStallAreAnsweredAndClosed) {
    // The limits shortened from 5 s and 25 s, so the test waits a fraction of a second.
    startEngine({}, {{"DMNFS_CONTROL_TIMEOUTS_MS", "500,1000"}});
    // A body that never comes in full, a header that never ends, and nothing at all.
    RawRpc partialBody(engine->controlPort());
    ASSERT_TRUE(partialBody.send(QByteArray::fromStdString(
        "POST /control/reload HTTP/1.1\r\nHost: " + engine->host() + "\r\nAuthorization: Bearer " +
        engine->token() + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{")));
    RawRpc partialHeader(engine->controlPort());
    ASSERT_TRUE(partialHeader.send("GET /status HTTP/1.1\r\nHost: 127"));
    RawRpc silent(engine->controlPort());
    for (RawRpc* held : {&partialBody, &partialHeader, &silent}) {
        EXPECT_EQ(held->readUntil("}", std::chrono::seconds(15)).rfind("HTTP/1.1 408", 0), 0u);
        EXPECT_TRUE(held->closedByPeer());
    }
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);
}

// A connection that holds back its header is let go in a short time, while one whose header came whole
// has the whole request's time for its body.
TEST_F(EngineTest, AControlConnectionThatHoldsBackItsHeaderIsClosedSoon) {
    // A header's limit shortened from 2 s; the request's and the linger's so long they never come.
    startEngine({}, {{"DMNFS_CONTROL_TIMEOUTS_MS", "60000,60000,200"}});
    const std::string body = R"({"cache_gb":3})";
    RawRpc partialBody(engine->controlPort());
    ASSERT_TRUE(partialBody.send(QByteArray::fromStdString(
        "POST /control/budget HTTP/1.1\r\nHost: " + engine->host() + "\r\nAuthorization: Bearer " +
        engine->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n{")));
    RawRpc partialHeader(engine->controlPort());
    ASSERT_TRUE(partialHeader.send("GET /status HTTP/1.1\r\nHost: 127"));
    RawRpc silent(engine->controlPort());
    for (RawRpc* held : {&partialHeader, &silent}) {
        EXPECT_EQ(held->readUntil("}", std::chrono::seconds(15)).rfind("HTTP/1.1 408", 0), 0u);
        EXPECT_TRUE(held->closedByPeer());
    }
    ASSERT_TRUE(partialBody.send(QByteArray::fromStdString(body.substr(1))));
    EXPECT_EQ(partialBody.readUntil("budget_bytes", std::chrono::seconds(15)).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(EngineTest, RootAnswersOnAConnectionFullOfStalledReads) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http.route("/stall", [released](const LoopbackHttpServer::Request&) {
        released.wait();
        return LoopbackHttpServer::Response{503, {}, ""};
    });
    constexpr int kReads = 140; // more than the engine lets wait on one connection
    startEngine({entryJson(QStringLiteral("Slow.bin"), url("/stall"), qint64(kReads) * 16384)});
    RawRpc rpc(engine->nfsPort());
    ASSERT_TRUE(rpc.connected());
    const QByteArray root("\0\0\0\0\0\0\0\1", 8);
    const QByteArray handle = lookupInRoot(rpc, QStringLiteral("Slow.bin"));
    ASSERT_FALSE(handle.isEmpty()) << "LOOKUP of Slow.bin";
    ASSERT_TRUE(rpc.send(readCalls(handle, kReads, 16384)));
    ASSERT_TRUE(waitUntil([&] { return !http.requestsFor("/stall").empty(); }));
    XdrWriter getattr;
    getattr.opaque(root);
    ASSERT_TRUE(rpc.send(framed(rpcCall(7, 100003, 3, 1, getattr.data()))));
    const auto answer = rpc.receive(); // the reads all wait: the first answer can only be the GETATTR's
    release.set_value();
    ASSERT_TRUE(answer) << "the root's attributes must not wait behind the reads";
    EXPECT_EQ(acceptStat(*answer, 7), 0);
}

// A client that sends a thousand reads of a megabyte and never reads an answer: the engine answers as
// many as the bound of a connection holds, fetches nothing further for it, and serves on.
TEST_F(EngineTest, AClientThatNeverReadsItsAnswersIsHeldToTheBoundOfAConnection) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr int kReads = 1000;
    http.serveGenerated("/big.bin", kReads * kMiB, patterned);
    startEngine({entryJson(QStringLiteral("Big.bin"), url("/big.bin"), kReads * kMiB)});
    const qint64 before = engine->residentBytes();
    {
        RawRpc rpc(engine->nfsPort());
        ASSERT_TRUE(rpc.connected());
        const QByteArray handle = lookupInRoot(rpc, QStringLiteral("Big.bin"));
        ASSERT_FALSE(handle.isEmpty()) << "LOOKUP of Big.bin";
        ASSERT_TRUE(rpc.send(readCalls(handle, kReads, quint32(kMiB))));
        const qint64 fetched = qint64(settledBytesSent(http, "/big.bin"));
        const qint64 grown = engine->residentBytes() - before;
        // 48 MiB of answers and what was read ahead for them, where a hundred reads and more would have
        // been fetched at once and every one of them held; the engine's memory besides: its cache of
        // recent blocks (64 MiB) and blocks on their way to the disk.
        EXPECT_LE(fetched, 100 * kMiB);
        EXPECT_LE(grown, 250 * kMiB) << "the engine holds its answers";
    }
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    quint64 size = 0;
    EXPECT_EQ(nfs.stat("/Big.bin", &size), 0);
    EXPECT_EQ(size, quint64(kReads * kMiB));
}

// One READDIR page of the export's root: the names with their cookies, and whether it ended the folder.
struct Page {
    std::vector<std::pair<std::string, quint64>> entries;
    bool eof = false;
};
std::optional<Page> readdirPage(RawRpc& rpc, quint32 xid, quint64 cookie, quint32 count) {
    XdrWriter args;
    args.opaque(QByteArray("\0\0\0\0\0\0\0\1", 8)); // the root's handle
    args.u64(cookie);
    args.u64(0); // cookie verifier
    args.u32(count);
    if (!rpc.send(framed(rpcCall(xid, 100003, 3, 16, args.data())))) return std::nullopt;
    const auto reply = rpc.receive();
    if (!reply || acceptStat(*reply, xid) != 0) return std::nullopt;
    XdrReader r(*reply);
    r.skip(6 * 4);                         // xid, reply, accepted, verifier, accept_stat
    if (r.u32() != 0) return std::nullopt; // NFS3_OK
    if (r.boolean()) r.skip(84);           // the folder's attributes
    r.skip(8);                             // cookie verifier
    Page page;
    while (r.ok() && r.boolean()) {
        r.u64(); // fileid
        const QByteArray name = r.opaque(255);
        page.entries.emplace_back(name.toStdString(), r.u64());
    }
    page.eof = r.boolean();
    if (!r.ok()) return std::nullopt;
    return page;
}

TEST_F(EngineTest, ListingThatSpansAReloadSkipsNothingItKept) {
    QJsonArray entries;
    std::set<std::string> names;
    for (char c = 'A'; c <= 'H'; ++c) {
        const QString name = QStringLiteral("%1.mkv").arg(QLatin1Char(c));
        entries.append(entryJson(name, url("/episode.mkv"), media->mkv.size()));
        names.insert(name.toStdString());
    }
    startEngine(entries);
    RawRpc rpc(engine->nfsPort());
    ASSERT_TRUE(rpc.connected());
    // Room for three entries a page (108 bytes of frame, 32 for each five-letter name).
    constexpr quint32 kCount = 108 + 3 * 32 + 8;
    const auto first = readdirPage(rpc, 1, 0, kCount);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->entries.size(), 3u);
    ASSERT_FALSE(first->eof);

    // A reload between two pages drops one name already listed and adds none.
    const std::string dropped = first->entries.front().first;
    QJsonArray kept;
    for (const QJsonValue& e : std::as_const(entries))
        if (e.toObject().value(QStringLiteral("name")).toString().toStdString() != dropped) kept.append(e);
    engine->writeEntries(kept);
    ASSERT_EQ(engine->request("POST", "control/reload").status, 200);

    std::multiset<std::string> seen;
    for (const auto& [name, cookie] : first->entries)
        seen.insert(name);
    quint64 cookie = first->entries.back().second;
    for (quint32 xid = 2; xid < 10; ++xid) {
        const auto page = readdirPage(rpc, xid, cookie, kCount);
        ASSERT_TRUE(page);
        for (const auto& [name, c] : page->entries)
            seen.insert(name);
        if (page->eof) break;
        ASSERT_FALSE(page->entries.empty());
        cookie = page->entries.back().second;
    }
    EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()))
        << "every name is listed once, the dropped one from before the reload";
}

TEST_F(EngineTest, ThirtyTwoConcurrentReadersGetExactBytes) {
    QJsonArray entries;
    for (int i = 0; i < 8; ++i) {
        entries.append(entryJson(QStringLiteral("F%1.mp4").arg(i), url("/film.mp4"), media->mp4.size()));
        entries.append(entryJson(QStringLiteral("E%1.mkv").arg(i), url("/episode.mkv"), media->mkv.size()));
    }
    startEngine(entries);
    std::vector<std::thread> readers;
    std::atomic<int> exact{0};
    for (int i = 0; i < 32; ++i) {
        readers.emplace_back([&, i] {
            NfsClient nfs(engine->nfsPort());
            if (!nfs.mounted()) return;
            const bool film = i % 2 == 0;
            const std::string path =
                (film ? "/F" : "/E") + std::to_string((i / 2) % 8) + (film ? ".mp4" : ".mkv");
            if (nfs.read(path, nullptr, 65536) == (film ? media->mp4 : media->mkv)) ++exact;
        });
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(exact.load(), 32);
    // The root answers at once while reads run.
    NfsClient nfs(engine->nfsPort());
    EXPECT_EQ(nfs.stat("/"), 0);
}

namespace {

// A connection to a local port, its handshake left to the kernel.
class PendingConnection {
  public:
    explicit PendingConnection(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~PendingConnection() { ::close(fd_); }
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;
    // Whether the handshake is done (the listener's backlog had room for it).
    bool established() const {
        pollfd p{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        return ::poll(&p, 1, 0) == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
               error == 0;
    }
    int fd() const { return fd_; }
    // Whether the peer has closed or reset it.
    bool ended() const {
        char c;
        const ssize_t r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

  private:
    int fd_ = -1;
};

using Connections = std::vector<std::unique_ptr<PendingConnection>>;

Connections connectMany(quint16 port, int n) {
    Connections out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::make_unique<PendingConnection>(port));
    return out;
}

int count(const Connections& connections, bool (PendingConnection::*test)() const) {
    return int(
        std::count_if(connections.begin(), connections.end(), [&](const auto& c) { return (*c.*test)(); }));
}

// A process's soft limit of open files.
qint64 openFileLimit(pid_t pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : limits.readAll().split('\n'))
        if (line.startsWith("Max open files"))
            return line.mid(14).simplified().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

TEST_F(EngineTest, AFloodOfConnectionsPastItsBoundIsRefusedAtOnceWhileItServesOn) {
    // The limit a shell often hands down: the engine takes what the system allows it, and bounds its
    // connections by that.
    prepareEngine().setOpenFileLimit(256, 512);
    startEngine({entryJson(QStringLiteral("Film.mp4"), url("/film.mp4"), media->mp4.size())});
    EXPECT_EQ(openFileLimit(engine->pid()), 512);
    static const QRegularExpression bound(QStringLiteral("at most (\\d+) connections"));
    const int most = bound.match(engine->log()).captured(1).toInt();
    ASSERT_GT(most, 0) << engine->log().toStdString();

    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    Connections flood = connectMany(engine->nfsPort(), most + 50);
    // The client holds one connection at least: more than 50 of the flood are reset, and at once.
    EXPECT_TRUE(waitUntil([&] { return count(flood, &PendingConnection::ended) > 50; }))
        << count(flood, &PendingConnection::ended) << " of " << flood.size() << " refused";
    EXPECT_EQ(nfs.read("/Film.mp4"), media->mp4);
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);

    // The flood gone, its connections are free again.
    flood.clear();
    EXPECT_TRUE(waitUntil([&] {
        NfsClient later(engine->nfsPort());
        return later.mounted() && later.stat("/Film.mp4") == 0;
    }));
}

// Another user on this machine can open as many control connections as the engine allows and hold them
// idle, opening another as soon as one is closed: the owner's calls and the health check are answered
// all the same, each in the place of the oldest idle one.
TEST_F(EngineTest, IdleControlConnectionsNeverKeepTheOwnerOut) {
    // No time limit lets an idle connection go within the test.
    startEngine({}, {{"DMNFS_CONTROL_TIMEOUTS_MS", "60000,60000,60000"}});
    // One more than the engine holds: one of them is closed (the new one, or one in its place).
    Connections flood = connectMany(engine->controlPort(), qm::dmnfs::ControlServer::kMaxConnections + 1);
    ASSERT_TRUE(waitUntil([&] { return count(flood, &PendingConnection::ended) >= 1; }));
    std::atomic<bool> done{false};
    std::thread again([&] {
        // Each connection closed is opened again as soon as it is seen closed.
        while (!done) {
            std::vector<pollfd> fds;
            for (const auto& c : flood)
                fds.push_back({c->fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (auto& c : flood)
                if (c->ended()) c = std::make_unique<PendingConnection>(engine->controlPort());
        }
    });
    int answered = 0, healthy = 0;
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) {
        answered += engine->request("GET", "status").status == 200;
        healthy += engine->request("GET", "healthz").status == 200;
    }
    done = true;
    again.join();
    EXPECT_EQ(answered, kCalls);
    EXPECT_EQ(healthy, kCalls);
}

TEST_F(EngineTest, ABurstOfConnectionsWaitsInTheBacklogWhileTheEngineIsBusy) {
    QFile somaxconn(QStringLiteral("/proc/sys/net/core/somaxconn"));
    const int backlog = somaxconn.open(QIODevice::ReadOnly) ? somaxconn.readAll().trimmed().toInt() : 0;
    if (backlog < 100) GTEST_SKIP() << "the system's backlog (" << backlog << ") is too small to tell";
    startEngine({});
    // A stopped engine accepts nothing: every connection of the burst waits in the backlog, or, where
    // the backlog is full, waits out SYN retries of a second and more.
    const int burst = std::min(200, backlog - 10);
    ::kill(engine->pid(), SIGSTOP);
    const Connections connections = connectMany(engine->nfsPort(), burst);
    const bool queued =
        waitUntil([&] { return count(connections, &PendingConnection::established) == burst; },
                  std::chrono::seconds(5));
    ::kill(engine->pid(), SIGCONT);
    EXPECT_TRUE(queued) << count(connections, &PendingConnection::established) << " of " << burst
                        << " connected";
    EXPECT_EQ(engine->request("GET", "healthz").status, 200);
}

TEST_F(EngineTest, RealDebridCallsKeepTheKeyAtTheirHostAndAreBounded) {
    http.route("/expired", [](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{410, {}, "gone"};
    });
    const std::string unrestricted = R"({"download":")" + http.url("/film.mp4") + R"("})";
    // Another host: the same server by another name.
    LoopbackHttpServer elsewhere;
    elsewhere.route("/unrestrict/link", [&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{200, {{"Content-Type", "application/json"}}, unrestricted};
    });
    const std::string moved = "http://localhost:" + std::to_string(elsewhere.port()) + "/unrestrict/link";
    auto redirect = [&](int status) {
        return [&, status](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::Response{status, {{"Location", moved}}, ""};
        };
    };
    http.route("/302/unrestrict/link", redirect(302));
    http.route("/307/unrestrict/link", redirect(307));
    // An answer with a usable address, but far past any unrestrict answer's size; and one that never ends.
    http.route("/huge/unrestrict/link", [&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{
            200, {}, R"({"padding":")" + std::string(2 << 20, 'x') + R"(",)" + unrestricted.substr(1)};
    });
    http.route("/drip/unrestrict/link", [&](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Response r{200, {}, unrestricted};
        r.trickle = std::chrono::milliseconds(50);
        return r;
    });
    const struct {
        const char* api;
        bool redirected; // and so read
    } cases[] = {{"/302", true}, {"/307", true}, {"/huge", false}, {"/drip", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        elsewhere.clearRequests();
        prepareEngine({{"DM_RD_KEY", "rd-key"},
                       {"DMNFS_RD_API_BASE", http.url(c.api)},
                       {"DMNFS_SOURCE_TIMEOUTS_MS", "5000,15000,1000"}});
        startEngine(
            {entryJson(QStringLiteral("Film.mp4"), url("/expired"), media->mp4.size(),
                       with({{QStringLiteral("rd_link"), QStringLiteral("https://real-debrid.com/d/A")}}))});
        NfsClient nfs(engine->nfsPort());
        ASSERT_TRUE(nfs.mounted()) << nfs.error();
        const auto got = nfs.read("/Film.mp4");
        EXPECT_EQ(got.has_value(), c.redirected);
        if (c.redirected) {
            EXPECT_EQ(got, media->mp4);
        }
        EXPECT_EQ(elsewhere.requests().size(), c.redirected ? 1u : 0u);
        for (const auto& r : elsewhere.requests())
            EXPECT_EQ(r.header("authorization"), "") << "the key went to another host";
        EXPECT_EQ(engine->stop(), 0);
    }
}

// A Real-Debrid answer that never ends, in chunks (no length to refuse it by), is cut as soon as it
// passes the call's cap: the engine's memory grows by that and the HTTP layer's small buffer, never by
// what the service goes on sending.
TEST_F(EngineTest, AChunkedFloodFromRealDebridLeavesTheEngineSmall) {
    constexpr qint64 kMiB = 1 << 20;
    http.route("/expired", [](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{410, {}, "gone"};
    });
    http.route("/flood/unrestrict/link", [](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Response r{200, {{"Content-Type", "application/json"}}, ""};
        r.chunked = 400 * kMiB;
        return r;
    });
    startEngine(
        {entryJson(QStringLiteral("Film.mp4"), url("/expired"), media->mp4.size(),
                   with({{QStringLiteral("rd_link"), QStringLiteral("https://real-debrid.com/d/A")}}))},
        {{"DM_RD_KEY", "rd-key"}, {"DMNFS_RD_API_BASE", http.url("/flood")}});
    resetPeak();
    const qint64 before = engine->residentBytes();

    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_FALSE(nfs.read("/Film.mp4").has_value());
    ASSERT_EQ(http.requestsFor("/flood/unrestrict/link").size(), 1u);
    EXPECT_LE(engine->residentBytes(true) - before, 64 * kMiB)
        << settledBytesSent(http, "/flood/unrestrict/link") / kMiB << " MiB of the flood sent";
    EXPECT_TRUE(engine->log().contains(QStringLiteral("Real-Debrid unrestrict failed")));
}

// One chunk as long as the peer likes is read no faster than the engine takes it, wherever the engine meets
// it: as Real-Debrid's answer, a resolve address's, or a source's answer to a Range request. The engine's
// memory grows by little more than what it keeps of each.
TEST_F(EngineTest, OneHugeChunkLeavesTheEngineSmallWhereverItComes) {
    constexpr qint64 kMiB = 1 << 20;
    const auto flood = [](int status, std::vector<std::pair<std::string, std::string>> headers) {
        return [status, headers](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Response r{status, headers, ""};
            r.chunked = 400 * kMiB;
            r.oneChunk = true;
            return r;
        };
    };
    const std::string size = std::to_string(media->mp4.size());
    http.route("/expired", [](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Response{410, {}, "gone"};
    });
    http.route("/flood/unrestrict/link", flood(200, {{"Content-Type", "application/json"}}));
    http.route("/resolve", flood(200, {}));
    http.route("/source", flood(206, {{"Content-Range",
                                       "bytes 0-" + std::to_string(media->mp4.size() - 1) + "/" + size}}));
    struct Form {
        const char* name;
        QJsonObject entry;
        const char* path;
    };
    const QList<Form> forms{
        {"Real-Debrid",
         entryJson(QStringLiteral("Film.mp4"), url("/expired"), media->mp4.size(),
                   with({{QStringLiteral("rd_link"), QStringLiteral("https://real-debrid.com/d/A")}})),
         "/flood/unrestrict/link"},
        {"resolve address",
         entryJson(QStringLiteral("Film.mp4"), url("/expired"), media->mp4.size(),
                   with({{QStringLiteral("resolve_url"), url("/resolve")}})),
         "/resolve"},
        {"source", entryJson(QStringLiteral("Film.mp4"), url("/source"), media->mp4.size()), "/source"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        startEngine({form.entry}, {{"DM_RD_KEY", "rd-key"}, {"DMNFS_RD_API_BASE", http.url("/flood")}});
        resetPeak();
        const qint64 before = engine->residentBytes();
        {
            NfsClient nfs(engine->nfsPort());
            ASSERT_TRUE(nfs.mounted()) << nfs.error();
            nfs.read("/Film.mp4"); // a source's head comes; the rest of the flood is never taken
        }
        EXPECT_GE(http.requestsFor(form.path).size(), 1u);
        const qint64 growth = engine->residentBytes(true) - before;
        std::cout << form.name << ": the engine's peak grew by " << growth / kMiB << " MiB\n";
        EXPECT_LE(growth, 64 * kMiB) << settledBytesSent(http, form.path) / kMiB << " MiB of the flood sent";
        EXPECT_EQ(engine->stop(), 0);
    }
}

TEST_F(EngineTest, SidecarsAreReadFreshAndOnlyFromTheDataFolder) {
    prepareEngine();
    const QByteArray first(16, 'a');
    const QString srt = writeDataFile(QStringLiteral("subs/Film.en.srt"), first);
    QTemporaryDir elsewhere;
    const QString secret = elsewhere.path() + QStringLiteral("/secret");
    {
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("private bytes of the user");
    }
    ASSERT_TRUE(QFile::link(secret, engine->dataDir() + QStringLiteral("/subs/link.srt")));
    ASSERT_TRUE(QFile::link(elsewhere.path(), engine->dataDir() + QStringLiteral("/linked")));
    auto sidecar = [&](const QString& name, const QString& local) {
        return entryJson(name, QString(), 0,
                         with({{QStringLiteral("local"), local}, {QStringLiteral("size_verified"), false}}));
    };
    startEngine({
        sidecar(QStringLiteral("Film.en.srt"), srt),
        sidecar(QStringLiteral("Outside.srt"), secret),
        sidecar(QStringLiteral("Link.srt"), engine->dataDir() + QStringLiteral("/subs/link.srt")),
        sidecar(QStringLiteral("LinkedFolder.srt"), engine->dataDir() + QStringLiteral("/linked/secret")),
        sidecar(QStringLiteral("Climbs.srt"), engine->dataDir() + QStringLiteral("/subs/../../") +
                                                  QFileInfo(elsewhere.path()).fileName() +
                                                  QStringLiteral("/secret")),
        sidecar(QStringLiteral("Folder.srt"), engine->dataDir() + QStringLiteral("/subs")),
    });
    NfsClient nfs(engine->nfsPort());
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.read("/Film.en.srt"), first);

    // Rewritten in place, larger: the new size at once, every byte of it, also through a handle opened
    // before; then smaller: nothing past the new end.
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs.context(), "/Film.en.srt", O_RDONLY, &fh), 0);
    const QByteArray second(72, 'b');
    writeDataFile(QStringLiteral("subs/Film.en.srt"), second);
    quint64 size = 0;
    ASSERT_EQ(nfs.stat("/Film.en.srt", &size), 0);
    EXPECT_EQ(size, 72u);
    char buf[4096];
    ASSERT_EQ(nfs_pread(nfs.context(), fh, 0, sizeof buf, buf), 72);
    EXPECT_EQ(QByteArray(buf, 72), second);
    writeDataFile(QStringLiteral("subs/Film.en.srt"), QByteArray(10, 'c'));
    EXPECT_EQ(nfs_pread(nfs.context(), fh, 0, sizeof buf, buf), 10);
    nfs_close(nfs.context(), fh);

    // Anything but a regular file reached inside the data folder without a link serves nothing.
    for (const char* name :
         {"/Outside.srt", "/Link.srt", "/LinkedFolder.srt", "/Climbs.srt", "/Folder.srt"}) {
        const auto got = nfs.read(name);
        EXPECT_TRUE(!got || got->isEmpty()) << name;
        ASSERT_EQ(nfs.stat(name, &size), 0) << name;
        EXPECT_EQ(size, 0u) << name;
    }
    EXPECT_TRUE(engine->log().contains(QStringLiteral("Outside.srt not served")));
}

} // namespace
