/*
 * Checks how a series' meta reply is parsed into a skeleton of numbered episodes, how that
 * skeleton sorts, filters and labels them, and how its cache shares one fetch among callers. Most
 * cases build a reply in memory and hand it to fromReply; one fetches from a fake addon, with
 * drive moving a recording clock. The cache case supplies a fetch that sleeps on a virtual clock,
 * so the clock must be advanced by hand before its tasks can finish. The label case changes the
 * process time zone and default locale and sets both to neutral values at its end.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include "support/ClockDriver.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StremioResolver.h"
#include "support/FakeStremioAddon.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using Reply = qm::test::FakeHttpServer::Reply;
using Error = StremioResolver::ResolveError;

namespace {

// An absent season or episode leaves its key out of the object, rather than writing null or 0. The
// arguments are inserted after `extra`, so they replace the same keys there; a number too large
// for int therefore comes in through `extra` with the argument left at nullopt.
QJsonObject video(std::optional<int> season, std::optional<int> episode, QJsonObject extra = {}) {
    if (season) extra.insert(QStringLiteral("season"), *season);
    if (episode) extra.insert(QStringLiteral("episode"), *episode);
    return extra;
}

// Wraps the videos in a named show and serializes it, so the cases go through fromReply's own JSON
// decoding. The name is needed: a meta without one is refused as noMeta.
SeriesSkeleton skeletonOf(QJsonArray videos, const QString& id = QStringLiteral("tt0000001")) {
    const QJsonObject meta{{QStringLiteral("name"), QStringLiteral("Show")},
                           {QStringLiteral("releaseInfo"), QStringLiteral("2008–2013")},
                           {QStringLiteral("runtime"), QStringLiteral("45m")},
                           {QStringLiteral("videos"), videos}};
    return SeriesSkeleton::fromReply(id, QJsonDocument(QJsonObject{{QStringLiteral("meta"), meta}}).toJson());
}

// Keeps the order of the episodes, so one comparison checks both which were kept and how they are
// sorted.
std::vector<std::pair<int, int>> numbers(const std::vector<EpisodeMeta>& episodes) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : episodes)
        out.emplace_back(e.season, e.episode);
    return out;
}

} // namespace

TEST(SeriesSkeleton, KeepsNumberedEpisodesInReplyOrder) {
    // Nine videos go in and four come out. Season 0, the missing season, the missing episode and
    // the two oversized numbers are dropped, while "number": 4 stands in for an absent episode.
    // 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits.
    const auto s =
        skeletonOf({video(0, 1), video(1, 2), video(1, 1), video(std::nullopt, 3),
                    video(1, std::nullopt, {{QStringLiteral("number"), 4}}), video(2, std::nullopt),
                    video(1, 2, {{QStringLiteral("name"), QStringLiteral("Twin")}}),
                    // Beyond the int range: dropped rather than wrapped into season 1 or episode 1.
                    video(std::nullopt, 1, {{QStringLiteral("season"), 4294967297.0}}),
                    video(1, std::nullopt, {{QStringLiteral("episode"), 4294967297.0}})});
    EXPECT_EQ(s.title, QStringLiteral("Show"));
    EXPECT_EQ(s.year, QStringLiteral("2008–2013"));
    EXPECT_EQ(s.runtimeMinutes, 45);
    EXPECT_EQ(numbers(s.episodes), (std::vector<std::pair<int, int>>{{1, 2}, {1, 1}, {1, 4}, {1, 2}}));
    EXPECT_EQ(s.seasons(), std::vector<int>{1});
    // The season view sorts by episode number, unlike `episodes`: 2, 1, 4, 2 becomes 1, 2, 2, 4.
    // The sort has to be stable for the twins to stay in place.
    const auto season1 = s.episodesInSeason(1);
    EXPECT_EQ(numbers(season1), (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 2}, {1, 4}}));
    EXPECT_EQ(season1[1].title, QStringLiteral("Episode 2")); // equal numbers keep reply order
    EXPECT_EQ(season1[2].title, QStringLiteral("Twin"));
    EXPECT_TRUE(s.episodesInSeason(0).empty());

    EXPECT_EQ(skeletonOf({video(3, 1), video(1, 1), video(2, 1), video(1, 2)}).seasons(),
              (std::vector<int>{1, 2, 3}));
}

TEST(SeriesSkeleton, EpisodeFieldFallbacks) {
    // The first video has only the second-choice keys, the second has both keys for title and
    // date, so the preferred one must win, and the third has none of them.
    const auto s =
        skeletonOf({video(2, 5,
                          {{QStringLiteral("title"), QStringLiteral("T")},
                           {QStringLiteral("firstAired"), QStringLiteral("2020-01-01T00:00:00Z")},
                           {QStringLiteral("description"), QStringLiteral("D")}}),
                    video(1, 7,
                          {{QStringLiteral("id"), QStringLiteral("tt0000001:1:7")},
                           {QStringLiteral("name"), QStringLiteral("N")},
                           {QStringLiteral("title"), QStringLiteral("ignored")},
                           {QStringLiteral("released"), QStringLiteral("2019-01-01T00:00:00.000Z")},
                           {QStringLiteral("firstAired"), QStringLiteral("2000-01-01T00:00:00Z")},
                           {QStringLiteral("overview"), QStringLiteral("O")},
                           {QStringLiteral("thumbnail"), QStringLiteral("https://img.example/t.jpg")}}),
                    video(1, 8)});
    ASSERT_EQ(s.episodes.size(), 3u);
    // The reply gave no id here, so one is built from the series id, season and episode.
    EXPECT_EQ(s.episodes[0].id, QStringLiteral("tt0000001:2:5"));
    EXPECT_EQ(s.episodes[0].title, QStringLiteral("T"));
    EXPECT_EQ(s.episodes[0].released, QStringLiteral("2020-01-01T00:00:00Z"));
    EXPECT_EQ(s.episodes[0].overview, QStringLiteral("D"));
    EXPECT_EQ(s.episodes[1].title, QStringLiteral("N"));
    EXPECT_EQ(s.episodes[1].released, QStringLiteral("2019-01-01T00:00:00.000Z"));
    EXPECT_EQ(s.episodes[1].overview, QStringLiteral("O"));
    EXPECT_EQ(s.episodes[1].thumbnail, QStringLiteral("https://img.example/t.jpg"));
    EXPECT_EQ(s.episodes[2].title, QStringLiteral("Episode 8"));
    EXPECT_FALSE(s.episodes[2].released);
}

TEST(SeriesSkeleton, ReleasedEpisodesAndLabels) {
    // It is 15:00 on 10 May, yet of that day's two episodes the one dated 00:00 counts as released
    // and the one dated 01:00 does not. A date that cannot be read (1x1) or is missing (1x5) does
    // not hold an episode back.
    const QDateTime now(QDate(2026, 5, 10), QTime(15, 0), Qt::UTC);
    const auto s =
        skeletonOf({video(2, 1, {{QStringLiteral("released"), QStringLiteral("2026-01-01T00:00:00.000Z")}}),
                    video(1, 2, {{QStringLiteral("released"), QStringLiteral("2026-05-10T00:00:00.000Z")}}),
                    video(1, 3, {{QStringLiteral("released"), QStringLiteral("2026-05-10T01:00:00.000Z")}}),
                    video(1, 4, {{QStringLiteral("released"), QStringLiteral("2026-05-11T00:00:00Z")}}),
                    video(1, 1, {{QStringLiteral("released"), QStringLiteral("someday")}}), video(1, 5)});
    EXPECT_EQ(numbers(s.releasedEpisodes(now)),
              (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 5}, {2, 1}}));

    // The label gives the day in the local time zone: midnight UTC is 01:00 on 20 January in
    // Berlin but 19:00 on 19 January in New York. The locale is fixed because it decides the
    // month's name, and tzset makes the C library read TZ again after each change.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EpisodeMeta e;
    e.released = QStringLiteral("2008-01-20T00:00:00.000Z");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    EXPECT_EQ(e.releasedLabel(), QStringLiteral("Jan 20, 2008"));
    qputenv("TZ", "America/New_York");
    tzset();
    EXPECT_EQ(e.releasedLabel(), QStringLiteral("Jan 19, 2008"));
    qputenv("TZ", "UTC");
    tzset();
    e.released = QStringLiteral("not a date");
    EXPECT_FALSE(e.releasedLabel());
    // Locale and time zone belong to the whole process, so tests that run later see what is left
    // here.
    QLocale::setDefault(QLocale::c());
}

TEST(SeriesSkeleton, RepliesWithoutANamedMetaAreNoMetaAndUndecodableOnesAFailure) {
    // A reply that does not decode says nothing about the show: it is a failure to try again, never
    // "no such show".
    const std::pair<const char*, Error::Case> cases[] = {
        {R"({})", Error::Case::noMeta},
        {R"({"meta":{"videos":[{"season":1,"episode":1}]}})", Error::Case::noMeta},
        {R"({"meta":{"name":3}})", Error::Case::metaNetworkError},
        {"<html>", Error::Case::metaNetworkError},
    };
    // A missing name and a name of the wrong type part ways: the first still decodes and gives
    // noMeta, the second fails to decode and is treated like a body that is not JSON.
    for (const auto& [body, expected] : cases) {
        try {
            SeriesSkeleton::fromReply(QStringLiteral("tt1"), body);
            ADD_FAILURE() << body;
        } catch (const Error& e) {
            EXPECT_EQ(e.errorCase(), expected) << body;
        }
    }
}

TEST(SeriesSkeleton, FetchReadsTheReferenceShow) {
    test::RecordingClock clock;
    test::FakeStremioAddon addon(&clock.inner);
    const auto s = drive(SeriesSkeleton::fetch(QStringLiteral("tt9200002"), addon.base(), clock), clock);
    EXPECT_EQ(s.seriesId, QStringLiteral("tt9200002"));
    EXPECT_EQ(addon.server().lastRequest().path, QStringLiteral("/meta/series/tt9200002.json"));
    EXPECT_EQ(numbers(s.episodes), (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}}));
    try {
        // An unknown id must come out as noMeta, not as a network error, which would invite
        // another try.
        drive(SeriesSkeleton::fetch(QStringLiteral("tt404"), addon.base(), clock), clock);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.errorCase(), Error::Case::noMeta);
    }
}

TEST(SeriesSkeletonCache, ConcurrentCallersShareOneFetch) {
    VirtualClock clock;
    SeriesSkeletonCache cache;
    int fetches = 0;
    std::optional<QString> failWith;
    // The counter goes up before the sleep, so it shows fetches started, and failWith is read
    // after it, so its value on waking decides the outcome. The number in the title tells which
    // fetch a result came from.
    auto fetch = [&]() -> QCoro::Task<SeriesSkeleton> {
        ++fetches;
        co_await clock.sleep(1s);
        if (failWith) throw Error(Error::Case::metaNetworkError);
        SeriesSkeleton s;
        s.seriesId = QStringLiteral("tt1");
        s.title = QStringLiteral("Fetch %1").arg(fetches);
        co_return s;
    };

    // The second caller arrives while the first one's fetch still sleeps: it must join that fetch
    // and get the same error, and the failure must leave no entry behind.
    failWith = QStringLiteral("down");
    auto a = test::startTask(cache.skeleton(QStringLiteral("tt1"), fetch));
    auto b = test::startTask(cache.skeleton(QStringLiteral("tt1"), fetch));
    clock.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return a.done() && b.done(); }));
    EXPECT_EQ(fetches, 1);
    EXPECT_THROW(a.result(), Error);
    EXPECT_THROW(b.result(), Error);
    EXPECT_FALSE(cache.contains(QStringLiteral("tt1")));

    failWith.reset();
    auto c = test::startTask(cache.skeleton(QStringLiteral("tt1"), fetch));
    auto d = test::startTask(cache.skeleton(QStringLiteral("tt1"), fetch));
    clock.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return c.done() && d.done(); }));
    EXPECT_EQ(fetches, 2); // the failure was not kept
    EXPECT_EQ(c.result().title, QStringLiteral("Fetch 2"));
    EXPECT_EQ(d.result().title, QStringLiteral("Fetch 2"));

    // Nobody advances the clock here, so this can finish only if the skeleton comes from the cache
    // without a fetch.
    EXPECT_EQ(test::runTask(cache.skeleton(QStringLiteral("tt1"), fetch)).title, QStringLiteral("Fetch 2"));
    EXPECT_EQ(fetches, 2);
}
