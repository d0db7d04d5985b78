/*
 * Runs the poster prefetch of one collection against fake Plex and Cinemeta servers. A run takes
 * the members without a cached poster, looks them up in the Plex film library if there is a token,
 * asks Cinemeta for those still lacking one, and puts the results in the store's metadata cache.
 * Requests run on the real event loop while delayed replies and the delayed save wait for the
 * virtual clock, so a test must spin for the first and advance the clock for the second. Server
 * and cache contents are set up before the run starts.
 */
#include "CatalogOnlineFixture.h"

#include "plex/PMSClient.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpServer::Reply;

// Missing posters of a collection's members, found in the Plex film library and then on Cinemeta.
class CatalogPosters : public CatalogOnlineTest {
  protected:
    // The collection is number 1, the id that prefetch() and the tests pass to
    // startPosterPrefetch().
    CatalogStore& openWith(const QStringList& members) {
        return openOnline({collectionOf(1, QStringLiteral("Top"), catalogSource(), members, {}, 100)});
    }
    // Cinemeta knows the title (with a poster unless told otherwise).
    void onCinemeta(const QString& id, const char* type = "movie", bool poster = true) {
        // The type is part of the address as well as the record, so a title registered as a series
        // is not found when asked for as a movie.
        QJsonObject meta{{QStringLiteral("id"), id},
                         {QStringLiteral("type"), QLatin1String(type)},
                         {QStringLiteral("name"), QStringLiteral("Cinemeta ") + id},
                         {QStringLiteral("releaseInfo"), QStringLiteral("2003")}};
        if (poster) meta.insert(QStringLiteral("poster"), QStringLiteral("https://img.example/") + id);
        cinemeta.setMeta(QLatin1String(type), id, meta);
    }
    CatalogMeta withPoster(const QString& id) {
        CatalogMeta m = meta(id);
        // The cached- part sets this address apart from the one Cinemeta serves for the same id,
        // so a needless overwrite would show.
        m.posterURL = QStringLiteral("https://img.example/cached-") + id;
        return m;
    }
    void prefetch(CatalogStore& s) {
        s.startPosterPrefetch(uuid(1), &config);
        // The store drops a run from this map when it ends, so an empty map means the results are
        // in. The clock stands still meanwhile, so a reply with a delay would not arrive here.
        ASSERT_TRUE(spinUntil([&] { return s.posterPrefetchTasks().isEmpty(); }));
    }
    // Gives no value both for a title that is not cached and for one cached without a poster.
    std::optional<QString> poster(const QString& id) { return store().metaCache().value(id).posterURL; }
};

TEST_F(CatalogPosters, WithoutATokenOnlyCinemetaIsAskedInMemberOrder) {
    config.setToken(QString());
    auto& s = openWith({tt(1), tt(2), tt(3), tt(4), tt(5), tt(6)});
    // Members 1, 3 and 4 need nothing. Members 2 and 5 are not cached and are asked for as movies,
    // while 6 has a record without a poster whose type sends the request to series.
    s.cacheMeta(
        {withPoster(tt(1)), withPoster(tt(3)), withPoster(tt(4)), meta(tt(6), QStringLiteral("series"))});
    for (int i : {2, 5})
        onCinemeta(tt(i));
    onCinemeta(tt(6), "series");

    prefetch(s);
    EXPECT_EQ(network->metaAsked,
              (QStringList{QStringLiteral("movie/") + tt(2), QStringLiteral("movie/") + tt(5),
                           QStringLiteral("series/") + tt(6)}));
    EXPECT_EQ(pms.server().requestCount(), 0);
    // The fetched record replaces the cached one whole.
    EXPECT_EQ(s.metaCache().value(tt(6)).name, QStringLiteral("Cinemeta ") + tt(6));
    EXPECT_EQ(poster(tt(6)), QStringLiteral("https://img.example/") + tt(6));
    EXPECT_EQ(poster(tt(1)), QStringLiteral("https://img.example/cached-") + tt(1));

    // Nothing missing any more: no request at all, and no task kept.
    network->metaAsked.clear();
    s.startPosterPrefetch(uuid(1), &config);
    // The check follows the call without spinning, so a run started in vain would still be in the
    // map and be noticed.
    EXPECT_TRUE(s.posterPrefetchTasks().isEmpty());
    EXPECT_TRUE(network->metaAsked.isEmpty());
}

