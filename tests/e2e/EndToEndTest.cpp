// The program as a user's machine runs it, against fakes of every outside service: signing in,
// subscribing lists, and the titles reaching Plex through the mounted library folder. The steps run in
// order on one world; a step that stops part-way fails the later ones unrun. Each wait is for the event
// itself (a log line, a request a fake saw), bounded only by the real time of the whole run. Only a machine
// without what the world needs (FUSE, ffmpeg, the test data) skips them, and only where the run does not
// count (CI unset): ctest shows that as skipped, never as passed.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "E2EWorld.h"
#include "session/AuthCoordinator.h"
#include "session/QuillmoorViewModel.h"
#include "catalog/CatalogStore.h"
#include "core/ActivityLog.h"
#include "core/LibraryStore.h"
#include "core/AppConfig.h"
#include "engine/EngineProcess.h"
#include "platform/Mount.h"
#include "release/QualityLevel.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class EndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (const auto missing = E2EWorld::missingPrerequisite()) {
            if (E2EWorld::underCI())
                failedStep_ = "a prerequisite is missing (CI is set): " + missing->toStdString();
            else
                skipReason_ = missing;
            return;
        }
        try {
            world_ = new E2EWorld();
        } catch (const std::exception& e) {
            failedStep_ = std::string("the world could not be made: ") + e.what();
        }
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (skipReason_) GTEST_SKIP() << skipReason_->toStdString();
        // Never a skip: ctest would show the whole run as skipped, the failure with it.
        if (failedStep_) FAIL() << "not run: " << *failedStep_;
    }
    // A step that stopped part-way (a fatal check, an exception) leaves the world where the later steps
    // cannot start from: they fail unrun. One that ran to its end with a failed check leaves it as they
    // expect, so they run and say what they find themselves.
    void TearDown() override {
        if (HasFatalFailure() && !failedStep_)
            failedStep_ = std::string("an earlier step failed: ") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    E2EWorld& world() { return *world_; }
    app::AppServices& program() { return world_->program(); }
    AppConfig& config() { return program().config(); }
    CatalogStore& catalog() { return program().catalogStore(); }

    // What the collections wall does when the user subscribes a catalog and publishes it to Plex.
    QUuid subscribeCatalog(const QString& type, const QString& catalogId) {
        CatalogCollection collection;
        collection.id = QUuid::createUuid();
        collection.source =
            CollectionSource::stremioCatalog(QStringLiteral("http://cinemeta.example"), type, catalogId);
        collection.name = catalog().uniqueCollectionName(collectionSourceTitle(collection.source));
        catalog().upsertCollection(collection);
        catalog().materialise(collection.id, 0, true);
        EXPECT_TRUE(world().run(catalog().syncCatalog(collection.id)));
        return collection.id;
    }
    QStringList membersOf(const QString& name) {
        for (const CatalogCollection& c : catalog().collections())
            if (c.name == name) return c.itemImdbIds;
        return {};
    }
    // Everything in a folder, each file and folder by its path below it, sorted.
    static QStringList listing(const QString& folder) {
        QStringList paths;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << QDir(folder).relativeFilePath(it.next());
        paths.sort();
        return paths;
    }
    // What a folder holding exactly these titles lists: each file and the folders above it.
    static QStringList listingOf(const QList<Title>& titles) {
        QStringList paths;
        for (const Title& t : titles) {
            const QStringList parts = t.libraryName.split(u'/');
            for (qsizetype n = 1; n <= parts.size(); ++n)
                if (const QString path = parts.first(n).join(u'/'); !paths.contains(path)) paths << path;
        }
        paths.sort();
        return paths;
    }
    static QString folderOf(const Title& t) {
        return t.season ? world_->seriesFolder() : world_->filmsFolder();
    }
    // A FUSE mount that other users may read, where FUSE lets this user ask for one: the media server
    // runs as a user of its own.
    static void expectOthersMayRead(const QString& folder) {
        if (!Mount::mountedType(folder).startsWith(QLatin1String("fuse")) || !Mount::fuseAllowsOtherUsers())
            return;
        EXPECT_TRUE(Mount::mountOptions(folder).contains(QStringLiteral("allow_other")))
            << folder.toStdString() << ": " << Mount::mountOptions(folder).join(u',').toStdString();
    }
    static QStringList idsOf(const QList<Title>& titles) {
        QStringList ids;
        for (const Title& t : titles)
            if (!ids.contains(t.imdbId)) ids << t.imdbId;
        return ids;
    }

  private:
    static inline E2EWorld* world_ = nullptr;
    static inline std::optional<QString> skipReason_;
    static inline std::optional<std::string> failedStep_;
};

