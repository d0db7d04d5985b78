/*
 * Checks the directory of public lists: which rows it offers and the posters that preview them.
 * Rows are built from Cinemeta's manifest together with the user's own catalog collections, and
 * previews are fetched row by row from Cinemeta's catalogs. Both keep what they got, so much of
 * the checking is done by counting requests. Failures and empty answers are held for a while, and
 * signals say when asking again is worthwhile.
 */
#include "CatalogOnlineFixture.h"

#include "catalog/CinemetaLists.h"

#include <QSignalSpy>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpServer::Reply;

// The directory of public lists, built from the Cinemeta fake's manifest.
class CinemetaListsTest : public CatalogOnlineTest {
  protected:
    // An expected row. The order is title, catalog, genre, type, and no genre means the whole
    // catalog.
    static CatalogListRow row(const char* title, const char* catalogId, std::optional<QString> genre,
                              const char* type = "movie") {
        return {QLatin1String(title), QLatin1String(catalogId), std::move(genre), QLatin1String(type)};
    }
    // A user's collection made from an addon's catalog. The addon address is a parameter because
    // rows must not depend on it.
    static CatalogCollection catalogCollection(int n, const char* name, const char* type,
                                               const char* catalogId, std::optional<QString> genre,
                                               const QString& addon) {
        auto source = CollectionSource::stremioCatalog(addon, QLatin1String(type), QLatin1String(catalogId));
        source.genre = std::move(genre);
        return collectionOf(n, QLatin1String(name), source);
    }
    int manifestRequests() {
        return int(cinemeta.server().requestsTo(QStringLiteral("/manifest.json")).size());
    }
    // Counts the preview requests, since the manifest has a path of its own.
    int catalogRequests() { return requestsUnder(cinemeta.server(), QStringLiteral("/catalog/")); }

    // Must stay above `lists`: members are initialised in the order they are declared, and `lists`
    // is built with this store.
    CatalogStore& opened = openOnline({});
    CinemetaLists lists{opened, clock};
};

// The seven collections add two rows in all. "Dramas" matches a genre row that is there already,
// the two western collections share one row under the first one's name, "Anime" gets its own, and
// the watchlist, library and manual collections give none.
TEST_F(CinemetaListsTest, FixedRowsGenresAndTheUsersOwnCatalogs) {
    const QString other = QStringLiteral("https://other.example/cfg");
    const QList<CatalogCollection> collections{
        catalogCollection(1, "Dramas", "movie", "top", QStringLiteral("Drama"), other), // a genre row already
        catalogCollection(2, "Westerns", "movie", "top", QStringLiteral("Western"), other),
        catalogCollection(3, "Westerns again", "movie", "top", QStringLiteral("Western"),
                          QStringLiteral("https://third.example")),
        catalogCollection(4, "Anime", "series", "anime", std::nullopt, other),
        collectionOf(5, QStringLiteral("W"), CollectionSource::watchlist()),
        collectionOf(6, QStringLiteral("L"), CollectionSource::library()),
        collectionOf(7, QStringLiteral("M"), CollectionSource::manual()),
    };
    runTask(lists.buildRows(collections));

    const auto year = std::optional<QString>(QStringLiteral("2026"));
    // Three fixed rows, then four genres, then the user's own: 3 + 4 + 1 = 8. The new releases row
    // carries its year in the place of a genre.
    EXPECT_EQ(lists.rowsByType().value(QStringLiteral("movie")),
              (QList<CatalogListRow>{row("Popular", "top", std::nullopt), row("New releases", "year", year),
                                     row("Top rated", "imdbRating", std::nullopt),
                                     row("Action", "top", QStringLiteral("Action")),
                                     row("Comedy", "top", QStringLiteral("Comedy")),
                                     row("Drama", "top", QStringLiteral("Drama")),
                                     row("Sci-Fi", "top", QStringLiteral("Sci-Fi")),
                                     row("Westerns", "top", QStringLiteral("Western"))}));
    const auto series = lists.rowsByType().value(QStringLiteral("series"));
    ASSERT_EQ(series.size(), 8);
    // A key is type, catalog and genre, with "-" standing for no genre. The addon is left out,
    // which is why two addons offering the same catalog meet in one row.
    EXPECT_EQ(series[1].key(), QStringLiteral("series|year|2026"));
    EXPECT_EQ(series[0].key(), QStringLiteral("series|top|-"));
    EXPECT_EQ(series.last(), row("Anime", "anime", std::nullopt, "series"));
    EXPECT_EQ(lists.sections(),
              (QList<CatalogListSection>{{QStringLiteral("movie")}, {QStringLiteral("series")}}));
    EXPECT_TRUE(lists.loaded());
    EXPECT_FALSE(lists.buildingRows());

    // Built once a run: later calls change nothing, whatever the collections.
    runTask(lists.buildRows({}));
    EXPECT_EQ(lists.rowsByType().value(QStringLiteral("movie")).size(), 8);
    // One build asks for the manifest twice; the second call added nothing.
    EXPECT_EQ(manifestRequests(), 2);
}

