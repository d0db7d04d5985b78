/*
 * Runs the catalog client, the Cinemeta fetch and the stream decoding against a fake add-on server
 * on a simulated clock, so retry gaps and deadlines can be checked to the millisecond without
 * waiting for them. Most tests give the fake its replies, run a coroutine to its end with drive(),
 * then check both the decoded result and the requests that arrived. One table of bounded requests
 * feeds the deadline test and the size test. The Cinemeta base and the slow-search delay live
 * outside the fixture, so whatever sets them has to put them back.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <functional>

#include "support/ClockDriver.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/StremioCatalogClient.h"
#include "resolve/StremioResolver.h"
#include "platform/Http.h"
#include "resolve/StreamProvider.h"
#include "resolve/StremioUrls.h"
#include "support/FakeStremioAddon.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using Reply = qm::test::FakeHttpServer::Reply;
using Error = StremioResolver::ResolveError;
namespace Catalog = qm::StremioCatalogClient;

namespace {

// The id is the prefix with the index appended, so items(3, "tt5") gives tt50, tt51 and tt52. Sets
// with different prefixes can thus be told apart in a result.
QJsonArray items(int n, const QString& prefix = QStringLiteral("tt1")) {
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(QJsonObject{{QStringLiteral("id"), prefix + QString::number(i)},
                               {QStringLiteral("name"), QStringLiteral("Title %1").arg(i)},
                               {QStringLiteral("releaseInfo"), QStringLiteral("2001")}});
    return out;
}

// GoogleTest builds a new fixture for each test, so the clock, the fake's replies and the recorded
// times start fresh. The clock is declared before the add-on because the add-on takes its address,
// and reverse destruction keeps it alive for as long as the add-on.
struct StremioFixture : ::testing::Test {
    test::RecordingClock clock;
    test::FakeStremioAddon addon{&clock.inner};
    // Arrival times of requests on the simulated clock. The server's clearRequests() does not
    // empty this list, so a test that has already sent something clears it, subtracts a start time
    // or reads the last entry.
    std::vector<Millis> requestTimes;

    void SetUp() override {
        // The lambda captures this without a context object. That holds because the sending server
        // belongs to the add-on, a member of the same fixture, and so goes away with it.
        QObject::connect(
            &addon.server(), &test::FakeHttpServer::requestReceived,
            [this](const QByteArray&, const QString&) { requestTimes.push_back(clock.monotonic()); });
    }
    // Runs a fetch that is expected to throw and returns the error's case, so a test can compare
    // it in one line.
    Error::Case cinemetaFailure(const QString& path) {
        try {
            drive(StremioResolver::fetchCinemeta(addon.server().url(path), clock), clock);
        } catch (const Error& e) {
            return e.errorCase();
        }
        // ADD_FAILURE records the failure and carries on, while FAIL() would not compile here
        // because it returns void from a function that has a result. The value returned below
        // merely completes the signature; the test has already failed.
        ADD_FAILURE() << "no error";
        return Error::Case::badLink;
    }
};

} // namespace

TEST_F(StremioFixture, CinemetaRetriesOnceExceptOnNotFound) {
    const QString path = QStringLiteral("/meta/movie/tt1.json");
    // The listed replies are used in order: the first attempt gets the 500 and the retry gets the
    // body.
    addon.server().on("GET", path).replies({Reply::withStatus(500), Reply::json(R"({"meta":{"name":"A"}})")});
    EXPECT_EQ(drive(StremioResolver::fetchCinemeta(addon.server().url(path), clock), clock),
              QByteArray(R"({"meta":{"name":"A"}})"));
    // The clock starts at zero, so these are absolute times: the first request goes out at once
    // and the second 1.5 s later.
    EXPECT_EQ(requestTimes, (std::vector<Millis>{0ms, 1500ms}));

    // A single reply is given to each request on this path, so the retry fails as well and the
    // network error comes out.
    addon.server().on("GET", path).reply(Reply::withStatus(500));
    EXPECT_EQ(cinemetaFailure(path), Error::Case::metaNetworkError);

    addon.server().clearRequests();
    // A 404 is a definite answer that the title does not exist, so it gives noMeta after one
    // request instead of using up the retry.
    EXPECT_EQ(cinemetaFailure(QStringLiteral("/meta/movie/tt404.json")), Error::Case::noMeta);
    EXPECT_EQ(addon.server().requestCount(), 1);

    addon.server().clearRequests();
    // The dropped connection earns a retry, and the outcome of that retry decides the error: its
    // 404 turns the result into noMeta, not metaNetworkError.
    addon.server()
        .on("GET", path)
        .replies({Reply::stall(Reply::Behavior::CloseWithoutReply), Reply::withStatus(404)});
    EXPECT_EQ(cinemetaFailure(path), Error::Case::noMeta);
    EXPECT_EQ(addon.server().requestCount(), 2);
}

TEST_F(StremioFixture, CatalogPagesRetryOnceAndMapItems) {
    addon.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), items(150));
    // The genre has a list of its own beside the unfiltered one, so the sizes below show which of
    // the two was asked for: 3 items for Sci-Fi, 150 without a genre.
    addon.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), items(3, QStringLiteral("tt5")),
                     QStringLiteral("Sci-Fi"));

    auto page = drive(Catalog::catalog(addon.base(), QStringLiteral("movie"), QStringLiteral("top"),
                                       std::nullopt, 0, &clock),
                      clock);
    ASSERT_TRUE(page);
    // A page holds 100 items, so the 150 split into 100 at skip 0 and 50 at skip 100.
    EXPECT_EQ(page->size(), 100u);
    EXPECT_EQ(page->at(0).year, QStringLiteral("2001"));
    EXPECT_EQ(page->at(0).mediaType, QStringLiteral("movie"));
    // With no genre and a skip of 0 the path has no extras segment at all.
    EXPECT_EQ(addon.server().lastRequest().path, QStringLiteral("/catalog/movie/top.json"));

    page = drive(Catalog::catalog(addon.base(), QStringLiteral("movie"), QStringLiteral("top"), std::nullopt,
                                  100, &clock),
                 clock);
    EXPECT_EQ(page->size(), 50u);
    page = drive(Catalog::catalog(addon.base(), QStringLiteral("movie"), QStringLiteral("top"),
                                  QStringLiteral("Sci-Fi"), 0, &clock),
                 clock);
    EXPECT_EQ(page->size(), 3u);
    EXPECT_EQ(addon.server().lastRequest().path, QStringLiteral("/catalog/movie/top/genre=Sci-Fi.json"));
    // A genre holding the extras' own separators arrives whole.
    addon.setCatalog(QStringLiteral("series"), QStringLiteral("top"), items(2, QStringLiteral("tt6")),
                     QStringLiteral("Action & Adventure=1"));
    page = drive(Catalog::catalog(addon.base(), QStringLiteral("series"), QStringLiteral("top"),
                                  QStringLiteral("Action & Adventure=1"), 100, &clock),
                 clock);
    // The optional tells failure from emptiness: a page past the end is a present but empty list,
    // while a failed request gives no value.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 0u); // the genre's only page is below skip 100
    page = drive(Catalog::catalog(addon.base(), QStringLiteral("series"), QStringLiteral("top"),
                                  QStringLiteral("Action & Adventure=1"), 0, &clock),
                 clock);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ(page->at(0).id, QStringLiteral("tt60"));

    // An empty page is an answer: one request, no retry.
    addon.server().clearRequests();
    page = drive(Catalog::catalog(addon.base(), QStringLiteral("series"), QStringLiteral("none"),
                                  std::nullopt, 0, &clock),
                 clock);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty());
    EXPECT_EQ(addon.server().requestCount(), 1);

    // 500 twice: two requests 1.5 s apart, then nothing.
    const QString broken = QStringLiteral("/catalog/movie/broken.json");
    addon.server().on("GET", broken).reply(Reply::withStatus(500));
    // Earlier requests of this test are still in the list, and the clock may have moved on, so the
    // list is emptied and the times below are taken relative to start.
    requestTimes.clear();
    const Millis start = clock.monotonic();
    EXPECT_FALSE(drive(Catalog::catalog(addon.base(), QStringLiteral("movie"), QStringLiteral("broken"),
                                        std::nullopt, 0, &clock),
                       clock));
    ASSERT_EQ(requestTimes.size(), 2u);
    EXPECT_EQ(requestTimes[0] - start, 0ms);
    EXPECT_EQ(requestTimes[1] - start, 1500ms);

    // A malformed first answer, then a good one.
    const QString flaky = QStringLiteral("/catalog/movie/flaky.json");
    // The numeric id makes the first body undecodable, and that counts as a failure worth a retry
    // even though the status was fine. The second item has no name, so its id "tt7" is expected as
    // the name.
    addon.server()
        .on("GET", flaky)
        .replies({Reply::json("{\"metas\":[{\"id\":1}]}"), Reply::json(R"({"metas":[{"id":"tt7"}]})")});
    page = drive(Catalog::catalog(addon.base(), QStringLiteral("movie"), QStringLiteral("flaky"),
                                  std::nullopt, 0, &clock),
                 clock);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->at(0).name, QStringLiteral("tt7"));
}

TEST_F(StremioFixture, WhatAnSdkAddonSendsIsRead) {
    // "year" as a number (the SDK gives it no type) in catalog items, film and series meta.
    addon.setCatalog(QStringLiteral("movie"), QStringLiteral("top"),
                     QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("tt1")},
                                            {QStringLiteral("year"), 2019}}});
    const auto page = drive(Catalog::catalog(addon.base(), QStringLiteral("movie"), QStringLiteral("top"),
                                             std::nullopt, 0, &clock),
                            clock);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->at(0).year, QStringLiteral("2019"));
    // One request shows that the numeric year was accepted on the first try; a decoding failure
    // would have caused a second.
    EXPECT_EQ(addon.server().requestCount(), 1);

    // A search below a base that ends in "/" sends no empty path segment, and its query round-trips.
    addon.setSearch(QStringLiteral("series"), QStringLiteral("C++ & co"), items(2));
    // The configuration becomes a path segment, so the base path ends as "/lang=en/". Joining
    // "/catalog" to that unchanged would give a double slash.
    QUrl base = addon.base(QStringLiteral("lang=en"));
    base.setPath(base.path() + QLatin1Char('/'));
    EXPECT_EQ(
        drive(Catalog::search(base, QStringLiteral("series"), QStringLiteral("C++ & co"), &clock), clock)
            .size(),
        2u);
    // The fake records the query after decoding. A bare "+" read as a space, or an unescaped "&"
    // taken as a separator, would show up here.
    EXPECT_EQ(addon.searches, QStringList{QStringLiteral("C++ & co")});
}

TEST_F(StremioFixture, IdsFromOutsideStayBelowTheAddonBase) {
    const QUrl keyed = addon.base(QStringLiteral("realdebrid=KEY"));
    // Forward and backward slashes are both tried, since URL handling may treat a backslash as a
    // separator too.
    for (const QString& id : {QStringLiteral("../../../other/x"), QStringLiteral("..\\..\\other")}) {
        SCOPED_TRACE(id.toStdString());
        addon.server().clearRequests();
        EXPECT_FALSE(drive(Catalog::meta(keyed, QStringLiteral("movie"), id, &clock), clock));
        ASSERT_EQ(addon.server().requestCount(), 1);
        // The raw path is checked because in a decoded one an escaped slash looks just like a real
        // separator. The id has to stay inside the segment after "meta/movie/", below the key.
        EXPECT_TRUE(
            addon.server().lastRequest().rawPath.startsWith(QLatin1String("/realdebrid=KEY/meta/movie/")))
            << addon.server().lastRequest().rawPath.toStdString();
    }
    // A step up is no id at all: nothing is sent.
    addon.server().clearRequests();
    EXPECT_FALSE(drive(Catalog::meta(keyed, QStringLiteral(".."), QStringLiteral("tt1"), &clock), clock));
    EXPECT_EQ(addon.server().requestCount(), 0);
}

TEST_F(StremioFixture, ManifestAndGenreChoices) {
    const auto manifest = drive(Catalog::manifest(addon.base(), &clock), clock);
    ASSERT_FALSE(manifest.catalogs.empty());
    // Genre choices come from the options of the extra field named "genre". Other fields such as
    // "skip" are passed over, and a missing extra list or a genre without options gives an empty
    // list.
    const QStringList genres = Catalog::genreOptions(manifest.catalogs[0].extra);
    EXPECT_FALSE(genres.isEmpty());
    EXPECT_TRUE(Catalog::genreOptions(std::nullopt).isEmpty());
    using Field = Catalog::StremioManifest::CatalogEntry::ExtraField;
    EXPECT_EQ(Catalog::genreOptions(std::vector<Field>{
                  {QStringLiteral("skip"), QStringList{QStringLiteral("x")}},
                  {QStringLiteral("genre"), QStringList{QStringLiteral("A"), QStringLiteral("B")}}}),
              (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_TRUE(Catalog::genreOptions(std::vector<Field>{{QStringLiteral("genre"), std::nullopt}}).isEmpty());

    // The body is decoded whatever the status; an undecodable one is thrown.
    addon.server().on("GET", QStringLiteral("/manifest.json")).reply(Reply::json(R"({"catalogs":[]})", 500));
    EXPECT_TRUE(drive(Catalog::manifest(addon.base(), &clock), clock).catalogs.empty());
    addon.server().on("GET", QStringLiteral("/manifest.json")).reply(Reply::text("<html>"));
    // The manifest comes back as a plain value, not an optional, so a body that cannot be decoded
    // has to surface as an exception.
    EXPECT_ANY_THROW(drive(Catalog::manifest(addon.base(), &clock), clock));
}

TEST_F(StremioFixture, SingleMetaAndStills) {
    const auto meta = drive(
        Catalog::meta(addon.base(), QStringLiteral("movie"), QStringLiteral("tt9100001"), &clock), clock);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, QStringLiteral("The Lantern Keeper"));
    EXPECT_TRUE(meta->posterURL);

    addon.server().clearRequests();
    EXPECT_FALSE(
        drive(Catalog::meta(addon.base(), QStringLiteral("movie"), QStringLiteral("tt404"), &clock), clock));
    // The missing title costs one request: single meta lookups are not retried.
    EXPECT_EQ(addon.server().requestCount(), 1);

    // stills() takes no base and reads the configured Cinemeta endpoint, so that endpoint is
    // pointed at the fake first.
    resolveEndpoints::setCinemetaBase(addon.base());
    addon.setMeta(QStringLiteral("movie"), QStringLiteral("tt3"),
                  QJsonObject{{QStringLiteral("background"), QStringLiteral("https://img.example/b.jpg")},
                              {QStringLiteral("trailerStreams"),
                               QJsonArray{QJsonObject{{QStringLiteral("ytId"), QStringLiteral("a")}},
                                          QJsonObject{{QStringLiteral("title"), QStringLiteral("no id")}},
                                          QJsonObject{{QStringLiteral("ytId"), QStringLiteral("c")}}}}});
    const auto stills = drive(Catalog::stills(QStringLiteral("movie"), QStringLiteral("tt3"), &clock), clock);
    // The reset comes before the assertions because a failing ASSERT leaves the test at once, and
    // later tests would then inherit the address of a server that is gone.
    resolveEndpoints::resetToDefaults();
    ASSERT_TRUE(stills);
    EXPECT_EQ(stills->background, QStringLiteral("https://img.example/b.jpg"));
    // The middle trailer has no ytId and is dropped; the others keep their order.
    EXPECT_EQ(stills->trailerIds, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
}

TEST_F(StremioFixture, SearchTrimsSkipsBlankAndJoinsBothKinds) {
    addon.setSearch(QStringLiteral("series"), QStringLiteral("The Office"), items(3, QStringLiteral("tt8")));
    addon.setSearch(QStringLiteral("movie"), QStringLiteral("The Office"), items(1, QStringLiteral("tt9")));

    EXPECT_TRUE(
        drive(Catalog::search(addon.base(), QStringLiteral("movie"), QStringLiteral("  \n "), &clock), clock)
            .empty());
    EXPECT_EQ(addon.server().requestCount(), 0);

    // Without a media type the search asks for both kinds, so it sends two requests and puts films
    // before series: 1 + 3 = 4 results, with the first series at index 1.
    const auto both = drive(Catalog::search(addon.base(), QStringLiteral("  The Office "), &clock), clock);
    ASSERT_EQ(both.size(), 4u);
    EXPECT_EQ(both[0].mediaType, QStringLiteral("movie"));
    EXPECT_EQ(both[1].mediaType, QStringLiteral("series"));
    EXPECT_EQ(addon.searches, (QStringList{QStringLiteral("The Office"), QStringLiteral("The Office")}));

    addon.setSearch(QStringLiteral("movie"), QStringLiteral("Fast & Furious"),
                    items(2, QStringLiteral("tt7")));
    EXPECT_EQ(drive(Catalog::search(addon.base(), QStringLiteral("movie"), QStringLiteral("Fast & Furious"),
                                    &clock),
                    clock)
                  .size(),
              2u);
    EXPECT_EQ(addon.searches.last(), QStringLiteral("Fast & Furious"));

    // A failed half contributes nothing.
    addon.server()
        .on("GET", QStringLiteral("/catalog/movie/top/search=The Office.json"))
        .reply(Reply::withStatus(503));
    // The film request now fails with 503, yet the call neither throws nor comes back empty: the
    // three series remain and move up to index 0.
    const auto shows = drive(Catalog::search(addon.base(), QStringLiteral("The Office"), &clock), clock);
    ASSERT_EQ(shows.size(), 3u);
    EXPECT_EQ(shows[0].mediaType, QStringLiteral("series"));
}

TEST_F(StremioFixture, SlowSearchWaitsBeforeEveryRequest) {
    addon.setSearch(QStringLiteral("movie"), QStringLiteral("x"), items(1));
    // The delay is given in seconds as a decimal, so 2.5 has to appear as exactly 2500 ms before
    // the request.
    Catalog::setSlowSearchDelay(2.5);
    const Millis start = clock.monotonic();
    EXPECT_EQ(
        drive(Catalog::search(addon.base(), QStringLiteral("movie"), QStringLiteral("x"), &clock), clock)
            .size(),
        1u);
    ASSERT_EQ(requestTimes.size(), 1u);
    EXPECT_EQ(requestTimes[0] - start, 2500ms);
    // A blank query neither waits nor sends.
    EXPECT_TRUE(
        drive(Catalog::search(addon.base(), QStringLiteral("movie"), QStringLiteral(" "), &clock), clock)
            .empty());
    EXPECT_EQ(requestTimes.size(), 1u);
    // The clock still stands where the first search left it, which shows that the blank query is
    // dropped before the delay and not after it.
    EXPECT_EQ(clock.monotonic() - start, 2500ms);
    // The delay is kept outside the fixture, so it has to be cleared or later searches would wait
    // as well.
    Catalog::setSlowSearchDelay(std::nullopt);
}

namespace {

// Whether an operation gave a result (false for nothing, an empty list or an error).
template <typename T> QCoro::Task<bool> succeeded(QCoro::Task<T> task) {
    // Brings calls with different result types down to one bool so that a single table can hold
    // them. The task is a by-value parameter and so lives in this coroutine's frame, which keeps
    // it valid while the await is suspended.
    try {
        const T value = co_await std::move(task);
        // if constexpr compiles just the matching branch, which is needed because a vector, a
        // manifest and a byte array have no has_value(). The latter two count as success whenever
        // they arrive, even with no catalogs inside, because their failures are thrown.
        if constexpr (std::is_same_v<T, std::vector<CatalogMeta>>)
            co_return !value.empty();
        else if constexpr (std::is_same_v<T, Catalog::StremioManifest> || std::is_same_v<T, QByteArray>)
            co_return true;
        else
            co_return value.has_value();
    } catch (const std::exception&) {
        // Turns a thrown failure into the same false that an empty optional gives.
        co_return false;
    }
}

// One row for each kind of request, with the limits it has to keep and a way to start it.
struct BoundedRequest {
    const char* name;
    // The limit for one attempt, from sending to the end of the body. A retry gets the full time
    // again.
    Millis deadline;
    // The largest body still accepted, this size included.
    qint64 maxBytes;
    bool retries;        // one more attempt 1.5 s after a failure
    QByteArray smallest; // a reply that gives a result
    // The base and clock are passed in at call time, so the table can be built without a fixture.
    std::function<QCoro::Task<bool>(const QUrl& base, Clock* clock)> run;
};

std::vector<BoundedRequest> boundedRequests() {
    const QString movie = QStringLiteral("movie");
    const QString id = QStringLiteral("tt1");
    const QByteArray items = R"({"metas":[{"id":"tt1"}]})";
    // The lambdas capture by copy because movie and id are locals that are gone once the table is
    // returned. Sizes are shifted to mebibytes: 4 << 20 is 4,194,304 bytes.
    return {
        {"manifest", 15s, 4 << 20, false, R"({"catalogs":[]})",
         [](const QUrl& base, Clock* clock) { return succeeded(Catalog::manifest(base, clock)); }},
        {"catalog page", 20s, 8 << 20, true, items,
         [=](const QUrl& base, Clock* clock) {
             return succeeded(Catalog::catalog(base, movie, QStringLiteral("top"), std::nullopt, 0, clock));
         }},
        {"search", 15s, 8 << 20, false, items,
         [=](const QUrl& base, Clock* clock) {
             return succeeded(Catalog::search(base, movie, QStringLiteral("x"), clock));
         }},
        {"single meta", 10s, 16 << 20, false, R"({"meta":{"id":"tt1"}})",
         [=](const QUrl& base, Clock* clock) { return succeeded(Catalog::meta(base, movie, id, clock)); }},
        {"stills", 12s, 16 << 20, false, R"({"meta":{}})",
         [=](const QUrl& base, Clock* clock) {
             // This changes state outside the table, so a test must call resetToDefaults() after
             // running a row.
             resolveEndpoints::setCinemetaBase(base);
             return succeeded(Catalog::stills(movie, id, clock));
         }},
        {"cinemeta meta", 15s, 16 << 20, true, R"({"meta":{"name":"A"}})",
         [=](const QUrl& base, Clock* clock) {
             return succeeded(
                 StremioResolver::fetchCinemeta(stremioUrls::meta(base, movie, id), *clock, CancelToken()));
         }},
    };
}

} // namespace

TEST_F(StremioFixture, EveryRequestEndsAtItsWholeDeadline) {
    for (const auto& c : boundedRequests()) {
        SCOPED_TRACE(c.name);
        addon.server().clearRequests();
        // The headers come halfway and then nothing: an idle limit would start counting again there.
        addon.server()
            .onRegex("GET", QStringLiteral(".*"))
            .reply(Reply::stall(Reply::Behavior::StallAfterHeaders).after(c.deadline / 2));
        const Millis start = clock.monotonic();
        // The task is started without drive(), because here the test itself has to move the clock
        // in exact steps.
        auto task = test::startTask(c.run(addon.base(), &clock));
        ASSERT_TRUE(test::spinUntil([&] { return addon.server().requestCount() == 1; }));
        // The clock may not move until the client's own limit is pending for the deadline.
        // Advancing earlier could skip past the moment the test wants to observe.
        ASSERT_TRUE(test::limitSleepsUntil(clock.inner, start + c.deadline));
        // A failed attempt shows in one of two ways: the task has ended, or a retrying request is
        // now in its pause before the second attempt.
        auto failed = [&] { return task.done() || clock.pendingPause(5s) != nullptr; };

        // Stops one millisecond short; a 15 s limit is probed at 14,999 ms. The headers came at
        // 7.5 s, so a limit restarted there would run to 22.5 s and fail the check after the next
        // step.
        clock.inner.advance(c.deadline - 1ms);
        EXPECT_FALSE(test::spinUntil(failed, 50ms)) << "gave up before its deadline";
        clock.inner.advance(1ms);
        ASSERT_TRUE(test::spinUntil(failed)) << "still waiting at its deadline";
        if (c.retries) {
            clock.inner.advance(1500ms);
            ASSERT_TRUE(test::spinUntil([&] { return addon.server().requestCount() == 2; }));
            // For the catalog page this is 20 s + 1.5 s = 21.5 s after the start. back() is used
            // because the list still holds the times of earlier rows.
            EXPECT_EQ(requestTimes.back() - start, c.deadline + 1500ms);
            // The second attempt's limit counts from its own request, so the catalog page gives up
            // for good at 41.5 s.
            ASSERT_TRUE(test::limitSleepsUntil(clock.inner, requestTimes.back() + c.deadline));
            clock.inner.advance(c.deadline);
        }
        EXPECT_FALSE(task.result());
        resolveEndpoints::resetToDefaults();
    }
}

TEST_F(StremioFixture, EveryReplyIsCappedInBytes) {
    for (const auto& c : boundedRequests()) {
        SCOPED_TRACE(c.name);
        // A valid reply padded with white space to the cap passes; one byte more fails.
        for (const qint64 size : {c.maxBytes, c.maxBytes + 1}) {
            QByteArray body = c.smallest;
            // JSON allows white space after the value, so the padding changes the size and not the
            // meaning. The 15-byte manifest body gets 4,194,289 spaces to reach its cap.
            body.append(size - body.size(), ' ');
            addon.server().onRegex("GET", QStringLiteral(".*")).reply(Reply::json(body));
            // For rows that retry, the oversized reply is served again on the second attempt, so
            // the outcome is still a failure.
            EXPECT_EQ(drive(c.run(addon.base(), &clock), clock), size == c.maxBytes) << size;
            resolveEndpoints::resetToDefaults();
        }
    }
}

TEST(StremioCatalogClient, SlowSearchDelayIsAPlainDecimal) {
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    // The whole text has to be a finite number with a decimal point: a comma, a leading space or
    // "inf" gives no value. A negative number does parse, so the sign is not checked at this
    // stage.
    const Case cases[] = {{"2.5", 2.5},
                          {"3", 3.0},
                          {"0", 0.0},
                          {"-1", -1.0},
                          {"2,5", std::nullopt},
                          {"soon", std::nullopt},
                          {" 2.5", std::nullopt},
                          {"", std::nullopt},
                          {"inf", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(Catalog::parseSlowSearchDelay(c.value), c.seconds) << c.value;
}

TEST(StremioCatalogClient, ResolveStalenessAfterTwoHours) {
    // The current time is passed in, so a fixed date makes the limits exact.
    const QDateTime now(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    LibraryTitle title;
    EXPECT_TRUE(isResolveStale(std::nullopt, now));
    EXPECT_TRUE(isResolveStale(title, now)); // never resolved
    title.resolvedAt = now.addSecs(-3600);
    EXPECT_FALSE(isResolveStale(title, now));
    // The two-hour limit itself still counts as fresh: 7200 s is not stale, 7201 s is.
    title.resolvedAt = now.addSecs(-7200);
    EXPECT_FALSE(isResolveStale(title, now));
    title.resolvedAt = now.addSecs(-7201);
    EXPECT_TRUE(isResolveStale(title, now));
}

TEST_F(StremioFixture, FakeAddonServesStreamRowsBelowConfigurationSegments) {
    using Addon = test::FakeStremioAddon;
    // Written in upper case on purpose for the check below, which expects the hash read from the
    // binge group in lower case.
    const QString hash = QStringLiteral("5ED618B0A693594F5DE3F0CE6A5F0D6BA6F57CA5");
    addon.setStreams(
        QStringLiteral("series"), QStringLiteral("tt9200002:1:2"),
        QJsonArray{Addon::cometRow(QStringLiteral("Show.S01E02.2160p"), QStringLiteral("2160p"),
                                   62599583744LL, 41, true, hash, QStringLiteral("https://c.example/p")),
                   Addon::torrentioRow(QStringLiteral("Show.S01E02.1080p"), QStringLiteral("1080p"),
                                       QStringLiteral("2.1 GB"), 12, false,
                                       QStringLiteral("https://t.example/r")),
                   Addon::mediafusionRow(QStringLiteral("Show.S01E02.720p"), QStringLiteral("720p"),
                                         943718400LL, 3, true, QStringLiteral("https://m.example/s"))});
    // A Comet provider on an aliased host reaches the fake over plain HTTP.
    addon.server().aliasHost(QStringLiteral("comet.example"));
    const auto comet = StreamProvider::comet(QStringLiteral("KEY"), QStringLiteral("comet.example"), true);
    ASSERT_TRUE(comet);
    const QUrl url =
        stremioUrls::streams(comet->base, QStringLiteral("series"), QStringLiteral("tt9200002:1:2"));
    // The HttpClient is a temporary that lasts until the end of this statement, so the task has to
    // be run to completion within it.
    const auto response = test::runTask(HttpClient(nullptr, &clock).send(HttpRequest(url)));
    ASSERT_EQ(response.status, 200);
    // The path starts with "/", so section 0 is empty and section 1 is the provider's
    // configuration segment. The fake must have seen that same segment.
    EXPECT_EQ(addon.streamConfigs, QStringList{comet->base.path().section(QLatin1Char('/'), 1, 1)});

    const auto rows = stremio::StremioStreamsResp::decode(response.body).streams;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].name->contains(QStringLiteral("⚡")));
    EXPECT_EQ(infoHash(rows[0].behaviorHints->bingeGroup, StreamProviderKind::comet), hash.toLower());
    EXPECT_EQ(rows[0].behaviorHints->videoSize, 62599583744LL);
    EXPECT_TRUE(rows[1].name->startsWith(QStringLiteral("[RD download] Torrentio\n1080p")));
    EXPECT_TRUE(rows[1].title->contains(QStringLiteral("👤 12 💾 2.1 GB")));
    EXPECT_EQ(*rows[2].name, QStringLiteral("MediaFusion RD 720P ⚡️"));
    // The size text is in binary megabytes: 943,718,400 / 1,048,576 = 900.0. The exact byte count
    // travels separately in videoSize.
    EXPECT_TRUE(rows[2].description->contains(QStringLiteral("💾 900.0 MB 👤 3")));
    EXPECT_EQ(rows[2].behaviorHints->videoSize, 943718400LL);
}