// A first start on an empty data folder: nothing is configured, so no engine starts and the server
// cannot be reached; the two system collections are there.
TEST_F(EndToEnd, AFirstStartWaitsForTheUserToConnect) {
    world().startProgram();
    EXPECT_TRUE(program().launched());
    EXPECT_EQ(program().engine().state(), EngineState::stopped);
    EXPECT_FALSE(program().viewModel().reachable());
    QStringList names;
    for (const CatalogCollection& c : catalog().collections())
        names << c.name;
    EXPECT_EQ(names, QStringList({QStringLiteral("Plex Watchlist"), QStringLiteral("All titles")}));
    EXPECT_FALSE(Mount::isMountPoint(world().filmsFolder()));
}

// The connect sheet: the Plex PIN is approved in the browser, the server is found on the account, the
// Real-Debrid key is checked, and connecting makes the program's section on the server and starts the
// engine with its library folder mounted.
TEST_F(EndToEnd, SignsInChecksTheKeyAndConnects) {
    QStringList statuses;
    QList<QUrl> opened;
    const auto browser = [&](const QUrl& url) {
        opened << url;
        for (const FakePlexAccount::Pin& pin : world().account.pins())
            world().account.approve(pin.id); // the user signs in and allows the program
    };
    const AuthCoordinator::PlexSignInResult signIn = world().run(AuthCoordinator::signInWithPlex(
        config().clientIdentifier(), [&](const QString& s) { statuses << s; }, browser));
    EXPECT_EQ(
        statuses,
        QStringList({QStringLiteral("Requesting Plex PIN…"), QStringLiteral("Waiting for browser sign-in…"),
                     QStringLiteral("Discovering Plex server…"), QStringLiteral("Fetching account info…")}));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(signIn.token, world().account.token);
    EXPECT_EQ(signIn.pmsURL,
              world().notifications.serverURL().toString()); // the dead local address is passed over
    EXPECT_EQ(signIn.serverName, E2EWorld::kServerName);
    EXPECT_EQ(signIn.username, QStringLiteral("ada.lowell@example.net"));

    const std::optional<RDUserInfo> account =
        world().run(AuthCoordinator::checkRealDebridKey(E2EWorld::kRdKey));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->type, QStringLiteral("premium"));
    EXPECT_FALSE(world().run(AuthCoordinator::checkRealDebridKey(QStringLiteral("WRONGKEY"))));

    // The key as pasted, with a line break.
    world().run(program().connect(signIn, E2EWorld::kRdKey + QStringLiteral("\n")));
    EXPECT_EQ(config().token(), world().account.token);
    EXPECT_EQ(config().pmsToken(), world().plex.token);
    EXPECT_EQ(config().pmsURLString(), signIn.pmsURL);
    EXPECT_EQ(config().plexServerName(), E2EWorld::kServerName);
    EXPECT_EQ(config().rdKey(), E2EWorld::kRdKey);
    EXPECT_EQ(program().engine().state(), EngineState::running);
    EXPECT_TRUE(Mount::isMountPoint(world().filmsFolder()));
    expectOthersMayRead(world().filmsFolder());
    EXPECT_TRUE(world().supervisorLogged(QStringLiteral("[supervisor] ready — library folder at ") +
                                         world().filmsFolder()));

    QStringList sections;
    for (const FakePlexServer::Section& s : world().plex.sections())
        sections << s.type + u' ' + s.title + u' ' + s.locations.join(u',');
    EXPECT_EQ(sections, QStringList({QStringLiteral("movie Quillmoor ") + world().filmsFolder()}));

    EXPECT_TRUE(world().runUntil([&] { return program().viewModel().reachable(); }));
    EXPECT_FALSE(program().viewModel().lastError());
}

