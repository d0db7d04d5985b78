/*
 * Checks the search field of PlaygroundStore. applySearch works at once on the titles already on
 * the wall, moving the focus, and starts a remote search that waits for a pause in typing before
 * it asks the server. The answer is then merged into the films, unless the field was cleared
 * meanwhile. The tests move the world's clock past the pause with debounce() and then turn the
 * event loop in settle() until the search is over.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "PlaygroundWorld.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;

struct SearchTest : ::testing::Test {
    PlaygroundWorld world;
    std::unique_ptr<PlaygroundStore> store = world.store();

    SearchTest() {
        // The last number is the rank. Two names contain Arrival, and the better rank belongs to
        // the later entry, so list order cannot pass for rank order.
        store->setFilms({film(u"tt1"_s, u"Arrival"_s, 20161111, 40), film(u"tt2"_s, u"The Arrival"_s, 19960531, 7),
                         film(u"tt3"_s, u"Heat"_s, 19951215, 3)});
        store->rebuildFilmIndex();
    }
    void debounce() { world.clock.inner.advance(PlaygroundStore::kSearchDebounce); }
    // A failed assertion here ends only this helper; the test that called it goes on to its own
    // checks.
    void settle() { ASSERT_TRUE(spinUntil([&] { return !store->isRemoteSearching(); })); }
    static QJsonObject result(const QString& id, const QString& name, const QString& year) {
        return PlaygroundWorld::item(id, name, year);
    }
};

TEST_F(SearchTest, SendsOneSearchPerPauseInTyping) {
    store->applySearch(u"a"_s);
    store->applySearch(u"ab"_s);
    store->applySearch(u"abc"_s);
    EXPECT_TRUE(store->isRemoteSearching());
    debounce();
    settle();
    EXPECT_EQ(world.cinemeta.searches, (QStringList{u"abc"_s, u"abc"_s})); // films and series at once
    EXPECT_EQ(store->remoteSearchRun(), 1);
}

TEST_F(SearchTest, FocusesTheBestLocalMatchAtOnce) {
    // The query is trimmed of blanks and line breaks before it is stored and matched.
    store->applySearch(u"  arrival\n"_s);
    EXPECT_EQ(store->searchQuery(), u"arrival"_s);
    EXPECT_EQ(store->focusedFilmID(), u"tt2"_s); // the lower rank
    store->applySearch(u"zzz"_s);
    EXPECT_EQ(store->focusedFilmID(), std::nullopt);
}

TEST_F(SearchTest, MergesResultsOfTheStoresTypeOnly) {
    // Four answers for two new titles: tt3 is already on the wall, and tt12 has no readable year
    // and is dropped.
    world.cinemeta.setSearch(u"movie"_s, u"dune"_s,
                             {result(u"tt10"_s, u"Dune"_s, u"2021"_s), result(u"tt3"_s, u"Heat (dune cut)"_s, u"1995"_s),
                              result(u"tt11"_s, u"Dune Saga"_s, u"2019–2021"_s), result(u"tt12"_s, u"Dune?"_s, u"201"_s)});
    world.cinemeta.setSearch(u"series"_s, u"dune"_s, {result(u"tt20"_s, u"Dune: Prophecy"_s, u"2024"_s)});
    const qint64 version = store->filmsVersion();
    store->applySearch(u"dune"_s);
    EXPECT_EQ(store->focusedFilmID(), std::nullopt);
    debounce();
    settle();
    EXPECT_EQ(idsOf(store->films()), (QStringList{u"tt1"_s, u"tt2"_s, u"tt3"_s, u"tt10"_s, u"tt11"_s}));
    // One step for the whole answer, not one per title.
    EXPECT_EQ(store->filmsVersion(), version + 1);
    // A title already known keeps its name and rank; the answer does not overwrite them.
    const PlaygroundFilm& heat = store->films()[2];
    EXPECT_EQ(heat.name(), u"Heat"_s);
    EXPECT_EQ(heat.rank(), 3);
    const PlaygroundFilm& saga = store->films()[4];
    // Search results rank from 1000000 by their place in the answer, so they come after the
    // catalog's titles. The known tt3 still takes up a place: tt11 is third and gets 1000000 + 2.
    EXPECT_EQ(saga.rank(), 1000002);
    EXPECT_EQ(saga.stamp(), 20190000);
    EXPECT_EQ(store->filmPosition(u"tt11"_s), 4);
    EXPECT_EQ(store->focusedFilmID(), u"tt10"_s);
    store->waitForSnapshotWrites();
    EXPECT_TRUE(QFileInfo::exists(store->snapshotPath()));

    auto shows = world.store(u"series"_s);
    shows->applySearch(u"dune"_s);
    world.clock.inner.advance(PlaygroundStore::kSearchDebounce);
    // settle() watches the fixture's store, so this second one is waited for by itself.
    ASSERT_TRUE(spinUntil([&] { return !shows->isRemoteSearching(); }));
    EXPECT_EQ(idsOf(shows->films()), QStringList{u"tt20"_s});
}

TEST_F(SearchTest, AnAnswerOfKnownTitlesChangesNothing) {
    world.cinemeta.setSearch(u"movie"_s, u"heat"_s, {result(u"tt3"_s, u"Heat"_s, u"1995"_s)});
    const qint64 version = store->filmsVersion();
    store->applySearch(u"heat"_s);
    debounce();
    settle();
    EXPECT_EQ(store->filmsVersion(), version);
    EXPECT_EQ(store->films()[2].rank(), 3);
    EXPECT_EQ(store->focusedFilmID(), u"tt3"_s);
}

TEST_F(SearchTest, AClearedFieldIgnoresTheLateAnswer) {
    world.cinemeta.setSearch(u"movie"_s, u"dune"_s, {result(u"tt10"_s, u"Dune"_s, u"2021"_s)});
    world.cinemeta.server().replyDelay = Millis(1000);
    store->applySearch(u"dune"_s);
    debounce();
    // Both requests must be under way before the field is cleared, or the search would end in its
    // pause and no late answer would exist.
    ASSERT_TRUE(spinUntil([&] { return world.cinemeta.server().requestCount() == 2; }));
    store->applySearch(u""_s);
    EXPECT_FALSE(store->isRemoteSearching());
    EXPECT_FALSE(store->searchQuery());
    world.clock.inner.advance(Millis(1000));
    ASSERT_TRUE(spinUntil([&] { return store->remoteSearchTask() == std::nullopt; }));
    // Some more turns of the event loop, so that a wrongly merged answer would have time to show.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(store->films().size(), 3u);
    EXPECT_EQ(store->wallFilms({}).size(), 3u);
}

TEST_F(SearchTest, AnEmptyAnswerLetsTheSameTextBeAskedAgain) {
    store->applySearch(u"dune"_s);
    debounce();
    settle();
    // An empty answer forgets the text, which would otherwise keep the next search for it from
    // being sent.
    EXPECT_EQ(store->remoteSearchQuery(), std::nullopt);
    world.cinemeta.setSearch(u"movie"_s, u"dune"_s, {result(u"tt10"_s, u"Dune"_s, u"2021"_s)});
    store->applySearch(u"dune "_s);
    debounce();
    settle();
    EXPECT_EQ(store->remoteSearchRun(), 2);
    EXPECT_EQ(store->remoteSearchQuery(), u"dune"_s);
    // Trimmed, this is the text whose answer brought a title, so no third search is started.
    store->applySearch(u"dune  "_s);
    debounce();
    settle();
    EXPECT_EQ(store->remoteSearchRun(), 2);
}

TEST_F(SearchTest, ClearingCancelsAWaitingSearchButRemembersItsText) {
    store->applySearch(u"heat"_s);
    store->applySearch(u""_s);
    debounce();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(world.cinemeta.server().requestCount(), 0);
    EXPECT_EQ(store->remoteSearchQuery(), u"heat"_s);
    // The focus is put elsewhere so that its move to tt3 shows the local match still working,
    // although the remembered text keeps a remote search from starting.
    store->setFocusedFilmID(u"tt1"_s);
    store->applySearch(u"heat"_s);
    EXPECT_EQ(store->focusedFilmID(), u"tt3"_s);
    EXPECT_FALSE(store->remoteSearchTask());
    EXPECT_EQ(idsOf(store->wallFilms({})), QStringList{u"tt3"_s});
    debounce();
    EXPECT_EQ(world.cinemeta.server().requestCount(), 0);
}

} // namespace
} // namespace qm::test