// A build that gets no genres still shows the fixed rows and the user's own, but does not count as
// loaded, so the next call tries again.
TEST_F(CinemetaListsTest, WithoutGenresTheNextCallBuildsAgain) {
    // The two errors are used up by the first build. The good manifest has to serve both requests
    // of the second.
    cinemeta.server()
        .on("GET", QStringLiteral("/manifest.json"))
        .replies({Reply::withStatus(500), Reply::withStatus(500), Reply::json(cinemeta.manifest)});
    // What the activity log hears: a failure, and an answer only once Cinemeta sends one.
    QSignalSpy failed(&lists, &CinemetaLists::catalogFailed);
    QSignalSpy answered(&lists, &CinemetaLists::catalogAnswered);
    auto build = startTask(lists.buildRows({catalogCollection(
        1, "Westerns", "movie", "top", QStringLiteral("Western"), QStringLiteral("https://a.example"))}));
    EXPECT_TRUE(lists.buildingRows());
    // A second call while the first runs returns at once.
    runTask(lists.buildRows({}));
    // The call in between passed no collections. Had it built rows, "Westerns" would be missing
    // from the counts that follow.
    build.result();
    // Three fixed rows and "Westerns"; the four genres are missing. Series have just the fixed
    // three.
    EXPECT_EQ(lists.rowsByType().value(QStringLiteral("movie")).size(), 4);
    EXPECT_EQ(lists.rowsByType().value(QStringLiteral("series")).size(), 3);
    EXPECT_FALSE(lists.loaded());
    EXPECT_FALSE(lists.buildingRows());
    // The wall says why, and its "Try Again" asks for a build at once.
    EXPECT_TRUE(lists.unreachable());
    ASSERT_TRUE(lists.trouble());
    EXPECT_EQ(lists.trouble()->kind, CatalogTrouble::Kind::other); // a body that is no manifest
    // Two requests failed, yet the build reports one failure.
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(answered.count(), 0);
    QSignalSpy rebuild(&lists, &CinemetaLists::rebuildDue);
    // Sends the signal and makes no request itself: the total of 4 below is two for each build.
    // Starting the build is left to whoever listens, here the next call.
    lists.tryAgain();
    EXPECT_EQ(rebuild.count(), 1);

    runTask(lists.buildRows({}));
    EXPECT_TRUE(lists.loaded());
    EXPECT_FALSE(lists.unreachable());
    EXPECT_FALSE(lists.trouble());
    // Three fixed rows and four genres. "Westerns" is gone, as this build was given no collections
    // and replaced the earlier rows.
    EXPECT_EQ(lists.rowsByType().value(QStringLiteral("movie")).size(), 7);
    EXPECT_EQ(manifestRequests(), 4);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(answered.count(), 1);
}