// Two catalogs from the collections wall, and the watchlist as Plex has it: each becomes a subscribed
// collection holding the titles its source lists.
TEST_F(EndToEnd, SubscribesTwoCatalogsAndTheWatchlist) {
    subscribeCatalog(QStringLiteral("movie"), E2EWorld::kFilmsCatalog);
    subscribeCatalog(QStringLiteral("series"), E2EWorld::kShowsCatalog);
    const std::optional<CatalogCollection> watchlist = catalog().watchlistCollection();
    ASSERT_TRUE(watchlist);
    EXPECT_TRUE(world().run(catalog().refreshWatchlist(watchlist->id)));

    EXPECT_EQ(membersOf(QStringLiteral("Popular movies")), idsOf(world().catalogFilms));
    EXPECT_EQ(membersOf(QStringLiteral("Popular shows")), QStringList({E2EWorld::kShowId}));
    EXPECT_EQ(membersOf(QStringLiteral("Plex Watchlist")), idsOf(world().watchlistFilms));
    QStringList subscribed;
    for (const CatalogCollection& c : catalog().materialisedCollections())
        subscribed << c.name;
    EXPECT_TRUE(subscribed.contains(QStringLiteral("Popular movies")));
    EXPECT_TRUE(subscribed.contains(QStringLiteral("Popular shows")));
    EXPECT_TRUE(subscribed.contains(QStringLiteral("Plex Watchlist")));

    // The lists are the user's files now.
    catalog().waitForPendingWrites();
    QFile file(catalog().collectionsURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    for (const char* name : {"Popular movies", "Popular shows", "Plex Watchlist"})
        EXPECT_TRUE(stored.contains(name)) << name;
    for (const Title& t : world().everyTitle())
        EXPECT_TRUE(stored.contains(t.imdbId.toUtf8())) << t.imdbId.toStdString();
}

// The publish passes resolve every member through the addons and Real-Debrid into the library, the
// engines are given the files (the series engine starts with the first episode) and serve them in the
// mounted folders.
TEST_F(EndToEnd, ResolvesTheListsAndServesTheirFilesInTheLibraryFolders) {
    QStringList expected;
    for (const Title& t : world().everyTitle())
        expected << t.libraryName;
    expected.sort();
    const auto libraryNames = [&] {
        QStringList names;
        for (const LibraryTitle& t : program().store().titles())
            names << t.name;
        names.sort();
        return names;
    };
    // The mounted folders hold exactly the library: nothing missing, nothing more.
    const QStringList films = listingOf(world().catalogFilms + world().watchlistFilms);
    const QStringList series = listingOf(world().episodes);
    const auto served = [&] {
        return listing(world().filmsFolder()) == films && listing(world().seriesFolder()) == series;
    };
    ASSERT_TRUE(world().runUntil([&] { return libraryNames() == expected && served(); }))
        << libraryNames().join(u'\n').toStdString();
    EXPECT_EQ(listing(world().filmsFolder()), films);
    EXPECT_EQ(listing(world().seriesFolder()), series);

    EXPECT_EQ(program().engine().state(), EngineState::running);
    ASSERT_TRUE(program().engine().tvInstance());
    EXPECT_EQ(program().engine().tvInstance()->state, EngineState::running);
    EXPECT_TRUE(Mount::isMountPoint(world().seriesFolder()));
    expectOthersMayRead(world().seriesFolder());

    // What the user's activity shows, per list.
    QStringList added;
    for (const ActivityLog::Event& e : ActivityLog::shared().events())
        if (e.kind == ActivityLog::Event::Kind::Added)
            added << e.title + QStringLiteral(": ") + e.detail.value_or(QString());
    EXPECT_TRUE(added.contains(QStringLiteral("Popular movies: 5 titles added to Plex")))
        << added.join(u'\n').toStdString();
    EXPECT_TRUE(added.contains(QStringLiteral("Plex Watchlist: 2 titles added to Plex")))
        << added.join(u'\n').toStdString();

    // The library file names every title and keeps no Real-Debrid key.
    program().store().waitForPendingWrites();
    QFile library(program().store().fileURL());
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    const QByteArray stored = library.readAll();
    for (const Title& t : world().everyTitle())
        EXPECT_TRUE(stored.contains(t.release.toUtf8())) << t.release.toStdString();
    EXPECT_FALSE(stored.contains(E2EWorld::kRdKey.toUtf8()));
}

// Plex scans the mounted folders as the program asks: its items are exactly the titles, films and
// episodes alike, and it reads each file it found through the folder, as its scanner does: the head,
// which ffprobe reads as a video with sound, and a range from the middle (a reader that seeks there) are
// the source's bytes. The file's size and its last 64 KiB are the source's too.
TEST_F(EndToEnd, PlexFindsEveryFileAndReadsItAsItsSource) {
    const auto itemOf = [&](const Title& t) -> const FakePlexServer::Item* {
        for (const FakePlexServer::Item& item : world().plex.allItems())
            if (item.file == folderOf(t) + u'/' + t.libraryName && !item.trashed) return &item;
        return nullptr;
    };
    QStringList expectedFiles;
    for (const Title& t : world().everyTitle())
        expectedFiles << folderOf(t) + u'/' + t.libraryName;
    expectedFiles.sort();
    const auto plexFiles = [&] {
        QStringList files;
        for (const FakePlexServer::Item& item : world().plex.allItems())
            if (!item.file.isEmpty() && !item.trashed) files << item.file;
        files.sort();
        return files;
    };
    const auto allRead = [&] {
        for (const FakePlexServer::Item& item : world().plex.allItems())
            if (!item.file.isEmpty() && !world().plex.fileRead(item.ratingKey)) return false;
        return true;
    };
    ASSERT_TRUE(world().runUntil([&] { return plexFiles() == expectedFiles && allRead(); }))
        << plexFiles().join(u'\n').toStdString();
    EXPECT_EQ(plexFiles(), expectedFiles);
    // One show holds the episodes (named after its folder).
    QStringList shows;
    for (const FakePlexServer::Item& item : world().plex.allItems())
        if (item.type == QLatin1String("show") && !item.trashed) shows << item.title;
    ASSERT_EQ(shows.size(), 1);
    EXPECT_TRUE(shows[0].startsWith(E2EWorld::kShowName)) << shows[0].toStdString();
    QStringList sections;
    for (const FakePlexServer::Section& s : world().plex.sections())
        sections << s.type + u' ' + s.title + u' ' + s.locations.join(u',');
    sections.sort();
    EXPECT_EQ(sections, QStringList({QStringLiteral("movie Quillmoor ") + world().filmsFolder(),
                                     QStringLiteral("show Quillmoor TV ") + world().seriesFolder()}));

    constexpr qint64 kSpan = FakePlexServer::kReadSpan;
    for (const Title& t : world().everyTitle()) {
        SCOPED_TRACE(t.libraryName.toStdString());
        const FakePlexServer::Item* item = itemOf(t);
        ASSERT_TRUE(item);
        const std::optional<FakePlexServer::FileRead> read = world().plex.fileRead(item->ratingKey);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size, t.source.size);
        EXPECT_EQ(read->head, t.source.bytes(0, kSpan));
        EXPECT_EQ(read->middle, t.source.bytes(read->middleAt, kSpan));
        EXPECT_EQ(read->streams, QStringList({QStringLiteral("video"), QStringLiteral("audio")}))
            << read->probeError.toStdString();
        EXPECT_EQ(world().readFile(item->file, t.source.size - kSpan, kSpan),
                  t.source.bytes(t.source.size - kSpan, kSpan));
    }
}

