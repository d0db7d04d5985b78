/*
 * Checks how PlaygroundStore fills its wall from the genre lanes of a catalog. A pass picks
 * requests with nextFillRequests, claims their offsets, fetches the pages and hands them to
 * mergeFillResults, which adds titles and corrects each lane's offset, back-off or exhaustion. The
 * first tests call these steps by hand with made-up pages; the later ones run the whole fillLoop
 * against the local server and count requests, version changes and saved titles. Snapshots are
 * written in the background, so the tests wait for the writes before they look at the file.
 */
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSignalSpy>

#include "PlaygroundWorld.h"
#include "playground/WallSnapshot.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;
using Reply = FakeHttpServer::Reply;
using FillResult = PlaygroundStore::FillResult;
using FillRequest = PlaygroundStore::FillRequest;

// A received count above the number of items stands for entries that were sent but could not be
// decoded; left at -1, it equals the count.
PlaygroundCatalogPage pageOf(int first, int count, qint64 received = -1) {
    PlaygroundCatalogPage page;
    page.ok = true;
    for (const QJsonValue& v : PlaygroundWorld::items(first, count))
        page.items.push_back(*playground::decodeCatalogItem(v));
    page.received = received < 0 ? count : received;
    return page;
}

// Pairs a page with the request it answers, since the merge takes the lane, the offset and the
// ranks from the request and not from the page.
FillResult result(const QString& genre, qint64 skip, PlaygroundCatalogPage page) {
    return {FillRequest{{u"top"_s, genre, playground::genreLabel(genre)}, skip}, std::move(page)};
}

// `items` titles in every genre lane, with ids of their own per genre.
void fillEveryGenre(PlaygroundWorld& world, int items) {
    // Each genre's ids start at its place in the table, counted from 1, times 10000: the first
    // lane begins at tt10000, the ninth at tt90000. Lanes stay apart as long as none holds more
    // than 10000 titles, and an id tells which lane it came from.
    int g = 0;
    for (const QString& genre : playground::genreTable())
        world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(++g * 10000, items), genre);
}

// An absent file gives an empty list, while a file that cannot be opened as a snapshot gives a
// marker id, so the two cannot be confused in a comparison.
QStringList snapshotIds(PlaygroundStore& store) {
    store.waitForSnapshotWrites();
    if (!QFileInfo::exists(store.snapshotPath())) return {};
    const auto snapshot = wallSnapshot::open(store.snapshotPath());
    return snapshot ? idsOf(snapshot->films) : QStringList{u"undecodable"_s};
}

// The world is declared before the store so that it is destroyed after it; the store is built on
// the world's server and clock.
struct FillTest : ::testing::Test {
    PlaygroundWorld world;
    std::unique_ptr<PlaygroundStore> store = world.store();

    // The stale counts belong to the caller and run on from one merge to the next, as they do
    // between the batches of a pass.
    void merge(std::vector<FillResult> results, QHash<QString, int>& stale) { store->mergeFillResults(results, stale); }
    // For tests of a single merge: the counts start empty and are thrown away.
    void merge(std::vector<FillResult> results) {
        QHash<QString, int> stale;
        merge(std::move(results), stale);
    }
};

TEST_F(FillTest, AsksTheLeastReadLanesFirstAndClaimsTheirPages) {
    const auto first = store->nextFillRequests(8);
    ASSERT_EQ(first.size(), 8u);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].spec.genre, playground::genreTable()[qsizetype(i)]);
        EXPECT_EQ(first[i].skip, 0);
    }
    // Claiming moves the offsets on by a page of 50 before any answer is there, so a batch chosen
    // meanwhile does not ask for the same pages.
    store->claimFillRequests(first);
    EXPECT_EQ(store->nextSkip().value(u"top:Action"_s), 50);
    EXPECT_EQ(store->nextSkip().value(u"top:Drama"_s), 50);

    // Twenty are wanted but there are 19 lanes, and a batch holds at most one request per lane.
    // Eight lanes now stand at 50, so the other 11 come first, at indexes 0 to 10, and Action
    // follows at index 11.
    const auto second = store->nextFillRequests(20);
    ASSERT_EQ(second.size(), 19u);
    EXPECT_EQ(second[0].spec.genre, u"Family"_s); // the lanes still at 0, in table order, then the rest
    EXPECT_EQ(second[11].spec.genre, u"Action"_s);
    EXPECT_EQ(second[11].skip, 50);
    EXPECT_TRUE(store->nextFillRequests(0).empty());
}

