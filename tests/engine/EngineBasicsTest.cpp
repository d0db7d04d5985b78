/*
 * Exercises the basic parts under the engine supervisor: the bounded log, the network watcher, pid
 * parsing, state names, per-kind addresses and the entries file. The early tests build their
 * objects by hand, while the instance and entries tests take config, store, data and supervisor
 * from the shared fixture. In the entries test, titles go into the store, buildEntries splits them
 * into films and series, and encodeEngineConfig turns each list into the exact bytes expected. The
 * last test creates its own clock and fake server, because it has to destroy the supervisor first
 * and the clock straight after it.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "SupervisorFixture.h"
#include "engine/EngineEntry.h"
#include "engine/EngineLog.h"
#include "engine/NetworkReach.h"
#include "engine/PidText.h"
#include "support/FakeHttpServer.h"

using namespace qm;
using qm::test::SupervisorFixture;

namespace {

TEST(EngineLog, KeepsTheNewest800RedactedLinesAndHandsEachToTheLogFile) {
    QTemporaryDir dir;
    // Declared before the log, which holds a pointer to it, so that it is destroyed after the log.
    LogFile file(dir.path());
    EngineLog log(&file);
    QSignalSpy changes(&log, &EngineLog::linesChanged);

    // One append may carry several lines. It is split at line breaks and the blank piece is
    // dropped, so this text gives three lines but only one linesChanged.
    log.append(QStringLiteral("one\ntwo\n\nthree"));
    // Nothing but line breaks adds no line and emits no signal, which is why the count below is
    // still 1.
    log.append(QStringLiteral("\n\n"));
    EXPECT_EQ(log.lines(),
              (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    EXPECT_EQ(changes.count(), 1);

    log.append(
        QStringLiteral("[intent] prewarm via https://torrentio.example/realdebrid=ABCDEF123456/stream"));
    // Only the value after realdebrid= is replaced; the host and the path after it stay readable.
    EXPECT_EQ(log.lines().last(),
              QStringLiteral("[intent] prewarm via https://torrentio.example/realdebrid=REDACTED/stream"));

    for (int i = 0; i < EngineLog::kMaxLines; ++i)
        log.append(QStringLiteral("line %1").arg(i));
    log.append(QStringLiteral("newest"));
    ASSERT_EQ(log.lines().size(), EngineLog::kMaxLines);
    EXPECT_EQ(log.lines().first(), QStringLiteral("line 1"));
    EXPECT_EQ(log.lines().last(), QStringLiteral("newest"));

    // The file has to be complete before it is read back, or the checks below could miss lines
    // still waiting to be written.
    file.waitUntilWritten();
    QFile written(file.fileURL());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    // Redaction comes before the hand-over to the file, so the key reaches neither the memory list
    // nor the disk.
    EXPECT_TRUE(text.contains("realdebrid=REDACTED/stream"));
    EXPECT_FALSE(text.contains("ABCDEF123456"));
    EXPECT_TRUE(text.contains("line 0"));
}

TEST(NetworkReach, CallsBackOnceWhenTheNetworkReturns) {
    NetworkReach reach(false);
    int first = 0, second = 0, heard = 0;
    reach.watch(); // watching alone installs no callback
    QObject::connect(&reach, &NetworkReach::restored, [&] { ++heard; });
    reach.start([&] { ++first; });
    // The first true is no return, as nothing was lost before it, and the repeat is no change.
    // Only the final false arms the watcher, so neither callback nor signal results from these
    // three.
    for (const bool usable : {true, true, false})
        reach.pathUpdated(usable);
    EXPECT_FALSE(reach.online());
    // A second start only swaps the callback.
    reach.start([&] { ++second; });
    EXPECT_TRUE(reach.isStarted());
    reach.pathUpdated(true);
    // A repeated true must not queue a second call; the counts of 1 below would become 2.
    reach.pathUpdated(true);
    EXPECT_EQ(second, 0); // on the main thread, in a task of its own
    QCoreApplication::processEvents();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(heard, 1); // and anyone listening hears of it
    EXPECT_TRUE(reach.online());
}

TEST(PidText, OnlyASignAndDigitsWithin32Bits) {
    // The cases sit on the edges: 2147483647 is the largest signed 32-bit value and one more is
    // refused. Empty text, a lone sign, a leading space and trailing letters give no pid, and
    // neither does the 17-character text, although its value is just 12.
    const QList<std::pair<QString, std::optional<pid_t>>> cases{
        {QStringLiteral("4242"), 4242},
        {QStringLiteral("+7"), 7},
        {QStringLiteral("-3"), -3},
        {QStringLiteral("2147483647"), 2147483647},
        {QStringLiteral("2147483648"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("12a"), std::nullopt},
        {QStringLiteral(" 12"), std::nullopt},
        {QStringLiteral("+"), std::nullopt},
        {QStringLiteral("00000000000000012"), std::nullopt},
    };
    for (const auto& [text, pid] : cases)
        EXPECT_EQ(parsePid(text), pid) << text.toStdString();
}

// A name cut inside an emoji reaches the entries file as U+FFFD: its escape would make the file unreadable
// for a strict reader.
TEST(EngineEntries, HalfAnEmojiIsWrittenAsAReplacementCharacter) {
    EngineEntry cut;
    cut.name = QStringLiteral("Cut ") + QChar(0xD83C) + QStringLiteral(".mkv");
    EXPECT_TRUE(encodeEngineConfig({cut}).startsWith(R"({"entries":[{"name":"Cut \ufffd.mkv",)"));
}

TEST(EngineState, RawValuesRoundTrip) {
    // Each listed state must survive the trip to text and back; a new state has to be added to
    // this list by hand.
    for (const auto state : {EngineState::stopped, EngineState::starting, EngineState::running,
                             EngineState::stopping, EngineState::failed})
        EXPECT_EQ(engineStateFromRaw(rawValue(state)), state);
    EXPECT_EQ(rawValue(EngineState::stopping), QStringLiteral("stopping"));
    // Matching is case-sensitive, so a capitalised name gives no state.
    EXPECT_FALSE(engineStateFromRaw(QStringLiteral("Running")));
}

using EngineInstanceTest = SupervisorFixture;

TEST_F(EngineInstanceTest, AddressesAndFilesPerKind) {
    // The TV control port is the movie one plus 2, and each NFS port is its control port minus 1:
    // 12050 gives 12049, 12052 and 12051.
    config->setControlURLString(AppConfig::kDefaultControlURL);
    const EngineInstance movie(EngineInstance::Kind::movie, *config, data);
    const EngineInstance tv(EngineInstance::Kind::tv, *config, data);
    EXPECT_EQ(movie.label, QStringLiteral("[supervisor]"));
    EXPECT_EQ(movie.controlURL, QUrl(QStringLiteral("http://127.0.0.1:12050")));
    EXPECT_EQ(movie.controlHostPort, QStringLiteral("127.0.0.1:12050"));
    EXPECT_EQ(movie.nfsAddr, QStringLiteral("127.0.0.1:12049"));
    EXPECT_EQ(movie.mountpoint, data + QStringLiteral("/Library"));
    EXPECT_EQ(movie.configURL, data + QStringLiteral("/entries.json"));
    EXPECT_EQ(movie.pidFileURL, data + QStringLiteral("/dmnfs.pid"));
    EXPECT_EQ(movie.engineLogPath(), data + QStringLiteral("/engine.log"));
    EXPECT_EQ(tv.label, QStringLiteral("[tv-supervisor]"));
    EXPECT_EQ(tv.controlURL, QUrl(QStringLiteral("http://127.0.0.1:12052")));
    EXPECT_EQ(tv.controlHostPort, QStringLiteral("127.0.0.1:12052"));
    EXPECT_EQ(tv.nfsAddr, QStringLiteral("127.0.0.1:12051"));
    EXPECT_EQ(tv.nfsPort(), 12051);
    EXPECT_EQ(tv.mountpoint, data + QStringLiteral("/Library TV"));
    EXPECT_EQ(tv.configURL, data + QStringLiteral("/tv/entries.json"));
    EXPECT_EQ(tv.pidFileURL, data + QStringLiteral("/tv/dmnfs.pid"));
    EXPECT_EQ(tv.engineLogPath(), data + QStringLiteral("/tv/engine.log"));
    EXPECT_FALSE(QFileInfo::exists(data)); // nothing is made on disk

    // The control address moves all four ports: each NFS port is the one below its control port, so a
    // second user on the machine gives their copy ports of its own with that one setting.
    config->setControlURLString(QStringLiteral("http://127.0.0.1:13050"));
    EXPECT_EQ(EngineInstance(EngineInstance::Kind::movie, *config, data).nfsAddr,
              QStringLiteral("127.0.0.1:13049"));
    EXPECT_EQ(EngineInstance(EngineInstance::Kind::tv, *config, data).nfsAddr,
              QStringLiteral("127.0.0.1:13051"));

    // An unusable address leaves the movie instance without a control URL, while its NFS port and
    // the TV address fall back to the defaults.
    config->setControlURLString(QStringLiteral("not a url at all::"));
    const EngineInstance broken(EngineInstance::Kind::movie, *config, data);
    EXPECT_FALSE(broken.controlURL);
    EXPECT_EQ(broken.nfsAddr, QStringLiteral("127.0.0.1:12049"));
    EXPECT_EQ(EngineInstance(EngineInstance::Kind::tv, *config, data).controlURL,
              QUrl(QStringLiteral("http://127.0.0.1:12052")));
}

using EngineEntriesTest = SupervisorFixture;

// The entry lists from a small library, and the entries file they make.
TEST_F(EngineEntriesTest, ListsAndTheEntriesFileFollowTheLibrary) {
    config->setCompanionVersions(true);
    LibraryTitle film;
    film.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
    film.url = QStringLiteral("https://cdn.example/heat");
    // A size equal to the estimate is written with size_verified false, even though the flag is
    // set on the next line; the episode's 42 keeps its true.
    film.size = AltStreamVersion::kEstimatedSize;
    film.sizeVerified = true;
    // The extra 900 ms are cut off, not rounded up: mtime is 1700000000. An entry whose title has
    // no resolve time gets mtime 1.
    film.resolvedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'900, Qt::UTC);
    film.subtitlePath = QStringLiteral("/data/subs/heat.srt");
    // Set but empty, which writes alt_sources as []. The companion and subtitle entries have no
    // such key at all.
    film.mirrorURLs = QStringList{};
    film.altVersion =
        AltStreamVersion{QStringLiteral("Heat (1995) {imdb-tt0113277} - 1080p.mkv"),
                         QStringLiteral("https://addon.example/r/1"), 4'000'000'000, true, std::nullopt};
    LibraryTitle episode;
    episode.name = QStringLiteral("Show (2020) {imdb-tt1234567}/Season 01/Show - S01E01.mkv");
    episode.url = QStringLiteral("https://cdn.example/e1");
    episode.size = 42;
    episode.sizeVerified = true;
    episode.rdLink = QStringLiteral("https://real-debrid.com/d/X");
    episode.seriesImdbId = QStringLiteral("tt1234567");
    episode.season = 1;
    episode.episode = 1;
    episode.mirrorURLs =
        QStringList{QStringLiteral("https://a.example/1"), QStringLiteral("https://b.example/\"2")};
    episode.altVersion = film.altVersion; // an episode never gets a companion
    // With no stream URL, this title adds nothing to either list, not even an entry for its
    // subtitle.
    LibraryTitle pending;
    pending.name = QStringLiteral("Pending (2024) {imdb-tt7654321}.mkv");
    pending.subtitlePath = QStringLiteral("/data/subs/pending.srt");
    for (const LibraryTitle& t : {film, episode, pending})
        store->upsert(t);

    const auto [films, series] = supervisor->buildEntries();
    // The film makes three entries in a fixed order: the video, its lazy companion with the
    // address in resolve_url, and the subtitle, served from a local path with size 0. The
    // comparison is byte for byte, so key order matters too.
    EXPECT_EQ(
        encodeEngineConfig(films),
        QByteArray(
            R"({"entries":[)"
            R"({"name":"Heat (1995) {imdb-tt0113277}.mkv","url":"https://cdn.example/heat","size":1610612736,"mtime":1700000000,"rd_link":"","resolve_url":"","local":"","hidden":false,"size_verified":false,"lazy":false,"alt_sources":[]},)"
            R"({"name":"Heat (1995) {imdb-tt0113277} - 1080p.mkv","url":"","size":4000000000,"mtime":1,"rd_link":"","resolve_url":"https://addon.example/r/1","local":"","hidden":false,"size_verified":true,"lazy":true},)"
            R"({"name":"Heat (1995) {imdb-tt0113277}.en.srt","url":"","size":0,"mtime":1700000000,"rd_link":"","resolve_url":"","local":"/data/subs/heat.srt","hidden":false,"size_verified":false,"lazy":false}]})"));
    EXPECT_EQ(
        encodeEngineConfig(series),
        QByteArray(
            R"({"entries":[)"
            R"({"name":"Show (2020) {imdb-tt1234567}/Season 01/Show - S01E01.mkv","url":"https://cdn.example/e1","size":42,"mtime":1,"rd_link":"https://real-debrid.com/d/X","resolve_url":"","local":"","hidden":false,"size_verified":true,"lazy":false,"alt_sources":[{"resolve_url":"https://a.example/1"},{"resolve_url":"https://b.example/\"2"}]}]})"));

    // Fingerprints: sorted by name, lazy left out, hidden entries out of the visible one.
    QList<EngineEntry> list = films;
    std::reverse(list.begin(), list.end());
    EXPECT_EQ(configFingerprint(list), configFingerprint(films));
    // After the reversal, list[0] is the subtitle entry. Changing only its lazy flag must not look
    // like a new configuration.
    list[0].lazy = !list[0].lazy;
    EXPECT_EQ(configFingerprint(list), configFingerprint(films));
    // Hiding an entry does change the full fingerprint, and drops the entry from the visible one.
    list[0].hidden = true;
    EXPECT_NE(configFingerprint(list), configFingerprint(films));
    EXPECT_FALSE(visibleConfigFingerprint(list).contains(list[0].name));
    // The mirrors are the last field of the line. Fields are parted by 0x1F and the mirrors by
    // 0x1E, and the quote in the second URL stays as it is, without the backslash it gets in JSON.
    EXPECT_EQ(series[0].fingerprintLine().split(QChar(0x1F)).last(),
              QStringLiteral("https://a.example/1") + QChar(0x1E) + QStringLiteral("https://b.example/\"2"));
}

} // namespace

// Whoever starts a request owns it: a supervisor that goes ends its control requests (a budget, a reload)
// and every wait on its clock at once, so a clock that goes right after it is never read again.
TEST(EngineSupervisorLifetime, ItsRequestsAndWaitsEndWithIt) {
    QTemporaryDir dir;
    test::FakeHttpServer engine; // the engine's control API takes every request and never answers
    engine.onPrefix("POST", QStringLiteral("/")).reply(test::FakeHttpServer::Reply::stall());
    // The store has a clock of its own, so the supervisor's clock can be destroyed while the store
    // lives on.
    VirtualClock storeClock;
    auto defaults = std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    SecretStore secrets(nullptr, dir.filePath(QStringLiteral("secrets.json")));
    AppConfig config(defaults, secrets);
    config.setControlURLString(engine.url(QStringLiteral("/")).toString());
    LibraryStore store(dir.filePath(QStringLiteral("library.json")), storeClock);
    LogFile logFile(dir.filePath(QStringLiteral("logs")));
    const QString data = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(data);

    auto clock = std::make_unique<VirtualClock>();
    EngineSupervisor::Setup setup;
    // The supervisor gets a bare pointer and the test keeps ownership, so the clock must outlive
    // the supervisor.
    setup.clock = clock.get();
    setup.dataFolder = data;
    setup.defaults = defaults;
    setup.logFile = &logFile;
    auto supervisor = std::make_unique<EngineSupervisor>(config, store, setup);
    supervisor->setState(EngineState::running, *supervisor->movie());
    supervisor->sendCacheBudget();
    auto reload = test::startTask(supervisor->writeConfig(supervisor->movie(), {}));
    // Both requests, the budget and the reload, must have reached the server before the supervisor
    // goes; otherwise the test would not cover requests in flight.
    ASSERT_TRUE(test::spinUntil([&] { return engine.requestCount() == 2; }));
    EXPECT_GT(clock->sleeperCount(), 0); // the requests' time-outs

    supervisor.reset();
    // Checked while the clock still exists: destroying the supervisor must itself have ended the
    // waits, without the event loop running in between.
    EXPECT_EQ(clock->sleeperCount(), 0);
    EXPECT_TRUE(reload.done());
    clock.reset();
    // Work still queued in the event loop runs now, with the clock gone. Several rounds are made
    // because one event can post another.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}