// Each subscribed film list is a smart collection of that name in Plex, holding exactly its films; the
// show stands in its own section.
TEST_F(EndToEnd, EachFilmListIsASmartCollectionOfItsFilms) {
    const auto members = [&](const QString& name) {
        QStringList files;
        for (const FakePlexServer::Collection& c : world().plex.collections()) {
            if (c.title != name || !c.smart) continue;
            for (const FakePlexServer::Item& item : world().plex.allItems())
                if (item.sectionKey == c.sectionKey && !item.trashed)
                    for (const QString& label : item.labels)
                        if (world().plex.labelId(label) == c.labelId)
                            files << QFileInfo(item.file).fileName();
        }
        files.sort();
        return files;
    };
    const auto namesOf = [](const QList<Title>& titles) {
        QStringList names;
        for (const Title& t : titles)
            names << t.libraryName;
        names.sort();
        return names;
    };
    const QStringList films = namesOf(world().catalogFilms);
    const QStringList watchlist = namesOf(world().watchlistFilms);
    ASSERT_TRUE(world().runUntil([&] {
        return members(QStringLiteral("Popular movies")) == films &&
               members(QStringLiteral("Plex Watchlist")) == watchlist;
    })) << members(QStringLiteral("Popular movies")).join(u'\n').toStdString();
    QStringList collections;
    for (const FakePlexServer::Collection& c : world().plex.collections())
        collections << c.title;
    collections.sort();
    EXPECT_EQ(collections, QStringList({QStringLiteral("Plex Watchlist"), QStringLiteral("Popular movies")}));
}

