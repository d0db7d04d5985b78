#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>

#include "PlaygroundWorld.h"
#include "core/LogFile.h"
#include "playground/Corpus.h"
#include "playground/PlaygroundSweep.h"
#include "platform/Files.h"
#include "playground/WallSnapshot.h"
#include "support/ClockDriver.h"
#include "support/LogCapture.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct StartupTest : ::testing::Test {
    PlaygroundWorld world;

    double now() const { return double(world.clock.now().toMSecsSinceEpoch()) / 1000.0; }
    void writeSnapshot(const WallSnapshot& snapshot) {
        writeFileAtomically(world.folder.filePath(u"wall-movie.qmw"_s), wallSnapshot::encode(snapshot));
    }
    std::optional<WallSnapshot> savedSnapshot(PlaygroundStore& store) {
        store.waitForSnapshotWrites();
        return wallSnapshot::open(store.snapshotPath());
    }
    // Runs a task to its end, moving the clock over the sweep's pauses (never over a request's time-out).
    template <typename T> T run(QCoro::Task<T> task) { return drive(std::move(task), world.clock); }
};

TEST_F(StartupTest, StartsFromTheSnapshotAndSweepsItsHeadsAnHourLater) {
    writeSnapshot({{film(u"tt1"_s, u"Old"_s, 19990101, 4), film(u"tt2"_s, u"New"_s, 20200101, 9)},
                   {{u"top:Drama"_s, 300}, {u"top:War"_s, 100}},
                   0});
    const QByteArray before = readFile(world.folder.filePath(u"wall-movie.qmw"_s));
    auto store = world.store();
    store->claimFillRequests({{{u"top"_s, u"War"_s, u"War"_s}, 400}});
    run(store->start());
    EXPECT_EQ(idsOf(store->films()), (QStringList{u"tt1"_s, u"tt2"_s}));
    EXPECT_EQ(store->filmPosition(u"tt2"_s), 1);
    EXPECT_EQ(store->filmsVersion(), 1);
    EXPECT_EQ(store->nextSkip().value(u"top:Drama"_s), 300);
    EXPECT_EQ(store->nextSkip().value(u"top:War"_s), 450); // the larger offset of the two
    EXPECT_FALSE(store->isLoading());
    EXPECT_EQ(store->focusedFilmID(), u"tt2"_s);
    EXPECT_EQ(store->headsSweptAt(), 0);
    EXPECT_TRUE(store->sweepTimer());
    EXPECT_TRUE(world.catalogRequests().isEmpty());
    EXPECT_EQ(readFile(store->snapshotPath()), before);

    world.cinemeta.setCatalog(
        u"movie"_s, u"top"_s,
        {PlaygroundWorld::item(u"tt2"_s, u"New again"_s), PlaygroundWorld::item(u"tt3"_s, u"Newer"_s)},
        u"Drama"_s);
    world.clock.inner.advance(PlaygroundStore::kResweepEvery);
    ASSERT_TRUE(spinUntil([&] { return store->films().size() == 3; }));
    EXPECT_EQ(store->films()[1].name(), u"New"_s); // known titles are left as they were
    EXPECT_EQ(store->filmsVersion(), 2);
    EXPECT_EQ(store->headsSweptAt(), now());
    const auto saved = savedSnapshot(*store);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->sweptAt, now());
    EXPECT_EQ(saved->nextSkip.value(u"top:Drama"_s), 300); // the sweep's offsets are not used
}

