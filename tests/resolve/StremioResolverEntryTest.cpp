/*
 * Checks how a link becomes a resolution: parseLink reads a type and id, the cinemeta fake
 * supplies metadata, a release gate compares dates with the test clock, and only then is the
 * torrentio fake asked for stream rows. Failures arrive as a ResolveError whose case tells them
 * apart. Fakes, clock and log lines belong to the fixture, so a test sets up its answers first,
 * then resolves, then reads the requests and the log.
 */
#include <gtest/gtest.h>

#include "ResolveWorld.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using Error = StremioResolver::ResolveError;
using Reply = qm::test::FakeHttpServer::Reply;

namespace {

struct EntryTest : test::ResolveWorld {
    StremioResolver::Resolution resolve(const QString& link) {
        return drive(resolver().resolve(link), clock);
    }
    // For tests that need only the error case. If the link resolves, ADD_FAILURE has already
    // failed the test, and the case returned after it is there only because the function must
    // return something.
    Error::Case failure(const QString& link) {
        try {
            resolve(link);
        } catch (const Error& e) {
            return e.errorCase();
        }
        ADD_FAILURE() << "resolved " << link.toStdString();
        return Error::Case::onlyRecordings;
    }
    // No country is set, which is why an episode of this show has no original language. The
    // open-ended year must reach the resolution unchanged.
    void show(const QString& id, QJsonArray videos) {
        cinemeta.setMeta(QStringLiteral("series"), id,
                         {{QStringLiteral("id"), id},
                          {QStringLiteral("name"), QStringLiteral("Show")},
                          {QStringLiteral("year"), QStringLiteral("2019–")},
                          {QStringLiteral("runtime"), QStringLiteral("45 min")},
                          {QStringLiteral("videos"), videos}});
    }
    static QJsonObject episode(int season, int number, const QString& released) {
        return {{QStringLiteral("season"), season},
                {QStringLiteral("episode"), number},
                {QStringLiteral("name"), QStringLiteral("E")},
                {QStringLiteral("released"), released}};
    }
};

} // namespace