// The user plays a film in Plex: the server's notification says so, the program prewarms the film's
// file in the engine, which says it warmed it (the boost sent with it shows nowhere), the activity shows
// the playback, and the file reads on from the middle as its source.
TEST_F(EndToEnd, PlayingAFilmPrewarmsItAndShowsInTheActivity) {
    const Title& film = world().catalogFilms.first();
    const FakePlexServer::Item* item = world().plex.itemByFileName(film.libraryName);
    ASSERT_TRUE(item);
    ASSERT_TRUE(world().runUntil([&] { return world().notifications.openConnections() > 0; }));

    FakePlexServer::Session session;
    session.sessionKey = QStringLiteral("31");
    session.ratingKey = item->ratingKey;
    world().plex.sessions = {session};
    world().notifications.sendText(
        FakePlexNotifications::playing(item->ratingKey, QStringLiteral("playing"), session.sessionKey));

    const QString prewarmed = QStringLiteral("[intent] prewarming ") + film.libraryName;
    const auto started = [&] {
        for (const ActivityLog::Event& e : ActivityLog::shared().events())
            if (e.kind == ActivityLog::Event::Kind::Started && e.title == film.name) return e.detail;
        return std::optional<QString>();
    };
    ASSERT_TRUE(world().runUntil([&] { return world().supervisorLogged(prewarmed) && started(); }))
        << world().supervisorLog().join(u'\n').toStdString();
    EXPECT_EQ(started(), QStringLiteral("Started on Chrome"));
    EXPECT_TRUE(world().supervisorLogged(QStringLiteral("[intent] session: ") + film.name));
    // The engine warms the file again on the request (it was warmed when it was revealed to Plex).
    const auto warmedAfterRequest = [&] {
        const QStringList lines = world().supervisorLog();
        qsizetype i = 0;
        while (i < lines.size() && !lines[i].startsWith(prewarmed))
            ++i;
        for (; i < lines.size(); ++i)
            if (lines[i] == QStringLiteral("warmed ") + film.libraryName) return true;
        return false;
    };
    EXPECT_TRUE(world().runUntil(warmedAfterRequest)) << world().supervisorLog().join(u'\n').toStdString();

    // The engines hold their background work while Plex plays.
    EXPECT_TRUE(world().runUntil(
        [&] { return world().engineLogged(QStringLiteral("playback active: background work paused")); }));

    // Plex reads on where the viewer is.
    const qint64 middle = film.source.size / 2 + 12'345;
    EXPECT_EQ(world().readFile(item->file, middle, 256 * 1024), film.source.bytes(middle, 256 * 1024));

    // The viewer stops: the engines go on with their background work.
    world().plex.sessions.clear();
    world().notifications.sendText(
        FakePlexNotifications::playing(item->ratingKey, QStringLiteral("stopped"), session.sessionKey));
    EXPECT_TRUE(world().runUntil(
        [&] { return world().engineLogged(QStringLiteral("playback ended: background work resumed")); }));
}