// Each case has a lane of its own, claimed at 150 and so standing at 200 before the merge. The
// merge then sets it by what was received: 30 entries give 150 + 30 = 180, and 45 readable ones
// out of 50 still give 200. An empty page leaves the claim in place and ends the lane; a failed
// one puts the offset back to 150. A page of 24 ends its lane too, one of 30 does not.
TEST_F(FillTest, APageMovesItsLaneByWhatItHeld) {
    struct Case {
        const char* what;
        PlaygroundCatalogPage page;
        qint64 nextSkip;
        bool exhausted;
    } cases[] = {
        {"a full page", pageOf(1, 50), 200, false},
        {"a page of 30", pageOf(100, 30), 180, false},
        {"a page of 24", pageOf(200, 24), 174, true},
        {"a page of 50 with unreadable entries", pageOf(300, 45, 50), 200, false},
        {"an empty page", pageOf(0, 0), 200, true},
        {"a page that could not be read", PlaygroundCatalogPage::failed(), 150, false},
    };
    int g = 0;
    for (Case& c : cases) {
        const QString genre = playground::genreTable()[g++];
        const QString key = playground::laneKey(genre);
        store->claimFillRequests({FillRequest{{u"top"_s, genre, genre}, 150}});
        merge({result(genre, 150, std::move(c.page))});
        EXPECT_EQ(store->nextSkip().value(key), c.nextSkip) << c.what;
        EXPECT_EQ(store->exhaustedKeys().contains(key), c.exhausted) << c.what;
    }
    // The lane that failed waits before it is asked again, then is asked for the same page.
    const QString failed = playground::laneKey(playground::genreTable()[5]);
    // Index 5 is the lane of the last case, the failed page. Its first back-off is 5 seconds,
    // during which it is left out even when all 19 lanes are asked for.
    EXPECT_EQ(store->laneBackoff(failed), Millis(5000));
    for (const auto& r : store->nextFillRequests(19))
        EXPECT_NE(r.spec.key(), failed);
    world.clock.inner.advance(Millis(5000));
    bool askedAgain = false;
    for (const auto& r : store->nextFillRequests(19))
        if (r.spec.key() == failed) askedAgain = r.skip == 150;
    EXPECT_TRUE(askedAgain);
}

// The first page brings 50 new titles; the three after it repeat them. The check at the top of
// each round shows that two fruitless pages are not yet enough. The same stale hash must go into
// each merge, or the count would never reach three.
TEST_F(FillTest, ALaneThatBringsNothingNewThreeTimesIsSpent) {
    QHash<QString, int> stale;
    merge({result(u"Drama"_s, 0, pageOf(1, 50))}, stale);
    for (int round = 1; round <= 3; ++round) {
        EXPECT_FALSE(store->exhaustedKeys().contains(u"top:Drama"_s)) << round;
        merge({result(u"Drama"_s, 50 * round, pageOf(1, 50))}, stale);
    }
    EXPECT_TRUE(store->exhaustedKeys().contains(u"top:Drama"_s));
    EXPECT_EQ(store->films().size(), 50u);
    EXPECT_EQ(store->filmsVersion(), 1); // the pages that brought nothing left the wall as it was
}