// Covers the three cases of a film Plex holds: with artwork, without artwork, and with a poster
// already cached, which is left alone.
TEST_F(CatalogPosters, PlexArtworkIsStoredAsAPathWithoutTheToken) {
    const QString withArt = plexFilm(tt(1), QStringLiteral("Plex One"));
    pms.item(plexFilm(tt(2), QStringLiteral("Plex Two")))->artwork = false;
    plexFilm(tt(3), QStringLiteral("Plex Three"));
    auto& s = openWith({tt(1), tt(2), tt(3)});
    s.cacheMeta({withPoster(tt(3))});
    onCinemeta(tt(2));

    prefetch(s);
    // The expected path is made of the item's key and the time it was added, as the fake server
    // reports its thumbnails.
    const QString path =
        QStringLiteral("/library/metadata/%1/thumb/%2").arg(withArt).arg(pms.item(withArt)->addedAt);
    const CatalogMeta one = s.metaCache().value(tt(1));
    EXPECT_EQ(one.posterURL, QStringLiteral("plex-artwork:") + path);
    EXPECT_EQ(one.name, QStringLiteral("Plex One"));
    EXPECT_EQ(one.year, QStringLiteral("1999"));
    // Held by Plex without artwork: Cinemeta's record under Plex's title and year.
    const CatalogMeta two = s.metaCache().value(tt(2));
    EXPECT_EQ(two.posterURL, QStringLiteral("https://img.example/") + tt(2));
    EXPECT_EQ(two.name, QStringLiteral("Plex Two"));
    EXPECT_EQ(two.year, QStringLiteral("1999"));
    EXPECT_EQ(poster(tt(3)), QStringLiteral("https://img.example/cached-") + tt(3));
    // Only the film without artwork goes on to Cinemeta; tt1 was settled by Plex and tt3 needed
    // nothing.
    EXPECT_EQ(network->metaAsked, QStringList{QStringLiteral("movie/") + tt(2)});

    // The token went to the server in a header, and nowhere into what is kept.
    EXPECT_EQ(pms.server().lastRequest().header("X-Plex-Token"), pms.token.toUtf8());
    // The metadata cache is saved after a delay, so the file is read only once the clock has
    // passed it.
    clock.advance(300ms);
    const QByteArray saved = bytes("catalog-meta.json");
    EXPECT_TRUE(saved.contains(path.toUtf8()));
    EXPECT_FALSE(saved.contains(pms.token.toUtf8()));
    // The marked path is what the Plex client turns into an address and a request that carries the token.
    const auto artwork = PlexArtworkPath::fromStored(*one.posterURL);
    // The stored value has to survive the way back: the prefix marks it as a Plex path, and the
    // client adds server and token only when a request is built.
    ASSERT_TRUE(artwork);
    const PMSClient client(pms.baseURL(), pms.token, QStringLiteral("c"), &clock);
    const auto request = client.artworkRequest(client.artworkAddress(*artwork));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url.path(), path);
}

// Plex does hold this film, but without the section listing it cannot be matched, so the name
// comes from Cinemeta as well. The error must not end the run.
TEST_F(CatalogPosters, AFailedPlexListingLeavesEverythingToCinemeta) {
    plexFilm(tt(1), QStringLiteral("Plex One"));
    pms.script("GET", QStringLiteral("/library/sections"), Reply::withStatus(500), -1);
    auto& s = openWith({tt(1)});
    onCinemeta(tt(1));
    prefetch(s);
    EXPECT_EQ(poster(tt(1)), QStringLiteral("https://img.example/") + tt(1));
    EXPECT_EQ(s.metaCache().value(tt(1)).name, QStringLiteral("Cinemeta ") + tt(1));
}