// The snapshot of an older build, JSON, is read at the first start and written again as the binary file;
// the next start reads that, and the JSON goes.
TEST_F(StartupTest, TheSnapshotOfAnOlderBuildIsMovedOverOnce) {
    const QString json = world.folder.filePath(u"wall-movie.json"_s);
    writeFileAtomically(json, wallSnapshot::encodeJson({{film(u"tt1"_s, u"Old"_s, 19990101, 4),
                                                         film(u"tt2"_s, u"New"_s, 20200101, 9)},
                                                        {{u"top:Drama"_s, 300}},
                                                        12.5}));
    auto first = world.store();
    run(first->start());
    EXPECT_EQ(idsOf(first->films()), (QStringList{u"tt1"_s, u"tt2"_s}));
    const auto moved = savedSnapshot(*first);
    ASSERT_TRUE(moved);
    EXPECT_EQ(idsOf(moved->films), (QStringList{u"tt1"_s, u"tt2"_s}));
    EXPECT_EQ(moved->nextSkip.value(u"top:Drama"_s), 300);
    EXPECT_EQ(moved->sweptAt, 12.5);

    // A view that builds the wall as soon as it hears of the titles finds them there, though it built
    // the empty wall before.
    auto second = world.store();
    EXPECT_TRUE(second->wallFilms({}).empty());
    std::vector<size_t> built;
    QObject::connect(second.get(), &PlaygroundStore::filmsChanged, second.get(),
                     [&] { built.push_back(second->wallFilms({}).size()); });
    run(second->start());
    EXPECT_EQ(built, std::vector<size_t>{2});
    EXPECT_EQ(idsOf(second->films()), (QStringList{u"tt1"_s, u"tt2"_s}));
    EXPECT_EQ(second->headsSweptAt(), 12.5);
    EXPECT_FALSE(QFileInfo::exists(json));
    EXPECT_TRUE(world.catalogRequests().isEmpty());
}

// Titles with a release that is no date among the catalog's (30 February, a year of 0 or 12019) cost
// nothing: the wall saved after a sweep is the one every later start opens, and nothing is set aside.
TEST_F(StartupTest, OddReleaseDatesFromTheCatalogNeverCostTheWall) {
    QJsonArray page = PlaygroundWorld::items(1, 3, u"2023"_s);
    page.append(PlaygroundWorld::item(u"tt100"_s, u"Leap"_s, u"2023"_s,
                                      {{u"released"_s, u"2023-02-30T00:00:00.000Z"_s}}));
    page.append(PlaygroundWorld::item(u"tt101"_s, u"Nought"_s, u"2023"_s,
                                      {{u"year"_s, 0}, {u"releaseInfo"_s, u"2019"_s}}));
    page.append(PlaygroundWorld::item(u"tt102"_s, u"Far off"_s, u"2023"_s,
                                      {{u"year"_s, 12019}, {u"released"_s, u"12019-01-01T00:00:00.000Z"_s}}));
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, page, u"Drama"_s);
    auto first = world.store();
    run(first->start());
    run(first->sweepHeads(true)); // saves the wall
    first->waitForSnapshotWrites();
    const QStringList wall = idsOf(first->films());
    EXPECT_EQ(wall, (QStringList{u"tt1"_s, u"tt2"_s, u"tt3"_s, u"tt100"_s, u"tt101"_s}));
    first.reset();

    world.cinemeta.server().clearRequests();
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        auto store = world.store();
        run(store->start());
        EXPECT_EQ(idsOf(store->films()), wall);
        EXPECT_EQ(store->films()[3].stamp(), 20230000);
        EXPECT_EQ(store->films()[4].stamp(), 20190000);
        store->waitForSnapshotWrites();
    }
    EXPECT_TRUE(world.catalogRequests().isEmpty()); // each start opened the snapshot
    EXPECT_TRUE(QDir(world.folder.path()).entryList({u"*.unreadable-*"_s}).isEmpty());
}

// The search text a start made on its worker finds the wall's titles at the first keystroke, and the
// titles a sweep adds afterwards are found too.
TEST_F(StartupTest, TheFirstSearchFindsTheStartedWallsTitlesAndThoseAddedSince) {
    writeSnapshot({{film(u"tt1"_s, u"Old Harbour"_s, 19990101), film(u"tt2"_s, u"Harbour Lights"_s, 20200101),
                    film(u"tt3"_s, u"Unrelated"_s, 20100101)},
                   {},
                   now()});
    auto store = world.store();
    run(store->start());
    store->applySearch(u"HARBOUR"_s);
    EXPECT_EQ(idsOf(store->wallFilms({})), (QStringList{u"tt1"_s, u"tt2"_s}));
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s,
                              {PlaygroundWorld::item(u"tt4"_s, u"Harbour Nights"_s, u"2005"_s)}, u"Drama"_s);
    run(store->sweepHeads(true));
    EXPECT_EQ(idsOf(store->wallFilms({})), (QStringList{u"tt1"_s, u"tt4"_s, u"tt2"_s}));
}