TEST_F(FillTest, ATitleMetAgainKeepsItsFaceAndTakesTheBetterRank) {
    // Only the id and name of the fourth item change, so its poster remains that of tt4, which
    // tells below whose poster was kept.
    PlaygroundCatalogPage late = pageOf(1, 5);
    late.items[3].id = u"tt42"_s;
    late.items[3].name = u"First name"_s;
    merge({result(u"Drama"_s, 150, std::move(late))});
    const std::optional<qint64> found = store->filmPosition(u"tt42"_s);
    ASSERT_TRUE(found);
    const size_t at = size_t(*found);
    // The rank is 10000 plus the offset of the page plus the place in it: 10000 + 150 + 3. A lower
    // rank is better.
    EXPECT_EQ(store->films()[at].rank(), 10153);

    PlaygroundCatalogPage early = pageOf(100, 6);
    early.items[5].id = u"tt42"_s;
    early.items[5].name = u"Other name"_s;
    early.items[5].poster = u"https://elsewhere.example/p.jpg"_s;
    early.items[5].ratingValue = 6.1;
    merge({result(u"Sci-Fi"_s, 0, std::move(early))});
    // Read only after the merge, since adding titles may move the vector's storage; the position
    // itself still holds.
    const PlaygroundFilm& film = store->films()[at];
    // Met again at offset 0, place 5, the title now ranks 10000 + 0 + 5, better than 10153. Name
    // and poster stay as first seen, the rating is taken over and the genres are joined, the lane
    // Sci-Fi being recorded under its label Science Fiction.
    EXPECT_EQ(film.rank(), 10005);
    EXPECT_EQ(film.name(), u"First name"_s);
    EXPECT_EQ(film.posterURL(), u"https://img.example/tt4.jpg"_s);
    EXPECT_EQ(film.mediaType(), u"movie"_s);
    EXPECT_EQ(film.rating(), 6.1);
    EXPECT_TRUE(film.genres().contains(u"Science Fiction"_s));
    EXPECT_TRUE(film.genres().contains(u"Drama"_s));
    EXPECT_EQ(store->films().size(), 10u);
}

// A pass with nothing to do still turns the filling flag on and off, hence two signals, and still
// saves the wall, but sends no request. That holds for a wall of 12000 titles and for a store
// whose lanes are all exhausted, even with no title at all.
TEST_F(FillTest, AFullWallOrSpentLanesEndThePassAtOnce) {
    std::vector<PlaygroundFilm> many;
    for (int i = 0; i < 12000; ++i)
        many.push_back(film(u"tt%1"_s.arg(i), u"F"_s, 20200101));
    store->setFilms(std::move(many));
    store->rebuildFilmIndex();
    QSignalSpy filling(store.get(), &PlaygroundStore::mosaicFillingChanged);
    drive(store->fillLoop(), world.clock);
    EXPECT_EQ(world.cinemeta.server().requestCount(), 0);
    EXPECT_FALSE(store->mosaicFilling());
    EXPECT_EQ(filling.count(), 2);
    EXPECT_EQ(snapshotIds(*store).size(), 12000);

    auto spent = world.store(u"series"_s);
    for (const QString& genre : playground::genreTable())
        spent->claimFillRequests({FillRequest{{u"top"_s, genre, genre}, 0}});
    QHash<QString, int> stale;
    std::vector<FillResult> empties;
    for (const QString& genre : playground::genreTable())
        empties.push_back(result(genre, 0, pageOf(0, 0)));
    spent->mergeFillResults(empties, stale);
    drive(spent->fillLoop(), world.clock);
    EXPECT_EQ(world.cinemeta.server().requestCount(), 0);
    EXPECT_FALSE(spent->mosaicFilling());
    spent->waitForSnapshotWrites();
    EXPECT_TRUE(QFileInfo::exists(spent->snapshotPath()));
}

// 160 requests in batches of eight make 20 merges, each raising the version once. Spread over 19
// lanes that is eight pages each and eight left over, so the first eight lanes reach 9 * 50 = 450
// and the others 400. With 600 titles per lane none runs dry.
TEST_F(FillTest, APassSpendsItsBudgetInBatchesOfEight) {
    fillEveryGenre(world, 600);
    QSignalSpy version(store.get(), &PlaygroundStore::filmsVersionChanged);
    drive(store->fillLoop(), world.clock);
    EXPECT_EQ(world.catalogRequests().size(), 160);
    EXPECT_EQ(version.count(), 20);
    EXPECT_EQ(store->films().size(), 160u * 50);
    EXPECT_FALSE(store->mosaicFilling());
    EXPECT_EQ(snapshotIds(*store).size(), 160 * 50);
    // Every lane read as far as the others, give or take a page.
    EXPECT_EQ(store->nextSkip().value(u"top:Action"_s), 450);
    EXPECT_EQ(store->nextSkip().value(u"top:Western"_s), 400);
}