// The program quits and starts again on the same data folder the next day: the engines that kept running
// are adopted (none is launched), the folders stay mounted, and nothing is resolved again but the film
// published as a cinema recording, for which the upkeep looks for a better release.
TEST_F(EndToEnd, ARestartAdoptsTheRunningEnginesAndResolvesNothingAgain) {
    const QString recording = world().watchlistFilms.last().imdbId;
    const int streamRequests = world().streamRequests();
    const int recordingRequests = world().streamRequests(recording);
    const auto library = [&] {
        QStringList names;
        for (const LibraryTitle& t : program().store().titles())
            names << t.name + u' ' + t.url;
        names.sort();
        return names;
    };
    const QStringList before = library();
    const pid_t filmsEngine = program().engine().movie()->process->pid();

    world().stopProgram();
    EXPECT_TRUE(Mount::isMountPoint(world().filmsFolder()));
    EXPECT_TRUE(Mount::isMountPoint(world().seriesFolder()));
    world().letTimePass(Millis(12 * 3'600'000)); // the next day

    world().startProgram();
    EXPECT_TRUE(world().supervisorLogged(
        QStringLiteral("[supervisor] adopted the running engine (pid %1").arg(filmsEngine)))
        << world().supervisorLog().join(u'\n').toStdString();
    EXPECT_TRUE(world().supervisorLogged(QStringLiteral("[tv-supervisor] adopted the running engine")));
    EXPECT_FALSE(world().supervisorLogged(QStringLiteral("[supervisor] launched engine")));
    EXPECT_EQ(program().engine().state(), EngineState::running);
    // The server answers now, so the one-time library move is made (there is no earlier folder to clear).
    EXPECT_TRUE(world().supervisorLogged(QStringLiteral("[supervisor] migrated library to fixed location ") +
                                         world().filmsFolder()));

    // The program runs on, its passes and loops included, until its heartbeat (a few minutes in) has
    // asked the addons about the recording, once, and kept it: nothing better is out.
    EXPECT_TRUE(world().runUntil([&] {
        return world().supervisorLogged(
            QStringLiteral("[quality] re-pick done — 0 title(s) moved to a different release, 0 kept"));
    })) << world().supervisorLog().join(u'\n').toStdString();
    EXPECT_TRUE(world().supervisorLogged(QStringLiteral(
        "[quality] looking for better releases of 1 title(s) picked as a recording or a dub")));
    EXPECT_EQ(world().streamRequests(recording), recordingRequests + 1);
    EXPECT_EQ(world().streamRequests(), streamRequests + 1);
    EXPECT_EQ(library(), before);
    EXPECT_EQ(program().engine().state(), EngineState::running);
    for (const Title& t : world().everyTitle()) {
        const FakePlexServer::Item* item = world().plex.itemByFileName(QFileInfo(t.libraryName).fileName());
        ASSERT_TRUE(item) << t.libraryName.toStdString();
        EXPECT_FALSE(item->trashed) << t.libraryName.toStdString();
    }
    const Title& film = world().watchlistFilms.first();
    EXPECT_EQ(world().readFile(world().filmsFolder() + u'/' + film.libraryName, 0, 64 * 1024),
              film.source.bytes(0, 64 * 1024));
}