TEST(StremioLink, ParsesWebLinksIdsAndEpisodeIds) {
    struct Case {
        const char* link;
        std::optional<StremioResolver::ParsedLink> parsed;
    };
    const auto movie = [](const char* id) {
        return StremioResolver::ParsedLink{QStringLiteral("movie"), QString::fromLatin1(id)};
    };
    const auto series = [](const char* id) {
        return StremioResolver::ParsedLink{QStringLiteral("series"), QString::fromLatin1(id)};
    };
    // A path of the form detail/type/id gives its own type, also with its slashes percent-encoded,
    // and a query after the id is cut off. A bare id has no type, so its form decides:
    // tt7654321:1:2 is a series, tt1234567 a movie.
    const Case cases[] = {
        {"https://web.stremio.com/#/detail/movie/tt1234567?x", movie("tt1234567")},
        {"stremio:///detail/series/tt7654321", series("tt7654321")},
        {"https://web.stremio.com/#/detail/series/tt7654321:1:2", series("tt7654321:1:2")},
        {"tt7654321:1:2", series("tt7654321:1:2")},
        {"tt1234567", movie("tt1234567")},
        {"https://web.stremio.com/#%2Fdetail%2Fmovie%2Ftt1234567", movie("tt1234567")},
        {"watch tt12345 tonight", std::nullopt}, // too few digits for an id
        {"no id here", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StremioResolver::parseLink(QString::fromUtf8(c.link)), c.parsed) << c.link;
}

TEST(StremioLink, OriginalLanguageOfOneProductionCountry) {
    EXPECT_EQ(StremioResolver::originalLanguage(QStringLiteral("South Korea")), QStringLiteral("KOR"));
    EXPECT_EQ(StremioResolver::originalLanguage(QStringLiteral("  Japan ")), QStringLiteral("JPN"));
    EXPECT_EQ(StremioResolver::originalLanguage(QStringLiteral("Türkiye")), QStringLiteral("TUR"));
    // The lookup takes a single country name, trims outer spaces and matches case exactly, so a
    // list or a lower-case name gives no language.
    EXPECT_EQ(StremioResolver::originalLanguage(QStringLiteral("France, Germany")), std::nullopt);
    EXPECT_EQ(StremioResolver::originalLanguage(QStringLiteral("japan")), std::nullopt);
    EXPECT_EQ(StremioResolver::originalLanguage(std::nullopt), std::nullopt);
    // Pins the size of the table, so adding or removing a country means changing this number too.
    EXPECT_EQ(StremioResolver::countryLanguages().size(), 24);
}

TEST_F(EntryTest, FilmCarriesCinemetaFactsAndCountsEveryRow) {
    film(QStringLiteral("tt1234567"), QStringLiteral("Alpha"), QStringLiteral("2019"),
         QStringLiteral("2h 28min"), QStringLiteral("South Korea"));
    torrentio.setStreams(QStringLiteral("movie"), QStringLiteral("tt1234567"),
                         {torrentioRow(QStringLiteral("Alpha.2019.1080p.WEB-DL.x264-GRP.mkv"), 3'000'000'000),
                          test::FakeStremioAddon::torrentioRow(
                              QStringLiteral("Alpha.2019.720p"), QStringLiteral("720p"),
                              QStringLiteral("1 GB"), 3, true, QStringLiteral("magnet:?xt=urn:btih:abc"))});

    const auto r = resolve(QStringLiteral("https://web.stremio.com/#/detail/movie/tt1234567"));
    EXPECT_EQ(r.title, QStringLiteral("Alpha"));
    EXPECT_EQ(r.year, QStringLiteral("2019"));
    EXPECT_EQ(r.id, QStringLiteral("tt1234567"));
    // "2h 28min" is 2 × 60 + 28 = 148.
    EXPECT_EQ(r.runtimeMinutes, 148);
    EXPECT_EQ(r.originalLanguage, QStringLiteral("KOR"));
    EXPECT_EQ(r.rawStreamCount, 2); // the row without a web link counts, though it gives no candidate
    ASSERT_EQ(r.streams.size(), 1u);
    EXPECT_EQ(r.streams[0].filename, QStringLiteral("Alpha.2019.1080p.WEB-DL.x264-GRP.mkv"));
    EXPECT_EQ(torrentio.streamConfigs, QStringList{QStringLiteral("realdebrid=RDTESTKEY")});

    // The same by its bare id, now from the cache.
    EXPECT_EQ(resolve(QStringLiteral("tt1234567")).streams.size(), 1u);
    // Both links parse to movie/tt1234567, so the second finds the entry left by the first. The
    // log counts the 1 candidate, not the 2 raw rows.
    EXPECT_TRUE(logged(QStringLiteral("[resolve] movie/tt1234567 cache-fresh 1 streams")));
}

TEST_F(EntryTest, YearFallsBackToReleaseInfoAndTheGateToTheDate) {
    cinemeta.setMeta(QStringLiteral("movie"), QStringLiteral("tt1000001"),
                     {{QStringLiteral("name"), QStringLiteral("Span")},
                      {QStringLiteral("releaseInfo"), QStringLiteral("2019–2021")}});
    // The range from releaseInfo is used whole. No streams were set for this id, and the resolve
    // still returns rather than throws.
    EXPECT_EQ(resolve(QStringLiteral("tt1000001")).year, QStringLiteral("2019–2021"));

    // No year at all: the released date alone decides (the clock stands at 2026-01-01).
    cinemeta.setMeta(QStringLiteral("movie"), QStringLiteral("tt1000002"),
                     {{QStringLiteral("name"), QStringLiteral("Out")},
                      {QStringLiteral("released"), QStringLiteral("2025-12-31T00:00:00.000Z")}});
    EXPECT_EQ(resolve(QStringLiteral("tt1000002")).year, QString());

    // The year 2026 is already the clock's year, so it is the date, one day ahead, that holds this
    // film back.
    cinemeta.setMeta(QStringLiteral("movie"), QStringLiteral("tt1000003"),
                     {{QStringLiteral("name"), QStringLiteral("Soon")},
                      {QStringLiteral("year"), QStringLiteral("2026")},
                      {QStringLiteral("released"), QStringLiteral("2026-01-02T00:00:00.000Z")}});
    // Written out instead of calling failure(), because the error's released and year values are
    // checked too.
    try {
        resolve(QStringLiteral("tt1000003"));
        ADD_FAILURE() << "resolved an unreleased film";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorCase(), Error::Case::notReleasedYet);
        EXPECT_EQ(e.released(), QStringLiteral("2026-01-02T00:00:00.000Z"));
        EXPECT_EQ(e.year(), QStringLiteral("2026"));
    }
    EXPECT_TRUE(
        logged(QStringLiteral("[resolve] movie/tt1000003 Soon not released yet (2026-01-02T00:00:00.000Z)")));
    // Shows that the gate comes before the stream request: the addon got none for this id.
    EXPECT_TRUE(torrentio.server()
                    .requestsTo(QStringLiteral("/realdebrid=RDTESTKEY/stream/movie/tt1000003.json"))
                    .isEmpty());
}

TEST_F(EntryTest, LinksThatNameNoFilmFailBeforeAnyRequest) {
    EXPECT_EQ(failure(QStringLiteral("no id here")), Error::Case::badLink);
    EXPECT_EQ(failure(QStringLiteral("https://web.stremio.com/#/detail/series/tt7654321")),
              Error::Case::episodeRequired);
    // Ids that are not IMDb ids would go into request paths and file names.
    EXPECT_EQ(failure(QStringLiteral("detail/movie/..%2F..%2Fother")), Error::Case::badLink);
    EXPECT_EQ(failure(QStringLiteral("detail/movie/kitsu:1")), Error::Case::badLink);
    // Has to stay above the lookups below, which do send requests; up to here the sum over both
    // fakes is 0.
    EXPECT_EQ(cinemeta.server().requestCount() + torrentio.server().requestCount(), 0);

    EXPECT_EQ(failure(QStringLiteral("tt7777777")), Error::Case::noMeta); // Cinemeta 404
    EXPECT_TRUE(logged(QStringLiteral("[resolve] movie/tt7777777 metadata lookup failed: Cinemeta has no "
                                      "record for that title — try a different movie")));
    // The 404 above gives noMeta, a title that is unknown, while a 500 gives metaNetworkError, a
    // lookup that did not work.
    cinemeta.server().on("GET", QStringLiteral("/meta/movie/tt7777778.json")).reply(Reply::withStatus(500));
    EXPECT_EQ(failure(QStringLiteral("tt7777778")), Error::Case::metaNetworkError);
}

TEST_F(EntryTest, EpisodesByTheirNumbersWithTheirOwnReleaseGate) {
    // With the clock at 2026-01-01, episode 10:3 is out and 10:4 is two months away. Season 1
    // episode 2 is left out, and the lookup of 1:2 further down relies on that.
    show(QStringLiteral("tt7654321"), {episode(1, 1, QStringLiteral("2024-01-01T00:00:00.000Z")),
                                       episode(10, 3, QStringLiteral("2025-06-01T00:00:00.000Z")),
                                       episode(10, 4, QStringLiteral("2026-03-01T00:00:00.000Z"))});
    torrentio.setStreams(QStringLiteral("series"), QStringLiteral("tt7654321:10:3"),
                         {torrentioRow(QStringLiteral("Show.S10E03.1080p.WEB.h264-GRP.mkv"), 900'000'000)});

    const auto r = resolve(QStringLiteral("https://web.stremio.com/#/detail/series/tt7654321:10:3"));
    // Season and episode are padded to two digits, and the name is the show's, not the episode's
    // "E".
    EXPECT_EQ(r.title, QStringLiteral("Show - S10E03"));
    EXPECT_EQ(r.id, QStringLiteral("tt7654321:10:3"));
    EXPECT_EQ(r.year, QStringLiteral("2019–"));
    EXPECT_EQ(r.runtimeMinutes, 45);
    EXPECT_EQ(r.originalLanguage, std::nullopt);
    EXPECT_EQ(r.streams.size(), 1u);

    // Missing from the skeleton: still resolved by its numbers, without a gate.
    EXPECT_EQ(resolve(QStringLiteral("tt7654321:1:2")).title, QStringLiteral("Show - S01E02"));

    // Clears what the earlier resolves logged, so that the filter below sees only the lines of the
    // failing one.
    lines.clear();
    EXPECT_EQ(failure(QStringLiteral("tt7654321:10:4")), Error::Case::notReleasedYet);
    EXPECT_TRUE(lines.filter(QStringLiteral("not released")).isEmpty()); // episodes are not logged

    // A skeleton whose show id is no IMDb id names no episode.
    SeriesSkeleton odd;
    // The skeleton goes straight to resolveEpisode, so no link parsing takes part and the show id
    // has to be checked there. Its slashes and dots would otherwise change a request path.
    odd.seriesId = QStringLiteral("tt1/../x");
    try {
        drive(resolver().resolveEpisode(odd, std::nullopt, 1, 1), clock);
        ADD_FAILURE() << "resolved";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorCase(), Error::Case::badLink);
    }
}
