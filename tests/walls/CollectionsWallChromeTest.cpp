/*
 * Checks what a tap on a list's pill or a choice of size does to the catalog store, and which text
 * the pill shows afterwards. A tap passes through the connect gate, files a collection and starts
 * its fetch; the wall learns of it when the entry is dealt again from the store. An entry is thus
 * a snapshot, and the tests call dealt() wherever the subscribed state matters. Confirmation times
 * are stepped with a virtual clock, while fetches really run and have to be waited for.
 */
#include <gtest/gtest.h>

#include "session/ConnectGate.h"
#include "catalogfetch/CatalogOnlineFixture.h"
#include "walls/CollectionsWallChromeModel.h"
#include "walls/CollectionsWallDeal.h"
#include "walls/CollectionsWallRig.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The chrome's rules on a catalog store whose network side reaches the Cinemeta fake, with the program's
// connect gate and a recorded engine supervisor.
class CollectionsWallChromeTest : public CatalogOnlineTest {
  protected:
    // The callbacks capture the fixture and the model is built last, in the constructor's body,
    // when the store, the gate and the list of unsubscriptions already exist. Being declared after
    // them, the model is also destroyed before them.
    CollectionsWallChromeTest() {
        CollectionsWallActions actions;
        actions.store = &store;
        actions.config = &config;
        actions.whenConnected = [this](std::function<void()> run) { gate.require(config, std::move(run)); };
        // Only records the call. The collection stays in the store, so an unsubscribed list is
        // still dealt as subscribed in these tests.
        actions.unsubscribe = [this](CatalogCollection c) { unsubscribed.append(c); };
        actions.clock = &recording;
        model = std::make_unique<CollectionsWallChromeModel>(actions);
    }
    // The gate lets an action run at once when both the server name and the key are set; before
    // that it parks the action.
    void connect() {
        config.setPlexServerName(QStringLiteral("Den"));
        config.setRdKey(QStringLiteral("rd-key"));
    }
    // The entry as the screen deals it again from the store.
    CollectionsWallEntry dealt(const CollectionsWallEntry& entry) {
        // One row in gives one entry out, which is what makes constFirst() valid here.
        return collectionsWallEntries({entry.row}, store, model->defaultSize()).constFirst();
    }
    QList<CatalogCollection> catalogCollections() const {
        QList<CatalogCollection> out;
        // The store may hold collections from other sources, so the counts below look at Stremio
        // catalogs alone.
        for (const CatalogCollection& c : opened.collections())
            if (c.source.isStremioCatalog()) out.append(c);
        return out;
    }

    // Declaration order counts: the store is opened here, before the alias below binds to it and
    // before the constructor's body takes its address.
    CatalogStore& opened = openOnline({});
    CatalogStore& store = opened;
    ConnectGate gate;
    QList<CatalogCollection> unsubscribed;
    std::unique_ptr<CollectionsWallChromeModel> model;
    // Size 40 differs from the default of 50, so a test can tell whether the entry's own size was
    // used.
    const CollectionsWallEntry action =
        listEntry(listRow("Action", "top", QStringLiteral("Action")), 3, false, {}, 40);
};

TEST_F(CollectionsWallChromeTest, AddToPlexFilesTheListMaterialisesItAndFetchesItsCatalog) {
    connect();
    cinemeta.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), metas({tt(1), tt(2)}),
                        QStringLiteral("Action"));
    EXPECT_EQ(model->verbText(action), QStringLiteral("Add to Plex"));
    model->tapVerb(action, nullptr);

    ASSERT_EQ(catalogCollections().size(), 1);
    const CatalogCollection c = catalogCollections().first();
    // The name is built from the catalog and the genre, not from the row's title, which is just
    // "Action".
    EXPECT_EQ(c.name, QStringLiteral("Popular movies \u00b7 Action"));
    EXPECT_EQ(c.source, CollectionSource::stremioCatalog(cinemeta.base().toString(), QStringLiteral("movie"),
                                                         QStringLiteral("top"), QStringLiteral("Action")));
    EXPECT_EQ(c.maxItems, 40);
    EXPECT_EQ(c.refreshInterval, CatalogRefreshInterval::sixHours);
    // Both marks are set by the tap itself, before the fetch has delivered a title. The titles
    // arrive later, hence the wait below.
    EXPECT_TRUE(store.materialisedIds().contains(c.id));
    EXPECT_TRUE(store.stagingIds().contains(c.id));
    ASSERT_TRUE(spinUntil([&] { return !store.collection(c.id)->itemImdbIds.isEmpty(); }));
    EXPECT_EQ(store.collection(c.id)->itemImdbIds, (QStringList{tt(1), tt(2)}));
    // What is on disk has to match the store in number, so the subscription would survive a
    // restart.
    EXPECT_EQ(collectionsOnDisk().size(), store.collections().size());

    // Until the wall deals the list as subscribed the pill still says "Add to Plex"; then the
    // confirmation shows for 2.5 s, then "Remove from Plex".
    EXPECT_EQ(model->verbText(action), QStringLiteral("Add to Plex"));
    const CollectionsWallEntry subscribed = dealt(action);
    ASSERT_TRUE(subscribed.subscribed);
    EXPECT_EQ(model->verbText(subscribed), QStringLiteral("Subscribed \u2022 40 titles rotating"));
    EXPECT_EQ(model->verbHelp(subscribed), QStringLiteral("Subscribed \u2014 40 titles will rotate on Plex"));
    // 2400 ms is still inside the 2.5 s; the 100 ms after it reach the limit exactly, and at that
    // moment the confirmation is already over.
    clock.advance(2400ms);
    EXPECT_TRUE(model->showsConfirmation(subscribed));
    clock.advance(100ms);
    EXPECT_EQ(model->verbText(subscribed), QStringLiteral("Remove from Plex"));
    EXPECT_EQ(model->verbHelp(subscribed), QStringLiteral("Unsubscribe and take this list off Plex"));
}