// Later that day the film that was out only as a cinema recording comes out in its own release, and the
// user sets a higher quality level in Settings, with "Update titles already in Plex" on: every title is
// resolved again (what the addons said is more than six hours old, so they are asked again), and the
// film moves to its own release, which Plex then reads through the folder; the others keep theirs.
TEST_F(EndToEnd, AQualityChangeMovesARecordingToTheFilmsOwnRelease) {
    Title& film = world().watchlistFilms.last();
    const auto releaseOf = [&]() -> QString {
        for (const LibraryTitle& t : program().store().titles())
            if (t.name == film.libraryName) return t.rdFilename.value_or(QString());
        return {};
    };
    ASSERT_TRUE(film.release.contains(QLatin1String(".HDTS.")));
    ASSERT_EQ(releaseOf(), film.release);
    world().letTimePass(Millis(6 * 3'600'000));
    const Source recording = film.source;
    world().offerProperRelease(film);
    // Plex has just read the recording, which the engine serves on until it has been left alone for a
    // while (a second in this run).
    const QString file = world().filmsFolder() + u'/' + film.libraryName;
    constexpr qint64 kEdge = 64 * 1024;
    const qint64 tail = film.source.size - kEdge;
    ASSERT_EQ(world().readFile(file, tail, kEdge), recording.bytes(tail, kEdge));

    // What the Quality tab does on a change of level.
    config().setQuality(QualityLevel::high);
    ASSERT_TRUE(config().rerankExisting());
    program().engine().repickReleases(false);

    const QString done =
        QStringLiteral("[quality] re-pick done — 1 title(s) moved to a different release, 0 kept");
    ASSERT_TRUE(world().runUntil([&] { return world().supervisorLogged(done); }))
        << world().supervisorLog().join(u'\n').toStdString();
    EXPECT_TRUE(
        world().supervisorLogged(QStringLiteral("[quality] re-picking 7 movie(s) and 4 episode(s) at High")));
    EXPECT_EQ(releaseOf(), film.release);
    bool recorded = false;
    for (const ActivityLog::Event& e : ActivityLog::shared().events())
        recorded = recorded || (e.kind == ActivityLog::Event::Kind::Quality &&
                                e.title == QStringLiteral("Quality set to High") &&
                                e.detail == QStringLiteral("1 title moved to a release that fits"));
    EXPECT_TRUE(recorded);
    program().store().waitForPendingWrites();
    QFile library(program().store().fileURL());
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    EXPECT_TRUE(library.readAll().contains(film.release.toUtf8()));

    // The engine takes the new release once the file is no longer in use, and the file reads as it once
    // the folder's one-second attribute cache (real time) has lapsed: waited for, time standing still.
    ASSERT_TRUE(world().runUntil([&] {
        return world().engineLogged(
            QStringLiteral("entries loaded: 7 (added 0, changed 1, removed 0, deferred 0)"));
    })) << world().supervisorLog().join(u'\n').toStdString();
    const auto readsAsTheRelease = [&] {
        return world().fileSize(file) == film.source.size &&
               world().readFile(file, 0, kEdge) == film.source.bytes(0, kEdge) &&
               world().readFile(file, tail, kEdge) == film.source.bytes(tail, kEdge);
    };
    EXPECT_TRUE(world().runUntil(readsAsTheRelease, Millis(0)));
}

// A film's source goes away at its address: the engine asks the addon's link again, follows it to where
// the file is now, and the film reads on as its source.
TEST_F(EndToEnd, ASourceThatGoesAwayIsFoundAgainThroughTheAddon) {
    Title& film = world().catalogFilms[1];
    world().moveSource(film, QStringLiteral("/d/moved/") + film.release);

    const QString file = world().filmsFolder() + u'/' + film.libraryName;
    const qint64 at = film.source.size / 3 + 777;
    EXPECT_EQ(world().readFile(file, at, 512 * 1024), film.source.bytes(at, 512 * 1024));
    EXPECT_TRUE(world().runUntil([&] {
        return world().engineLogged(
            QStringLiteral("re-resolved %1 through its resolve address (127.0.0.1)").arg(film.libraryName));
    })) << world().supervisorLog().join(u'\n').toStdString();
}

} // namespace
} // namespace qm::test