TEST_F(StartupTest, SweepsHeadsOnlyWhenTheLastSweepIsADayOld) {
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, {PlaygroundWorld::item(u"tt1"_s, u"Known"_s)},
                              u"Drama"_s);
    writeSnapshot({{film(u"tt1"_s, u"Known"_s, 20200101)}, {}, now() - 86400});
    auto store = world.store();
    run(store->start());
    run(store->sweepHeads(false));
    EXPECT_TRUE(world.catalogRequests().isEmpty());
    world.clock.inner.advance(1s);
    run(store->sweepHeads(false));
    EXPECT_FALSE(world.catalogRequests().isEmpty());
    EXPECT_EQ(store->filmsVersion(), 1); // only a known title came back
    EXPECT_EQ(store->headsSweptAt(), now());
    EXPECT_EQ(savedSnapshot(*store)->sweptAt, now()); // saved all the same, for the new time
}

TEST_F(StartupTest, ASweepLeavesTwelveThousandTitlesDroppingTheOldestOfPastYearsButNoKeptOne) {
    // A full wall: titles of 1930 to 2019, their ranks their places.
    std::vector<PlaygroundFilm> full;
    for (int i = 0; i < 12000; ++i)
        full.push_back(film(u"tt%1"_s.arg(100000 + i), u"F"_s, (1930 + i % 90) * 10000 + 101, i));
    writeSnapshot({std::move(full), {}, 0});
    auto store = world.store();
    run(store->start());
    // The oldest titles the user keeps: one on the watchlist, one in Plex, the focused one.
    store->setWatchlistIds({u"tt100000"_s});
    store->setInPlexLookup([](const QString& id) { return id == u"tt100090"_s; });
    store->setFocusedFilmID(u"tt100180"_s);
    // The day's first past year brings 30 titles read to its end; old titles head the Drama list.
    QStringList years = playground::rotatingYears(u"movie"_s, 6, world.clock.now());
    years.removeAll(u"2026"_s); // this year is a head
    const QString pastYear = years.first();
    world.cinemeta.setCatalog(u"movie"_s, u"year"_s, PlaygroundWorld::items(500000, 30, pastYear), pastYear);
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(600000, 5, u"1925"_s), u"Drama"_s);

    run(store->sweepHeads(true));
    const QStringList ids = idsOf(store->films());
    EXPECT_EQ(ids.size(), 12000);
    for (const char* kept :
         {"tt100000", "tt100090", "tt100180", "tt500000", "tt500029", "tt600000", "tt600004"})
        EXPECT_TRUE(ids.contains(QLatin1String(kept))) << kept;
    // The 35 gone are the lowest ranked of the oldest year's 134.
    const auto of1930 = std::count_if(store->films().begin(), store->films().end(),
                                      [](const PlaygroundFilm& f) { return f.year() == 1930; });
    EXPECT_EQ(of1930, 134 - 35);
    EXPECT_FALSE(ids.contains(u"tt111970"_s));
    EXPECT_TRUE(ids.contains(u"tt108730"_s));
    EXPECT_EQ(store->filmPosition(ids.last()), 11999);
    EXPECT_EQ(savedSnapshot(*store)->films.size(), 12000u);
}