TEST_F(CatalogPosters, OneRunPerCollectionAtATime) {
    config.setToken(QString());
    auto& s = openWith({tt(1), tt(2)});
    onCinemeta(tt(1), "movie", false); // answers, but without a poster
    // The delayed 404 keeps the run open until the clock moves 5 s, and it also shows that a
    // missing title does not stop the run from finishing.
    cinemeta.server()
        .on("GET", QStringLiteral("/meta/movie/") + tt(2) + QStringLiteral(".json"))
        .reply(Reply::withStatus(404).after(5s));
    s.startPosterPrefetch(uuid(1), &config);
    // The second call comes while the first run is in the map and is ignored; a parallel run would
    // have made four look-ups instead of two.
    s.startPosterPrefetch(uuid(1), &config);
    EXPECT_EQ(s.posterPrefetchTasks().size(), 1);
    ASSERT_TRUE(spinUntil([&] { return cinemeta.server().requestCount() == 2; }));
    clock.advance(5s);
    ASSERT_TRUE(spinUntil([&] { return s.posterPrefetchTasks().isEmpty(); }));
    EXPECT_EQ(network->metaAsked.size(), 2);
    EXPECT_FALSE(poster(tt(1)));

    // Still without posters: the next run asks again.
    s.startPosterPrefetch(uuid(1), &config);
    // The request count is cumulative: two from the first run and two from this one. Neither the
    // answer without a poster nor the 404 is remembered as final.
    ASSERT_TRUE(spinUntil([&] { return cinemeta.server().requestCount() == 4; }));
    clock.advance(5s);
    ASSERT_TRUE(spinUntil([&] { return s.posterPrefetchTasks().isEmpty(); }));
    EXPECT_EQ(network->metaAsked.size(), 4);
}

TEST_F(CatalogPosters, FourAtATimeAndWrittenInBatchesOfEight) {
    config.setToken(QString());
    QStringList members;
    for (int i = 1; i <= 20; ++i) {
        members.append(tt(i));
        onCinemeta(tt(i));
    }
    auto& s = openWith(members);
    QList<qsizetype> sizes;
    // Connected after opening, so only changes made by the run are recorded. Each entry is the
    // cache size at the moment of the signal.
    QObject::connect(&s, &CatalogStore::metaCacheChanged, [&] { sizes.append(s.metaCache().size()); });
    prefetch(s);
    EXPECT_EQ(network->mostMetaAtOnce, 4);
    // Twenty results make two full batches of eight and a last one of four, which must be flushed
    // when the run ends.
    EXPECT_EQ(sizes, (QList<qsizetype>{8, 16, 20}));
    EXPECT_TRUE(s.hasPendingMetaSave());
    clock.advance(300ms);
    EXPECT_EQ(json("catalog-meta.json").object().size(), 20);
}

TEST_F(CatalogPosters, AStoreThatGoesAwayEndsItsRun) {
    config.setToken(QString());
    auto& s = openWith({tt(1)});
    cinemeta.server()
        .on("GET", QStringLiteral("/meta/movie/") + tt(1) + QStringLiteral(".json"))
        .reply(Reply::stall());
    s.startPosterPrefetch(uuid(1), &config);
    // The handle is copied out first, because after closeStore() neither the store nor its task
    // map may be used.
    const TaskHandle task = s.posterPrefetchTasks().value(uuid(1));
    // Waiting for the request makes sure the store closes during a fetch. The reply never comes
    // and the clock is not advanced, so only the closing can end the task.
    ASSERT_TRUE(spinUntil([&] { return cinemeta.server().requestCount() == 1; }));
    closeStore();
    ASSERT_TRUE(spinUntil([&] { return task.isFinished(); }));
}

} // namespace
} // namespace qm::test