TEST_F(FillTest, ANewerPassDropsTheOlderOnesBatch) {
    fillEveryGenre(world, 10);
    world.cinemeta.server().replyDelay = Millis(1000);
    auto first = startTask(store->fillLoop());
    // Six at a time reach one host; the rest of the batch waits for a connection.
    ASSERT_TRUE(spinUntil([&] { return world.cinemeta.server().requestCount() == 6; }));
    auto second = startTask(store->fillLoop());
    world.finish(first);
    EXPECT_TRUE(store->mosaicFilling()); // the newer pass owns it, still waiting for its batch
    world.finish(second);
    EXPECT_FALSE(store->mosaicFilling());
    // The first pass asked the first eight genres at 0; their titles never came in, since the newer pass
    // went on from the offsets the first had claimed.
    for (const PlaygroundFilm& film : store->films())
        EXPECT_GE(film.id().mid(2).toInt(), 9 * 10000) << film.id().toStdString();
    // Of 19 lanes, the eight claimed by the older pass lost their first page, and with ten titles
    // there is nothing at offset 50. The other 11 bring ten each.
    EXPECT_EQ(store->films().size(), 11u * 10);
    EXPECT_EQ(snapshotIds(*store).size(), 110);
}

TEST_F(FillTest, APassWhosePagesAllFailWritesNothingAndLeavesTheWallAsItIs) {
    store->setFilms({film(u"tt1"_s, u"One"_s, 20200101)});
    store->rebuildFilmIndex();
    // The wall is saved once and the file removed, so a file found at this path after the pass can
    // only have been written by it.
    store->saveSnapshot();
    store->waitForSnapshotWrites();
    ASSERT_TRUE(QFile::remove(store->snapshotPath()));
    world.cinemeta.server().onRegex("GET", u".*"_s).reply(Reply::withStatus(503));
    QSignalSpy version(store.get(), &PlaygroundStore::filmsVersionChanged);
    QSignalSpy films(store.get(), &PlaygroundStore::filmsChanged);
    auto offline = startTask(store->fillLoop());
    world.finishOverPauses(offline); // the lanes' back-offs, up to 5 minutes
    // Failed requests use up the budget like any other, which is what ends a pass while the server
    // stays down.
    EXPECT_EQ(world.catalogRequests().size(), 160);
    EXPECT_EQ(version.count(), 0);
    EXPECT_EQ(films.count(), 0);
    store->waitForSnapshotWrites();
    EXPECT_FALSE(QFileInfo::exists(store->snapshotPath()));
    // A batch that brings a title is saved as before.
    world.cinemeta.server().onRegex("GET", u".*"_s).reply(Reply::json(
        QJsonDocument(QJsonObject{{u"metas"_s, PlaygroundWorld::items(2, 1)}}).toJson()));
    auto online = startTask(store->fillLoop());
    world.finishOverPauses(online);
    EXPECT_EQ(snapshotIds(*store), (QStringList{u"tt1"_s, u"tt2"_s}));
}

TEST_F(FillTest, AFailingLaneIsRetriedWithinThePassNotSpent) {
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(1, 30), u"Action"_s);
    int asked = 0;
    const QByteArray page = QJsonDocument(QJsonObject{{u"metas"_s, PlaygroundWorld::items(1, 30)}}).toJson();
    // Answers the first page only; the request at skip 30 has another address and goes to the
    // catalog set above, which has nothing there. So asked counts two failures and the success.
    world.cinemeta.server().on("GET", u"/catalog/movie/top/genre=Action.json"_s).handle([&](const auto&) {
        return ++asked <= 2 ? Reply::withStatus(503) : Reply::json(page);
    });
    drive(store->fillLoop(), world.clock, Millis(15000)); // the back-offs, not the 18 s time-outs
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(store->films().size(), 30u);
    // The page of 30 was read at 0, then the empty page at 30 (its claim stays) ended the lane.
    EXPECT_EQ(store->nextSkip().value(u"top:Action"_s), 80);
    EXPECT_TRUE(store->exhaustedKeys().contains(u"top:Action"_s));
    // All 19 lanes: the 18 without a catalog end on their first, empty page.
    EXPECT_EQ(store->exhaustedKeys().size(), 19);
}

} // namespace
} // namespace qm::test