TEST_F(StartupTest, StartsFromACorpusWrittenByTheToolThenSweepsItsHeads) {
    // The tool reads two pages of every genre from the catalog fake.
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s,
                              {PlaygroundWorld::item(u"tt0000123"_s, u"Small number"_s, u"1999"_s,
                                                     {{u"released"_s, u"1999-04-02T00:00:00.000Z"_s},
                                                      {u"imdbRating"_s, u"7.5"_s},
                                                      {u"runtime"_s, u"2h 16min"_s},
                                                      {u"genres"_s, QJsonArray{u"Sci-Fi"_s, u"Action"_s}}}),
                               PlaygroundWorld::item(u"tt12345678"_s, u"Ünïcode"_s, u"2024"_s),
                               PlaygroundWorld::item(u"tx1"_s, u"Not IMDb"_s)},
                              u"Action"_s);
    // Seven digits, as IMDb numbers are written.
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(1000500, 60, u"2010"_s),
                              u"Drama"_s);
    const QString corpusPath = world.folder.filePath(corpus::fileName(u"movie"_s));
    QProcess tool;
    tool.start(qEnvironmentVariable("QM_CORPUS_TOOL"),
               {u"--type"_s, u"movie"_s, u"--out"_s, corpusPath, u"--pages"_s, u"2"_s, u"--base"_s,
                world.cinemeta.base().toString()});
    ASSERT_TRUE(spinUntil([&] { return tool.state() == QProcess::NotRunning; }));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(world.catalogRequests().size(), 19 + 1); // and the second page of Drama

    world.cinemeta.server().clearRequests();
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, {PlaygroundWorld::item(u"tt9"_s, u"Swept"_s)}, u"War"_s);
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, {}, u"Action"_s);
    world.corpusPath = corpusPath;
    auto store = world.store();
    run(store->start());
    ASSERT_EQ(store->films().size(), 62u);
    const PlaygroundFilm& first = store->films()[0];
    EXPECT_EQ(first.id(), u"tt0000123"_s);
    EXPECT_EQ(first.rank(), 0);
    EXPECT_EQ(first.stamp(), 19990402);
    EXPECT_EQ(first.rating(), 7.5);
    EXPECT_EQ(first.runtime(), 136);
    EXPECT_EQ(first.genres().names(), (QStringList{u"Action"_s, u"Sci-Fi"_s}));
    EXPECT_EQ(first.posterURL(), u"https://posters.example/poster/small/tt0000123/img"_s);
    const qint64 unicode = store->filmPosition(u"tt12345678"_s).value_or(-1);
    ASSERT_GE(unicode, 0);
    EXPECT_EQ(store->films()[size_t(unicode)].name(), u"Ünïcode"_s);
    EXPECT_EQ(store->films()[size_t(unicode)].stamp(), 20240000);
    EXPECT_FALSE(store->isLoading());
    EXPECT_TRUE(store->sweepTimer());
    // The forced heads sweep follows at once and adds what the corpus lacks.
    ASSERT_TRUE(spinUntil([&] { return store->films().size() == 63; }));
    EXPECT_EQ(store->films().back().id(), u"tt9"_s);
    ASSERT_TRUE(spinUntil([&] { return store->headsSweptAt() > 0; }));
    const auto saved = savedSnapshot(*store);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->films.size(), 63u);
}

TEST_F(StartupTest, AnEmptySnapshotFallsThroughToTheCorpus) {
    writeSnapshot({{}, {{u"top:Drama"_s, 300}}, 5});
    const QString corpusPath = world.folder.filePath(u"c.qmc"_s);
    CorpusTitle title;
    title.tt = 7;
    title.name = u"Seeded"_s;
    title.stamp = 20100101;
    writeFileAtomically(corpusPath, *corpus::write({u"Drama"_s}, {title}));
    world.corpusPath = corpusPath;
    auto store = world.store();
    run(store->start());
    EXPECT_EQ(idsOf(store->films()), QStringList{u"tt0000007"_s});
}

TEST_F(StartupTest, StartsFromASweepWithoutSnapshotOrCorpus) {
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(1, 70), u"Drama"_s);
    auto store = world.store();
    store->setFocusedFilmID(u"tt69"_s);
    auto starting = startTask(store->start());
    run(store->start()); // a second call returns at once
    EXPECT_TRUE(store->isLoading());
    EXPECT_TRUE(store->started());
    world.finish(starting);
    EXPECT_EQ(store->films().size(), 70u);
    EXPECT_EQ(store->nextSkip().value(u"top:Drama"_s), 70);
    EXPECT_FALSE(store->failed());
    EXPECT_EQ(store->focusedFilmID(), u"tt69"_s);
    EXPECT_FALSE(store->sweepTimer());
    store->waitForSnapshotWrites();
    EXPECT_FALSE(QFileInfo::exists(store->snapshotPath()));

    auto nothing = world.store(u"series"_s);
    run(nothing->start());
    EXPECT_TRUE(nothing->failed());
    EXPECT_FALSE(nothing->isLoading());
    EXPECT_TRUE(nothing->films().empty());
    EXPECT_FALSE(nothing->focusedFilmID());
}