// Three rows with three outcomes: posters, an answer without posters and a failed request. They
// share one request counter, so the expected counts run on from one part to the next.
TEST_F(CinemetaListsTest, PreviewsAreSharedKeptAndAskedOfCinemeta) {
    QJsonArray twelve =
        metas({tt(1), tt(2), tt(3), tt(4), tt(5), tt(6), tt(7), tt(8), tt(9), tt(10), tt(11), tt(12)});
    cinemeta.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), twelve, QStringLiteral("Western"));
    // A collection's row, whatever addon it uses, is previewed from Cinemeta's catalog of that name.
    const CatalogListRow westerns = row("Westerns", "top", QStringLiteral("Western"));
    // Both calls are started before either has finished, so the second must join the first one's
    // request.
    auto first = startTask(lists.previewPosters(westerns));
    auto second = startTask(lists.previewPosters(westerns));
    const QStringList posters = first.result();
    EXPECT_EQ(second.result(), posters);
    // A preview takes the first 8 posters, though the catalog offers 12.
    ASSERT_EQ(posters.size(), 8);
    EXPECT_EQ(posters.first(), QStringLiteral("https://img.example/") + tt(1));
    EXPECT_EQ(catalogRequests(), 1);
    EXPECT_EQ(cinemeta.server().lastRequest().rawPath,
              QStringLiteral("/catalog/movie/top/genre=Western.json"));
    EXPECT_EQ(runTask(lists.previewPosters(westerns)), posters);
    EXPECT_EQ(catalogRequests(), 1);
    EXPECT_EQ(addon.server().requestCount(), 0);

    // Records without posters give no preview: kept as "no preview" for a minute, then two, four …
    cinemeta.setCatalog(QStringLiteral("series"), QStringLiteral("top"), metas({tt(1), tt(2)}, false));
    const CatalogListRow popular = row("Popular", "top", std::nullopt, "series");
    // Listens from before the first empty answer, so that a signal sent too early would be
    // counted.
    QSignalSpy due(&lists, &CinemetaLists::previewDue);
    EXPECT_TRUE(runTask(lists.previewPosters(popular)).isEmpty());
    EXPECT_TRUE(runTask(lists.previewPosters(popular)).isEmpty());
    // One request for the westerns and one for this row. The second call fell within the rest and
    // was answered without asking.
    EXPECT_EQ(catalogRequests(), 2);
    EXPECT_FALSE(lists.previews().contains(popular.key()));
    EXPECT_FALSE(lists.unreachable()); // an answer, only without posters
    clock.advance(59s);
    EXPECT_TRUE(runTask(lists.previewPosters(popular)).isEmpty());
    EXPECT_EQ(catalogRequests(), 2);
    EXPECT_EQ(due.count(), 0);
    // The sixtieth second ends the first rest. The signal names the row by its key, and the row
    // may be asked for again.
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return due.count() == 1; }));
    EXPECT_EQ(due.last().at(0).toString(), popular.key());
    EXPECT_TRUE(runTask(lists.previewPosters(popular)).isEmpty());
    EXPECT_EQ(catalogRequests(), 3);
    // The second empty answer doubled the rest to 120 s, so one second is still missing.
    clock.advance(119s);
    EXPECT_TRUE(runTask(lists.previewPosters(popular)).isEmpty());
    EXPECT_EQ(catalogRequests(), 3);

    // A failed request rests the same way and says Cinemeta is out of reach; the network coming back
    // makes every row without a preview due at once.
    bool down = true;
    const QByteArray page = QJsonDocument(QJsonObject{{QStringLiteral("metas"), twelve}}).toJson();
    // Reads `down` at each request, so the test can bring Cinemeta back without a new handler.
    cinemeta.server().on("GET", QStringLiteral("/catalog/movie/imdbRating.json")).handle([&](const auto&) {
        return down ? Reply::withStatus(503) : Reply::json(page);
    });
    const CatalogListRow rated = row("Top rated", "imdbRating", std::nullopt);
    QSignalSpy answered(&lists, &CinemetaLists::catalogAnswered);
    EXPECT_TRUE(drive(lists.previewPosters(rated), recording).isEmpty()); // after the client's own retries
    EXPECT_TRUE(lists.unreachable());
    EXPECT_EQ(answered.count(), 0);
    // Taken after the retries, so the last count does not depend on how many there were.
    const int whileDown = catalogRequests();
    down = false;
    const qsizetype dueBefore = due.count();
    lists.networkRestored();
    // The two rows are "Popular" and "Top rated". The westerns have their posters and are left
    // alone.
    EXPECT_EQ(due.count(), dueBefore + 2);
    EXPECT_EQ(runTask(lists.previewPosters(rated)).size(), 8);
    EXPECT_FALSE(lists.unreachable());
    EXPECT_EQ(answered.count(), 1);
    EXPECT_TRUE(runTask(lists.previewPosters(popular)).isEmpty());
    // One request for each of the two rows: both rests were lifted, including the one that had not
    // run out.
    EXPECT_EQ(catalogRequests(), whileDown + 2);
}

} // namespace
} // namespace qm::test