TEST_F(CollectionsWallChromeTest, ANewerSubscriptionKeepsItsConfirmationAndTappingOneUnsubscribes) {
    connect();
    const CollectionsWallEntry comedy = listEntry(listRow("Comedy", "top", QStringLiteral("Comedy")), 4);
    model->tapVerb(action, nullptr);
    clock.advance(1000ms);
    model->tapVerb(comedy, nullptr);
    // The clock now stands at 3.0 s. The confirmation for Action ended at 2.5 s, but the one for
    // Comedy began at 1.0 s and lasts until 3.5 s.
    clock.advance(2000ms); // the first timer is over: it leaves the newer confirmation alone
    EXPECT_EQ(model->justSubscribedID(), comedy.listKey());
    EXPECT_EQ(model->justSubscribedSize(), 50);

    // While the confirmation shows, the pill already acts as "Remove from Plex": the tap clears
    // the confirmation and unsubscribes.
    model->tapVerb(dealt(comedy), nullptr); // the confirmation itself
    EXPECT_FALSE(model->justSubscribedID());
    ASSERT_EQ(unsubscribed.size(), 1);
    EXPECT_EQ(unsubscribed.first().source.genre, QStringLiteral("Comedy"));
    model->tapVerb(dealt(action), nullptr); // "Remove from Plex"
    EXPECT_EQ(unsubscribed.size(), 2);
}

TEST_F(CollectionsWallChromeTest, WithoutAConnectionTheSubscriptionWaitsForTheConnectSheetAndRunsOnce) {
    MosaicEngine* noEngine = nullptr;
    model->tapVerb(action, noEngine);
    model->tapVerb(action, noEngine); // a second tap while the sheet shows
    EXPECT_TRUE(gate.isPresented());
    EXPECT_TRUE(gate.hasPending());
    EXPECT_TRUE(catalogCollections().isEmpty());

    connect();
    // The two taps left a single parked action. Taking it out and calling it by hand stands in for
    // the connect sheet finishing.
    const ConnectGate::Action parked = gate.takePending();
    parked();
    parked(); // run twice, or after a tap that went through meanwhile: still one list
    // This entry still says it is not subscribed, so the tap goes down the subscribing path. The
    // check against the store, not the entry's flag, is what prevents a second collection.
    model->tapVerb(action, noEngine);
    ASSERT_EQ(catalogCollections().size(), 1);
    EXPECT_EQ(catalogCollections().first().name, QStringLiteral("Popular movies \u00b7 Action"));
}

TEST_F(CollectionsWallChromeTest, NamesAreCutTo25AndMadeUnique) {
    connect();
    const CollectionsWallEntry longGenre =
        listEntry(listRow("Long", "top", QStringLiteral("Science Fiction and Fantasy")), 0);
    model->subscribeAndPublish(longGenre);
    model->subscribeAndPublish(listEntry(listRow("D", "drama"), 1));
    model->subscribeAndPublish(listEntry(listRow("D", "Drama"), 2)); // another catalog, the same title
    const QList<CatalogCollection> made = catalogCollections();
    ASSERT_EQ(made.size(), 3);
    // "Popular movies · " takes 17 characters, which leaves 8 for the genre: "Science " with its
    // trailing space. Trimming brings the name to 24.
    EXPECT_EQ(made[0].name, QStringLiteral("Popular movies \u00b7 Science")); // 25, then trimmed
    EXPECT_EQ(made[1].name, QStringLiteral("Drama"));
    // The catalog ids "drama" and "Drama" differ in case and count as two lists, yet both turn
    // into the name "Drama", so the later one gets a number.
    EXPECT_EQ(made[2].name, QStringLiteral("Drama 2"));
}