TEST_F(StartupTest, AFirstSweepThatCannotReachTheCatalogAsksEachPageOnceLogsWhyAndCanTryAgain) {
    // Every page fails as a dropped connection does: one request each, no second try.
    bool offline = true;
    const QByteArray ten = QJsonDocument(QJsonObject{{u"metas"_s, PlaygroundWorld::items(1, 10)}}).toJson();
    world.cinemeta.server().onRegex("GET", u"/catalog/.*"_s).handle([&](const FakeHttpServer::Request& r) {
        if (offline) return FakeHttpServer::Reply::stall(FakeHttpServer::Reply::Behavior::CloseWithoutReply);
        return FakeHttpServer::Reply::json(r.rawPath.contains(u"skip="_s) ? QByteArray(R"({"metas":[]})")
                                                                          : ten);
    });
    auto store = world.store();
    run(store->start());
    ASSERT_TRUE(store->failed());
    const qsizetype lanes = qsizetype(playground::sweepLanes(u"movie"_s, world.clock.now()).size());
    EXPECT_LE(world.catalogRequests().size(), 19 * 3 + 12 + (lanes - 20)); // a page each, at most
    EXPECT_TRUE(world.clock.pauses(Millis(5000)).empty());                 // and no second try
    ASSERT_TRUE(store->sweepTrouble());
    EXPECT_EQ(store->sweepTrouble()->kind, CatalogTrouble::Kind::other);
    LogFile::shared().waitUntilWritten();
    EXPECT_TRUE(
        readFile(LogFile::shared().fileURL())
            .contains("[playground] couldn't load the movie catalog: 127.0.0.1 closed the connection"));

    offline = false;
    run(store->tryAgain());
    EXPECT_FALSE(store->failed());
    EXPECT_EQ(store->films().size(), 10u);
    EXPECT_FALSE(store->sweepTrouble());
    run(store->tryAgain()); // only a failed start is tried again
    EXPECT_EQ(store->films().size(), 10u);
}

TEST_F(StartupTest, AFirstSweepEndsAtTheFirstPageThatFindsTheCatalogsHostRefusing) {
    // Nobody listens: offline, every page would meet the same, one after another as they wait their turn
    // for the host's connections.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    PlaygroundStore::Setup setup = world.setup();
    setup.cinemetaBase = QUrl(u"http://127.0.0.1:%1"_s.arg(closed.serverPort()));
    closed.close();
    PlaygroundStore store(u"movie"_s, setup);
    const LogCapture log;
    run(store.start());
    EXPECT_TRUE(store.failed());
    ASSERT_TRUE(store.sweepTrouble());
    EXPECT_EQ(store.sweepTrouble()->kind, CatalogTrouble::Kind::unreachable);
    // The pages already on a connection may fail too; none asked after the first failure is.
    const qsizetype pages =
        19 * 3 + 12 + qsizetype(playground::sweepLanes(u"movie"_s, world.clock.now()).size()) - 20;
    EXPECT_LE(log.count(u"failed:"_s), 12) << "of " << pages << " pages";
}

TEST_F(StartupTest, AFirstSweepEndsWhenAPageGetsNoAnswerInTimeBeforeAnyPageWasAnswered) {
    // A host that takes connections and never answers: the pages queued behind the first ones would each
    // wait for a connection, then a whole deadline, to meet the same.
    world.cinemeta.server().onRegex("GET", u"/catalog/.*"_s).reply(FakeHttpServer::Reply::stall());
    auto store = world.store();
    const Millis start = world.clock.monotonic();
    auto starting = startTask(store->start());
    ASSERT_TRUE(spinUntil([&] { return !world.catalogRequests().isEmpty(); }));
    ASSERT_TRUE(limitSleepsUntil(world.clock.inner, start + playground::kCatalogPageLimits.deadline));
    world.clock.inner.advance(playground::kCatalogPageLimits.deadline);
    ASSERT_TRUE(spinUntil([&] { return !store->isLoading(); }, 5s)) << "still sweeping";
    EXPECT_TRUE(store->failed());
    ASSERT_TRUE(store->sweepTrouble());
    EXPECT_EQ(store->sweepTrouble()->kind, CatalogTrouble::Kind::timedOut);
    starting.result();
}

} // namespace
} // namespace qm::test