TEST_F(CollectionsWallChromeTest, TheSizeOfAListOrOfTheWall) {
    connect();
    // A size outside the presets is appended at the end, not sorted in; 50 is a preset already and
    // is not listed twice.
    EXPECT_EQ(CollectionsWallChromeModel::sizeOptions(40), (QList<qint64>{20, 50, 100, 40}));
    EXPECT_EQ(CollectionsWallChromeModel::sizeOptions(50), (QList<qint64>{20, 50, 100}));
    EXPECT_EQ(CollectionsWallChromeModel::sizeOptionText(50), QStringLiteral("50 titles"));

    model->setSize(action, 20); // not subscribed: the wall's default size
    EXPECT_EQ(model->defaultSize(), 20);
    EXPECT_TRUE(catalogCollections().isEmpty());

    // The entry was dealt with size 40 and keeps it, whatever the wall's default has become since.
    model->subscribeAndPublish(action);
    const QUuid id = catalogCollections().first().id;
    // Its first synchronisation asks once and ends (one fetch of a list runs at a time).
    ASSERT_TRUE(spinUntil([&] {
        return requestsUnder(cinemeta.server(), QStringLiteral("/catalog/")) == 1 &&
               !store.fetchingIds().contains(id);
    }));
    // The file is removed so that its return proves a save. Choosing the present size must not
    // write; choosing 100 must write and also fetch the list anew.
    forget("collections.json");
    model->setSize(dealt(action), 40); // its size already
    EXPECT_FALSE(exists("collections.json"));
    model->setSize(dealt(action), 100);
    EXPECT_EQ(store.collection(id)->maxItems, 100);
    EXPECT_TRUE(exists("collections.json"));
    ASSERT_TRUE(
        spinUntil([&] { return requestsUnder(cinemeta.server(), QStringLiteral("/catalog/")) == 2; }));
    // Resizing a subscribed list touches its collection alone; the default set earlier stays at
    // 20.
    EXPECT_EQ(model->defaultSize(), 20);
}

TEST_F(CollectionsWallChromeTest, UnsubscribingNeedsACollectionAndASupervisor) {
    // Nothing is filed for this list yet, so there is no collection to hand to the supervisor and
    // the call does nothing.
    model->unsubscribe(action);
    EXPECT_TRUE(unsubscribed.isEmpty());
    connect();
    model->subscribeAndPublish(action);
    CollectionsWallActions bare;
    bare.store = &store;
    bare.config = &config;
    // Shares the store but has no unsubscribe callback. The call must then leave the collection
    // where it is instead of failing on the empty function.
    CollectionsWallChromeModel withoutSupervisor(bare);
    withoutSupervisor.unsubscribe(dealt(action));
    EXPECT_EQ(catalogCollections().size(), 1);
    model->unsubscribe(dealt(action));
    EXPECT_EQ(unsubscribed.size(), 1);
}

TEST_F(CollectionsWallChromeTest, TheDealFollowsTheStoreAndItsSignatureNamesWhatDecidesIt) {
    // The add-on address differs from the one the other tests use, yet the row below counts as
    // subscribed: the match does not depend on the address.
    CatalogCollection mine =
        collectionOf(1, QStringLiteral("Mine"),
                     CollectionSource::stremioCatalog(QStringLiteral("https://other.example"),
                                                      QStringLiteral("movie"), QStringLiteral("top")),
                     {tt(1), tt(2), tt(3), tt(4)}, {}, 40);
    store.upsertCollection(mine);
    QList<CatalogMeta> posters;
    // Title 2 gets no poster. The entry has to skip it and close up, giving the posters of 1, 3
    // and 4 in the collection's order.
    for (int n : {1, 3, 4}) {
        CatalogMeta m = meta(tt(n));
        m.posterURL = QStringLiteral("https://img.example/%1").arg(n);
        posters.append(m);
    }
    store.cacheMeta(posters);
    const QList<CatalogListRow> rows{listRow("Popular", "top"), listRow("Top rated", "imdbRating")};
    const QList<CollectionsWallEntry> entries = collectionsWallEntries(rows, store, 50);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_TRUE(entries[0].subscribed);
    EXPECT_EQ(entries[0].size, 40);
    EXPECT_EQ(entries[0].posterURLs,
              (QStringList{QStringLiteral("https://img.example/1"), QStringLiteral("https://img.example/3"),
                           QStringLiteral("https://img.example/4")}));
    EXPECT_FALSE(entries[1].subscribed);
    // Without a collection the row falls back to the default size passed in, and it has no titles
    // to take posters from.
    EXPECT_EQ(entries[1].size, 50);
    EXPECT_EQ(entries[1].offset, 1);
    EXPECT_TRUE(entries[1].posterURLs.isEmpty());

    QList<CatalogCollection> collections{collectionOf(2, QStringLiteral("W"), CollectionSource::watchlist()),
                                         mine};
    // Changes the copy in this list; the store still holds four titles. A count of 2 in the
    // signature shows that it is made from the collections passed in.
    collections[1].itemImdbIds = {tt(1), tt(2)};
    collections[1].maxItems = 40;
    // The watchlist leaves no trace in the signature, as no row can match it. For the catalog come
    // its id, its size 40 and its 2 titles, and the default size 50 closes the string, so a change
    // in one of these makes a new signature.
    EXPECT_EQ(collectionsWallDealSignature(QStringLiteral("movie"), 14, collections, 50),
              QStringLiteral("movie|14|00000000-0000-4000-8000-000000000001|40|2|false|50"));
}

} // namespace
} // namespace qm::test
