/*
 * Runs the subtitle providers against fake OpenSubtitles, Stremio addon and relay servers on a
 * clock that the tests control. A search turns server replies into Candidates, and a download
 * turns one Candidate into decoded text plus a file in the cache folder. The fixture owns the
 * servers, the clock and the folder, and its scope member points the program's settings at them.
 * The request meter is shared between calls, so cases that send again while the clock stands still
 * reset it first. Parsing, matching and naming functions are also checked directly, without a
 * request.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "SubtitleFixtures.h"
#include "SubtitleServicesScope.h"
#include "platform/Files.h"
#include "support/ClockDriver.h"
#include "subtitles/sources/Funnel.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Providers.h"
#include "subtitles/sources/SubtitleLimits.h"
#include "support/FakeOpenSubtitles.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeSubtitleRelay.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using Reply = qm::test::FakeHttpServer::Reply;
using Candidate = Providers::Candidate;
using Err = Providers::Err;

namespace {

const QString kHash = QStringLiteral("8e245d9679d31e12");
const QString kVideo = QStringLiteral("The.Lantern.Keeper.2024.1080p.BluRay.x264-GRP.mkv");

// Ids count up from 1000 and no two releases are the same, so items(51) gives 1000 to 1050 with
// nothing for the search to merge. Tests that count candidates depend on that, and the relay test
// depends on the first id being 1000, the file it sets up.
QJsonArray items(int count, const QString& language = QStringLiteral("en")) {
    QJsonArray out;
    for (int i = 0; i < count; ++i)
        out.append(test::FakeOpenSubtitles::item(1000 + i, QStringLiteral("Release.%1").arg(i), language, i));
    return out;
}

// Keeps the order of the candidates, so comparing the result with a list checks ranking, merging
// and dropping in one step.
QStringList fileIds(const QList<Candidate>& candidates) {
    QStringList out;
    for (const auto& c : candidates)
        out << c.fileId;
    return out;
}

// Members are built in the order they are declared. The servers take a pointer to clock.inner, and
// scope calls services() and reads os.key, so clock must come first and scope must follow all
// three servers.
struct ProvidersFixture : ::testing::Test {
    test::RecordingClock clock;
    test::FakeOpenSubtitles os{&clock.inner};
    test::FakeStremioAddon addon{&clock.inner};
    test::FakeSubtitleRelay relay{&clock.inner};
    // services() runs here, while the fixture is still being built. It may use only members
    // declared above this line; cache, for instance, does not exist yet.
    test::SubtitleServicesScope scope{clock, services(), os.key};
    QTemporaryDir cache;

    AppConfig::SubtitleServices services() {
        // The addon and Cinemeta share one fake server, so a request count taken on addon covers
        // both kinds of call.
        AppConfig::SubtitleServices s;
        s.openSubtitlesApi = os.apiBase();
        s.subtitlesAddon = addon.base().toString();
        s.cinemeta = addon.base().toString();
        s.relay = relay.origin();
        return s;
    }
    // Finishes a task on the test clock, so waits inside it pass in fake time. Tests that must
    // stop between two waits use startTask and advance clock.inner themselves.
    template <typename T> T run(QCoro::Task<T> task) { return drive(std::move(task), clock, 10s); }
    // The video name is fixed to kVideo, which relScore is measured against. Leaving out the hash
    // makes the search go by IMDb id alone.
    Providers::SearchResult search(const QString& imdb, const QStringList& languages,
                                   std::optional<QString> hash = std::nullopt) {
        return run(Providers::searchOpenSubtitles(imdb, kVideo, languages, hash));
    }
    // One raw request for page 1, without the search logic around it. A failure reaches the caller
    // as an exception here, where searchOpenSubtitles would turn it into a note, so the rate limit
    // and deadline tests use this.
    QCoro::Task<QByteArray> imdbPage() {
        return Providers::openSubtitlesRequest(QStringLiteral("/subtitles"), "GET", std::nullopt,
                                               {{QStringLiteral("imdb_id"), QStringLiteral("9100001")},
                                                {QStringLiteral("languages"), QStringLiteral("en")},
                                                {QStringLiteral("page"), QStringLiteral("1")}});
    }
    // The folder is not created here; downloads are handed a path inside the temporary directory.
    QString folder() const { return cache.filePath(QStringLiteral("subs")); }
};

} // namespace

TEST_F(ProvidersFixture, SearchesByHashThenByImdbId) {
    os.setHashResults(
        kHash, {test::FakeOpenSubtitles::item(9950112,
                                              QStringLiteral("The.Lantern.Keeper.2024.1080p.BluRay.x264-GRP"),
                                              QStringLiteral("en"), 18342),
                test::FakeOpenSubtitles::item(9918830, QStringLiteral("The Lantern Keeper (2024) WEB"),
                                              QStringLiteral("en"), 40211, true)});
    // 9918830 is in both result sets so that merging has something to do, while 9961201 can come
    // from the id search alone and must end up without a hash match.
    os.setImdbResults(
        QStringLiteral("9100001"),
        {test::FakeOpenSubtitles::item(9918830, QStringLiteral("The Lantern Keeper (2024) WEB"),
                                       QStringLiteral("en"), 40211, true),
         test::FakeOpenSubtitles::item(9961201, QStringLiteral("The.Lantern.Keeper.2024.DVDRip.CD2"),
                                       QStringLiteral("fr"), 955)});

    // The id keeps its leading zero; the service redirects to its canonical form and the search follows.
    const auto result = search(QStringLiteral("tt09100001"),
                               {QStringLiteral("eng"), QStringLiteral("fra"), QStringLiteral("en")}, kHash);
    EXPECT_EQ(result.note, std::nullopt);
    // The order is not by download count: 9950112 with 18342 downloads stands before 9918830 with
    // 40211. The hash results come first, and the id search adds only what is new.
    ASSERT_EQ(fileIds(result.candidates),
              (QStringList{QStringLiteral("os:9950112"), QStringLiteral("os:9918830"),
                           QStringLiteral("os:9961201")}));

    const Candidate& first = result.candidates.at(0);
    EXPECT_EQ(first.provider, QStringLiteral("osrest"));
    EXPECT_EQ(first.lang, QStringLiteral("eng"));
    EXPECT_EQ(first.downloads, 18342);
    EXPECT_TRUE(first.hashMatch);
    // The score is compared with releaseScore itself rather than a fixed number, so a change to
    // the scoring formula does not break this test.
    EXPECT_DOUBLE_EQ(first.relScore, Providers::releaseScore(kVideo, first.release));
    EXPECT_EQ(first.url, std::nullopt);
    EXPECT_EQ(first.rank, 0);
    // Found by both searches, listed once with its hash-search record.
    EXPECT_TRUE(result.candidates.at(1).hashMatch);
    EXPECT_TRUE(result.candidates.at(1).hearingImpaired);
    // The service says "fr" and the candidate carries "fra", the three-letter form used in the
    // wanted list. "CD2" in the release name is what marks it as one part of a film.
    const Candidate& french = result.candidates.at(2);
    EXPECT_FALSE(french.hashMatch);
    EXPECT_EQ(french.lang, QStringLiteral("fra"));
    EXPECT_TRUE(french.isPart);

    // Three requests for two searches: the hash search, the id search as typed, and the id search
    // again at the address it was redirected to.
    ASSERT_EQ(os.apiRequests.size(), 3);
    const auto& byHash = os.apiRequests.at(0);
    // Three wanted languages become two: eng and en both turn into en, and fra into fr. The
    // parameters stand in alphabetical order and the comma is sent unescaped.
    EXPECT_EQ(byHash.rawQuery, QStringLiteral("languages=en,fr&moviehash=") + kHash);
    EXPECT_EQ(byHash.header("Api-Key"), QByteArray("OSTESTKEY"));
    EXPECT_EQ(byHash.header("User-Agent"), QByteArray("QuillmoorHarness v0.2"));
    EXPECT_EQ(byHash.header("Accept"), QByteArray("application/json"));
    EXPECT_EQ(os.apiRequests.at(1).rawQuery, QStringLiteral("imdb_id=09100001&languages=en,fr&page=1"));
    EXPECT_EQ(os.apiRequests.at(2).rawQuery, QStringLiteral("imdb_id=9100001&languages=en,fr&page=1"));

    os.apiRequests.clear();
    search(QStringLiteral("tt9100001"), {QStringLiteral("eng"), QStringLiteral("fre"), QStringLiteral("en")});
    // "fre" has no two-letter form in this conversion and is passed on as it is, while eng and en
    // still merge: eng, fre, en becomes en,fre.
    EXPECT_EQ(os.apiRequests.first().queryValue(QStringLiteral("languages")), QStringLiteral("en,fre"));
}

TEST_F(ProvidersFixture, SecondPageOnlyPastFiftyAndNeverAThird) {
    // A page holds 60 items, but the second page is asked for as soon as the total passes 50. With
    // 51 results the first page already has them all, and the second request adds nothing; with
    // 130, two pages give 120 and the last 10 are left out.
    const struct {
        int results;
        int requests;
        int candidates;
    } cases[] = {{50, 1, 50}, {51, 2, 51}, {130, 2, 120}};
    for (const auto& c : cases) {
        os.setImdbResults(QStringLiteral("9100001"), items(c.results));
        // Requests pile up across the cases, so the record is emptied before each search is
        // counted.
        os.apiRequests.clear();
        const auto result = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")});
        EXPECT_EQ(os.apiRequests.size(), c.requests) << c.results;
        EXPECT_EQ(result.candidates.size(), c.candidates) << c.results;
        if (c.requests == 2) {
            EXPECT_EQ(os.apiRequests.at(1).queryValue(QStringLiteral("page")), QStringLiteral("2"));
        }
    }
}

TEST_F(ProvidersFixture, FailuresEndTheSearchWithANote) {
    // Nothing to search by: nothing sent, no note.
    const auto nothing = search(QStringLiteral("nm"), {QStringLiteral("eng")});
    EXPECT_TRUE(nothing.candidates.isEmpty());
    EXPECT_EQ(nothing.note, std::nullopt);
    EXPECT_EQ(os.server().requestCount(), 0);

    // A failed hash search gives nothing, even though the id search was not tried.
    os.key = QStringLiteral("ANOTHER");
    // Three results are ready for the id search, so an empty list shows that the refused hash
    // search stopped everything. The program still sends the key that scope was given when the
    // fixture was built; only the server's idea of the right key has changed.
    os.setImdbResults(QStringLiteral("9100001"), items(3));
    const auto refused = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")}, kHash);
    EXPECT_TRUE(refused.candidates.isEmpty());
    // The note holds the status and the body of the reply, so the service's own explanation
    // reaches the user.
    EXPECT_EQ(refused.note,
              QStringLiteral("opensubtitles: http 403: {\"message\":\"You cannot consume this service\"}"));
    os.key = QStringLiteral("OSTESTKEY");

    // A failed second page keeps the first.
    os.setImdbResults(QStringLiteral("9100001"), items(61));
    // Only page 2 is made to fail; other pages go back to the fake's normal answer. With 61
    // results the total is past 50, so the second page is asked for.
    os.server().onPrefix("GET", QStringLiteral("/api/v1/subtitles")).handle([this](const auto& r) {
        if (r.queryValue(QStringLiteral("page")) == QLatin1String("2"))
            return Reply::withStatus(502, "Bad Gateway");
        return os.answer(r, QStringLiteral("/subtitles"), true);
    });
    const auto half = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")});
    // The result carries both candidates and a note: page 1 gave 60, and the 61st was on the page
    // that failed. Callers cannot take a note to mean that the list is empty.
    EXPECT_EQ(half.candidates.size(), 60);
    EXPECT_EQ(half.note, QStringLiteral("opensubtitles: http 502: Bad Gateway"));

    // No key and no relay: nothing sent.
    qunsetenv("OPENSUBTITLES_KEY");
    // The count is taken after the earlier searches, so the check below sees only what the search
    // without a key sends.
    const int before = os.server().requestCount();
    const auto keyless = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")}, kHash);
    EXPECT_EQ(keyless.note, QStringLiteral("opensubtitles: no OPENSUBTITLES_KEY set"));
    EXPECT_EQ(os.server().requestCount(), before);
}

TEST_F(ProvidersFixture, RepliesAreReadLeniently) {
    QJsonObject reference =
        QJsonDocument::fromJson(test::testData(QStringLiteral("opensubtitles/subtitles-search-movie.json")))
            .object();
    QJsonArray data = reference.value(QStringLiteral("data")).toArray();
    // Each entry added from here on breaks the form in one way. This one has a number as its
    // release, and the whole entry is dropped: os:1 is missing from the expected list.
    data.append(QJsonObject{
        {QStringLiteral("attributes"),
         QJsonObject{{QStringLiteral("release"), 5},
                     {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("file_id"), 1}}}}}}});
    // An empty files array leaves nothing to download, so this entry gives no candidate.
    data.append(
        QJsonObject{{QStringLiteral("attributes"), QJsonObject{{QStringLiteral("files"), QJsonArray()}}}});
    // The first file has no file_id, so the entry is read by its second one and becomes os:42. It
    // has no release or language either, and both come out as empty strings instead of causing a
    // drop.
    data.append(QJsonObject{
        {QStringLiteral("attributes"),
         QJsonObject{{QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("cd_number"), 1}},
                                                          QJsonObject{{QStringLiteral("file_id"), 42}}}}}}});
    // The last two have no attributes or are not objects at all. Neither spoils the entries before
    // them.
    data.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("no attributes")}});
    data.append(QStringLiteral("not an item"));
    reference.insert(QStringLiteral("data"), data);
    // The route is kept by reference so that later steps can change its reply and read its hit
    // count without registering it again.
    auto& route = os.server()
                      .onPrefix("GET", QStringLiteral("/api/v1/subtitles"))
                      .reply(Reply::json(QJsonDocument(reference)));

    const auto result = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")});
    // The reference reply gives the first three candidates. Of the five entries added to it, only
    // the one with file_id 42 comes through.
    ASSERT_EQ(fileIds(result.candidates),
              (QStringList{QStringLiteral("os:9950112"), QStringLiteral("os:9918830"),
                           QStringLiteral("os:9961201"), QStringLiteral("os:42")}));
    EXPECT_EQ(result.candidates.at(2).lang, QStringLiteral("pt-br"));
    EXPECT_FALSE(result.candidates.at(1).hashMatch); // "moviehash_match": false
    EXPECT_TRUE(result.candidates.at(1).hearingImpaired);
    EXPECT_EQ(result.candidates.at(3).release, QString());
    EXPECT_EQ(result.candidates.at(3).lang, QString());

    // A reply that is not the service's own (not JSON, no list, its own fields of the wrong type, a list
    // none of whose items is in its form) is a service that did not answer, not one without files: a
    // note, and no second page. By hash, the search by id is not tried.
    const QByteArray notItsOwn[] = {
        "{\"total_count\": \"99\", \"data\": []}", "{\"data\": {}}", "{\"total_count\": 0}", "{\"data\": null}",
        "<html>", "[]",
        R"({"total_count": 2, "data": [{"attrs": {"files": [{"file_id": 7}]}}, {"attrs": {"files": [{"file_id": 8}]}}]})",
        R"({"total_count": 1, "data": [{"attributes": {"files": [{"fileId": 7}]}}]})"};
    for (const QByteArray& body : notItsOwn) {
        route.reply(Reply::json(body));
        for (const auto& hash : {std::optional<QString>(), std::optional<QString>(kHash)}) {
            // Each body is tried with and without a hash, and exactly one request may follow. A
            // second one would mean that the search went on to another page or fell back from hash
            // to id.
            const int before = route.hits();
            const auto unanswered = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")}, hash);
            EXPECT_TRUE(unanswered.candidates.isEmpty()) << body.constData();
            EXPECT_EQ(unanswered.note, QStringLiteral("opensubtitles: the reply was not its subtitle list"))
                << body.constData();
            EXPECT_EQ(route.hits(), before + 1) << body.constData();
        }
    }
    // Its own reply without a file is an answer.
    route.reply(Reply::json(QByteArrayLiteral("{\"total_count\": 0, \"data\": []}")));
    EXPECT_EQ(search(QStringLiteral("tt9100001"), {QStringLiteral("eng")}).note, std::nullopt);
    // A reply past its cap fails the request.
    route.reply(Reply::json(QByteArray(9 * 1024 * 1024, ' ')));
    EXPECT_TRUE(search(QStringLiteral("tt9100001"), {QStringLiteral("eng")})
                    .note->startsWith(QStringLiteral("opensubtitles: ")));
}

TEST_F(ProvidersFixture, RateLimitWaitsRetryAfterOnce) {
    // A wait shorter than the meter's gap leaves the retry waiting for its slot as well.
    const std::pair<QByteArray, std::vector<Millis>> cases[] = {
        {"1.5", {1500ms}}, {"30", {10s}},  {"99999999999999999999999", {10s}},
        {"", {2s}},        {"soon", {2s}}, {"0", {0ms, 250ms}}};
    for (const auto& [header, waits] : cases) {
        // Without the reset, the slot taken in the case before could add a pause of its own to the
        // list compared below.
        Providers::Meter::shared().reset();
        os.rateLimit(1, header);
        os.setImdbResults(QStringLiteral("9100001"), items(1));
        // The clock records pauses for the whole test, so only those added after this point belong
        // to the current case.
        const auto before = clock.pauses(10s).size();
        EXPECT_FALSE(run(imdbPage()).isEmpty()) << header.constData();
        const auto pauses = clock.pauses(10s);
        const std::vector<Millis> taken(pauses.begin() + qsizetype(before), pauses.end());
        EXPECT_EQ(taken, waits) << header.constData();
    }
    // Two refusals in a row: the first is waited out, and the second goes to the caller as Err
    // 429, because a request is retried only once.
    os.rateLimit(2);
    try {
        run(imdbPage());
        ADD_FAILURE();
    } catch (const Err& e) {
        EXPECT_EQ(e.code(), 429);
        EXPECT_EQ(e.description(), QStringLiteral("http 429: {\"message\":\"API rate limit exceeded\"}"));
    }
}

TEST_F(ProvidersFixture, TheMeterSpacesRequestsAQuarterSecondApart) {
    os.setImdbResults(QStringLiteral("9100001"), items(1));
    std::vector<Millis> arrivals;
    // Arrival times are noted at the server, so they show when requests really went out and not
    // when they were queued.
    QObject::connect(&os.server(), &test::FakeHttpServer::requestReceived,
                     [&] { arrivals.push_back(clock.monotonic()); });
    // All three are started before the clock moves, so they compete for slots at time zero.
    auto a = test::startTask(imdbPage());
    auto b = test::startTask(imdbPage());
    auto c = test::startTask(imdbPage());
    for (size_t arrived = 1; arrived <= 3; ++arrived) {
        // The clock is advanced only once the expected request has arrived, one gap at a time.
        // Each arrival therefore has an exact fake time: 0, 250 and 500ms. There is no advance
        // after the third, as nothing is left to wait for.
        ASSERT_TRUE(test::spinUntil([&] { return arrivals.size() == arrived; }));
        if (arrived < 3) clock.inner.advance(250ms);
    }
    EXPECT_EQ(arrivals, (std::vector<Millis>{0ms, 250ms, 500ms}));
    for (auto* task : {&a, &b, &c})
        EXPECT_FALSE(task->result().isEmpty());
}

TEST_F(ProvidersFixture, ThroughTheRelayWithoutAKey) {
    // The order of preference matters here: with no key in the environment and the relay in use,
    // requests go to the relay instead of ending with the "no OPENSUBTITLES_KEY set" note.
    qunsetenv("OPENSUBTITLES_KEY");
    Relay::setInUse(true);
    // The fake relay answers from os, so files and results set on os are what the search and the
    // download receive.
    relay.openSubtitles = &os;
    os.setImdbResults(QStringLiteral("9100001"), items(2));
    os.setFile(1000, QByteArrayLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n"));
    const auto result = search(QStringLiteral("tt9100001"), {QStringLiteral("eng")});
    EXPECT_EQ(result.note, std::nullopt);
    EXPECT_EQ(result.candidates.size(), 2);
    // Taken before the download, which would otherwise be the last request. The empty Api-Key
    // shows that the program sends the relay no key of its own.
    const auto request = relay.server().lastRequest();
    EXPECT_EQ(request.path, QStringLiteral("/subs/opensubtitles/subtitles"));
    EXPECT_EQ(request.header("Api-Key"), QByteArray());
    EXPECT_EQ(request.queryValue(QStringLiteral("imdb_id")), QStringLiteral("9100001"));

    const auto file = run(Providers::download(result.candidates.first(), folder()));
    EXPECT_EQ(file.text, QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n"));
    // Asking for the download link goes through the relay as well, and exactly once.
    EXPECT_EQ(relay.server().requestsTo(QStringLiteral("/subs/opensubtitles/download")).size(), 1);

    // With nothing behind it the relay answers 502 itself, and the note says "relay 502" rather
    // than "http 502", so the two sources of failure can be told apart.
    relay.openSubtitles = nullptr;
    EXPECT_EQ(search(QStringLiteral("tt9100001"), {QStringLiteral("eng")}).note,
              QStringLiteral("opensubtitles: relay 502: no upstream"));
}

TEST_F(ProvidersFixture, DownloadsDecodeCleanAndKeepTheFile) {
    const QByteArray cyrillic = test::testData(QStringLiteral("subtitles/codepages/rus-cp1251.txt"));
    // The lines end in CRLF and the text is in the cp1251 code page, so the download has to
    // recognise the encoding before the text can be compared.
    os.setFile(9950112, "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + cyrillic);
    os.setHashResults(
        kHash, {test::FakeOpenSubtitles::item(9950112, QStringLiteral("Film"), QStringLiteral("ru"), 1)});
    const auto found = search(QStringLiteral("tt1"), {QStringLiteral("rus")}, kHash).candidates;
    ASSERT_EQ(found.size(), 1);

    const auto fresh = run(Providers::download(found.first(), folder()));
    EXPECT_FALSE(fresh.wasCached);
    EXPECT_TRUE(fresh.text.contains(QString::fromUtf8("Привет, как дела?")));
    // The last API request is the one for a link, with the number from os:9950112 sent as a JSON
    // number and not as a string. Fetching the file behind the link is not recorded in
    // apiRequests.
    const auto sent = os.apiRequests.last();
    EXPECT_EQ(sent.path, QStringLiteral("/download"));
    EXPECT_EQ(sent.body, QByteArray("{\"file_id\":9950112}"));
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json"));
    // The kept file holds the decoded text as UTF-8, not the bytes that were received. The cp1251
    // original is gone after the first download.
    QFile stored(folder() + QStringLiteral("/sub_os_9950112.srt"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(stored.readAll()), fresh.text);

    // The second download is answered from the kept file: the same text, wasCached set, and no
    // request to the server, not even for a link.
    const int before = os.server().requestCount();
    const auto again = run(Providers::download(found.first(), folder()));
    EXPECT_TRUE(again.wasCached);
    EXPECT_EQ(again.text, fresh.text);
    EXPECT_EQ(os.server().requestCount(), before);

    // A kept file that is not UTF-8 counts as missing: fetched again and replaced.
    writeFileAtomically(stored.fileName(), QByteArray("\xFF\xFE broken"));
    // The bytes FF and FE never occur in valid UTF-8, so reading the kept file fails. The result
    // must then come from the network, which wasCached shows.
    EXPECT_FALSE(run(Providers::download(found.first(), folder())).wasCached);
}

TEST_F(ProvidersFixture, DownloadFailures) {
    // Runs a download that has to fail with Err of the given case and code. An exception of
    // another type is not caught here and fails the test. Code 0 stands for failures that have no
    // HTTP status.
    auto expectErr = [&](const Candidate& c, Err::Case kind, int code) {
        try {
            run(Providers::download(c, folder()));
            ADD_FAILURE() << c.fileId.toStdString();
        } catch (const Err& e) {
            EXPECT_EQ(e.errorCase(), kind) << c.fileId.toStdString();
            EXPECT_EQ(e.code(), code) << c.fileId.toStdString();
        }
    };
    Candidate os1;
    os1.provider = QStringLiteral("osrest");
    os1.fileId = QStringLiteral("os:1");
    os.setFile(1, QByteArrayLiteral("x"));

    os.downloadsLeft = 0; // the day's quota is spent
    expectErr(os1, Err::Case::http, 406);
    os.downloadsLeft = 5;

    // From here the link request itself succeeds and only its content is wrong. A missing link or
    // one that is not text is noLink; a link that is text but not a web address is an http failure
    // with code 0.
    auto& link = os.server()
                     .on("POST", QStringLiteral("/api/v1/download"))
                     .reply(Reply::json(QByteArrayLiteral("{\"remaining\": 0}")));
    expectErr(os1, Err::Case::noLink, 0);
    link.reply(Reply::json(QByteArrayLiteral("{\"link\": \"file:///etc/passwd\"}")));
    expectErr(os1, Err::Case::http, 0);
    link.reply(Reply::json(QByteArrayLiteral("{\"link\": 7}")));
    expectErr(os1, Err::Case::noLink, 0);
    // Gives the path back to the fake's normal answer. Without this the next case would still get
    // the numeric link and end in noLink instead of 404.
    os.server().on("POST", QStringLiteral("/api/v1/download")).handle([this](const auto& r) {
        return os.answer(r, QStringLiteral("/download"), true);
    });

    Candidate odd = os1;
    // An id that is not a number is still sent, as file_id 0, and the service's 404 becomes the
    // error.
    odd.fileId = QStringLiteral("os:abc");
    expectErr(odd, Err::Case::http, 404);
    EXPECT_EQ(os.apiRequests.last().body, QByteArray("{\"file_id\":0}"));

    // Addon files are fetched only from web addresses.
    Candidate addonFile;
    addonFile.provider = QStringLiteral("stremio");
    addonFile.fileId = QStringLiteral("st:a/b c");
    for (const QString& url :
         {QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://127.0.0.1/x.srt"), QString()}) {
        // The last address is empty but present, and is refused in the same way as file and ftp.
        addonFile.url = url;
        expectErr(addonFile, Err::Case::http, 0);
    }
    // The id st:a/b c is kept as sub_st_a_b_c.srt. The same name is looked for after each refusal,
    // and the successful download at the end shows that it is the right one.
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/sub_st_a_b_c.srt")));

    // A file past the cap is refused whole.
    addon.server()
        .on("GET", QStringLiteral("/files/huge.srt"))
        .reply(Reply::text(QByteArray(9 * 1024 * 1024, 'a')));
    addonFile.url = addon.server().url(QStringLiteral("/files/huge.srt")).toString();
    // Going over the cap throws HttpError and not Err, so callers of download have two types of
    // failure to handle.
    EXPECT_THROW(run(Providers::download(addonFile, folder())), HttpError);
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/sub_st_a_b_c.srt")));

    // A file cut short on the way is kept nowhere: the next run fetches it again.
    QByteArray cues;
    // Whole cues are added until the body reaches 400,000 bytes, so the part that arrives before
    // the connection closes can look like a good subtitle file.
    for (int i = 1; cues.size() < 400'000; ++i)
        cues += QByteArray::number(i) + "\n00:00:01,000 --> 00:00:02,000\nA line\n\n";
    addon.server()
        .on("GET", QStringLiteral("/files/cut.srt"))
        .reply(Reply::text(cues).as(Reply::Behavior::CloseMidBody));
    addonFile.url = addon.server().url(QStringLiteral("/files/cut.srt")).toString();
    // Every attempt has to throw. If one of them kept the partial text, a later attempt would find
    // it on disk and return it instead of failing.
    for (int attempt = 0; attempt < 10; ++attempt) {
        EXPECT_THROW(run(Providers::download(addonFile, folder())), HttpError);
        EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/sub_st_a_b_c.srt")));
    }

    addon.server()
        .on("GET", QStringLiteral("/files/a.srt"))
        .reply(Reply::text(QByteArrayLiteral("1\n00:00:01,000 --> 00:00:02,000\nA\n")));
    addonFile.url = addon.server().url(QStringLiteral("/files/a.srt")).toString();
    // The same id now succeeds, so the failed attempts under its name left nothing that blocks or
    // replaces a good download.
    EXPECT_EQ(run(Providers::download(addonFile, folder())).text,
              QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nA\n"));
    EXPECT_TRUE(QFile::exists(folder() + QStringLiteral("/sub_st_a_b_c.srt")));
}

namespace {

// Turns the outcome of different kinds of request into one bool. Most calls throw when they fail,
// but the Cinemeta search gives an empty optional, so its value has to be looked at. The task is
// taken by value, which keeps it alive in this coroutine's frame.
template <typename T> QCoro::Task<bool> succeeded(QCoro::Task<T> task) {
    try {
        if constexpr (std::is_same_v<T, std::optional<Providers::CinemetaMatch>>) {
            const auto match = co_await std::move(task);
            co_return match.has_value();
        } else {
            co_await std::move(task);
            co_return true;
        }
    } catch (const Cancelled&) {
        // Cancelled is caught ahead of std::exception and passed on, so a cancelled task is not
        // counted as a request that failed.
        throw;
    } catch (const std::exception&) {
        co_return false;
    }
}

// One kind of request: its bounds, the server and path that answer it, a reply that gives a result, and
// the call, true when it gave one.
struct BoundedRequest {
    const char* name;
    HttpLimits limits;
    // Not owned: it points at a server inside the fixture, so a row must not be used after the
    // fixture is gone.
    test::FakeHttpServer* server;
    QByteArray method;
    QString path;
    // Must be well under maxBytes, because the cap test pads it with spaces up to that size.
    QByteArray smallest;
    // Makes a new task on each call. The cap test needs two per row, one for each body size.
    std::function<QCoro::Task<bool>()> run;
};

} // namespace

std::vector<BoundedRequest> boundedRequests(ProvidersFixture& f) {
    auto fileCandidate = [&f] {
        // Every call gets an id not used before, so no download is answered from the cache folder.
        // With a fixed id, the body at the cap would be kept on disk, and the one that is a byte
        // too long would then seem to pass.
        static int n = 0;
        Candidate c;
        c.provider = QStringLiteral("stremio");
        c.fileId = QStringLiteral("st:bounded%1").arg(++n);
        c.url = f.addon.server().url(QStringLiteral("/files/bounded.srt")).toString();
        return c;
    };
    // The limits named in each row must be those the call itself uses, as the tests derive their
    // times and sizes from them. The addon list is the one call that takes its limits as an
    // argument. Cinemeta's smallest reply needs an entry with a tt id, since an empty list would
    // give no match and count as failed.
    return {
        {"opensubtitles search", subtitleLimits::openSubtitlesSearch, &f.os.server(), "GET",
         QStringLiteral("/api/v1/subtitles"), R"({"data":[]})", [&f] { return succeeded(f.imdbPage()); }},
        {"opensubtitles download link", subtitleLimits::openSubtitlesDownload, &f.os.server(), "POST",
         QStringLiteral("/api/v1/download"), R"({"link":"x"})",
         [] {
             return succeeded(
                 Providers::openSubtitlesRequest(QStringLiteral("/download"), "POST",
                                                 QMap<QString, qint64>{{QStringLiteral("file_id"), 1}}, {}));
         }},
        {"subtitle file", subtitleLimits::subtitleFile, &f.addon.server(), "GET",
         QStringLiteral("/files/bounded.srt"), "x",
         [&f, fileCandidate] { return succeeded(Providers::download(fileCandidate(), f.folder())); }},
        {"addon list", subtitleLimits::addonList, &f.addon.server(), "GET",
         QStringLiteral("/subtitles/movie/tt1.json"), R"({"subtitles":[]})",
         [&f] {
             return succeeded(Providers::fetch(
                 f.addon.server().url(QStringLiteral("/subtitles/movie/tt1.json")).toString(),
                 subtitleLimits::addonList));
         }},
        {"cinemeta search", subtitleLimits::cinemetaSearch, &f.addon.server(), "GET",
         QStringLiteral("/catalog/movie/top/search=x.json"), R"({"metas":[{"id":"tt1"}]})",
         [] {
             return succeeded(
                 Providers::cinemetaSearch(QStringLiteral("x"), std::nullopt, QStringLiteral("movie")));
         }},
    };
}

TEST_F(ProvidersFixture, EveryRequestEndsAtItsWholeDeadline) {
    for (const auto& c : boundedRequests(*this)) {
        SCOPED_TRACE(c.name);
        // The clock stands still while the request is awaited below, so a slot still held from the
        // row before would keep this one from ever being sent.
        Providers::Meter::shared().reset();
        // The headers come halfway and then nothing: an idle limit would start counting again there.
        c.server->on(c.method, c.path)
            .reply(Reply::stall(Reply::Behavior::StallAfterHeaders).after(c.limits.deadline / 2));
        const int before = c.server->requestCount();
        const Millis start = clock.monotonic();
        auto task = test::startTask(c.run());
        // The request must have arrived and its timer must be set before the clock moves.
        // Advancing earlier would start the deadline late and blur the 1ms checked below.
        ASSERT_TRUE(test::spinUntil([&] { return c.server->requestCount() == before + 1; }));
        ASSERT_TRUE(test::limitSleepsUntil(clock.inner, start + c.limits.deadline));
        clock.inner.advance(c.limits.deadline - 1ms);
        // This spin is expected to run out, so its limit is short. At one millisecond before the
        // deadline the task must still be waiting, although the headers came at half time.
        EXPECT_FALSE(test::spinUntil([&] { return task.done(); }, 50ms)) << "gave up before its deadline";
        clock.inner.advance(1ms);
        ASSERT_TRUE(test::spinUntil([&] { return task.done(); })) << "still waiting at its deadline";
        EXPECT_FALSE(task.result());
    }
}

TEST_F(ProvidersFixture, EveryReplyIsCappedInBytes) {
    for (const auto& c : boundedRequests(*this)) {
        SCOPED_TRACE(c.name);
        // A valid reply padded with white space to the cap passes; one byte more fails.
        for (const qint64 size : {c.limits.maxBytes, c.limits.maxBytes + 1}) {
            Providers::Meter::shared().reset();
            QByteArray body = c.smallest;
            body.append(size - body.size(), ' ');
            c.server->on(c.method, c.path).reply(Reply::json(body));
            // The expected value is the comparison itself: true for the first size, false for the
            // second.
            EXPECT_EQ(run(c.run()), size == c.limits.maxBytes) << size;
        }
    }
}

TEST_F(ProvidersFixture, SubtitlesAddonEntries) {
    const auto reference =
        Providers::decodeStremioSubs(test::testData(QStringLiteral("stremio/subtitles.json")));
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->size(), 5);
    const auto english =
        Providers::stremioCandidates(*reference, kVideo, {QStringLiteral("eng"), QStringLiteral("und")});
    ASSERT_EQ(fileIds(english), (QStringList{QStringLiteral("st:1954512"), QStringLiteral("st:1872201")}));
    // The release is the last part of the address's path, which for this entry happens to be the
    // same as its id.
    EXPECT_EQ(english.first().release, QStringLiteral("1954512"));
    EXPECT_EQ(english.first().provider, QStringLiteral("stremio"));
    EXPECT_EQ(
        english.first().url,
        QStringLiteral("https://subs5.strem.io/en/download/subencoding-stremio-utf8/src-api/file/1954512"));
    EXPECT_FALSE(english.first().hashMatch);
    // "english" is not turned into eng: it finds only the entry whose language is written as that
    // very word, and that entry was not among the two found for eng.
    const auto word = Providers::stremioCandidates(*reference, kVideo, {QStringLiteral("english")});
    ASSERT_EQ(word.size(), 1);
    EXPECT_EQ(word.first().release, QStringLiteral("harbor-lights-s01e01.en.sdh.srt"));

    // The address is the one field an entry cannot do without. An entry with nothing else is kept,
    // with an empty id and the language und, while one that has an id and a language but names its
    // address "link" is dropped. A numeric id is read as text, and "ENG" matches eng.
    const QByteArray odd = R"({"subtitles": [
        {"id": 123, "url": "https://subs.example/x/Some%20Film.srt", "lang": "ENG"},
        {"id": "x7", "url": "///", "lang": "eng"},
        {"id": "bad", "url": "https://subs.example/50%ZZoff.srt", "lang": "eng"},
        {"lang": 5, "id": "dropped"},
        {"url": "https://subs.example/CD2.srt"},
        {"id": "no-url", "link": "https://subs.example/x.srt", "lang": "eng"},
        "not an entry"
    ]})";
    const auto entries = Providers::decodeStremioSubs(odd);
    ASSERT_TRUE(entries);
    const auto wanted =
        Providers::stremioCandidates(*entries, kVideo, {QStringLiteral("eng"), QStringLiteral("und")});
    ASSERT_EQ(fileIds(wanted), (QStringList{QStringLiteral("st:123"), QStringLiteral("st:x7"),
                                            QStringLiteral("st:bad"), QStringLiteral("st:")}));
    // The file name is percent-decoded, so %20 becomes a space. "///" has no file name and the id
    // x7 stands in for it. In 50%ZZoff the escape is not valid and the name stays as written.
    EXPECT_EQ(wanted.at(0).release, QStringLiteral("Some Film.srt"));
    EXPECT_EQ(wanted.at(0).lang, QStringLiteral("eng"));
    EXPECT_EQ(wanted.at(1).release, QStringLiteral("x7"));
    EXPECT_EQ(wanted.at(2).release, QStringLiteral("50%ZZoff.srt"));
    EXPECT_EQ(wanted.at(3).lang, QStringLiteral("und"));
    EXPECT_TRUE(wanted.at(3).isPart);
    // Only a list under "subtitles" with an entry in its form, when it holds any, is the addon's reply; an
    // empty one is an answer without files.
    for (const char* notItsOwn :
         {"{\"subtitles\": 3}", "{\"subtitles\": null}", "{\"error\": \"gone\"}", "[]",
          "<html><body>Sign in to the network</body></html>",
          R"({"subtitles": [{"id": "1", "language": "eng", "link": "https://subs.example/1.srt"}, "x"]})"})
        EXPECT_FALSE(Providers::decodeStremioSubs(notItsOwn)) << notItsOwn;
    // An empty optional means a reply in the wrong form; an empty list inside it means that the
    // addon has no files. Callers have to keep the two apart.
    const auto none = Providers::decodeStremioSubs("{\"subtitles\": []}");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());

    // The list as the addon serves it.
    addon.setSubtitles(QStringLiteral("movie"), QStringLiteral("tt9100001"),
                       QJsonDocument::fromJson(test::testData(QStringLiteral("stremio/subtitles.json")))
                           .object()
                           .value(QStringLiteral("subtitles"))
                           .toArray());
    const auto url = Providers::stremioSubtitlesURL(QStringLiteral("movie"), QStringLiteral("tt9100001"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), QStringLiteral("/subtitles/movie/tt9100001.json"));
    const auto served =
        Providers::decodeStremioSubs(run(Providers::fetch(url->toString(), subtitleLimits::addonList)));
    EXPECT_EQ(served->size(), 5);
    // The addon gets a different agent string from the one sent to the OpenSubtitles API.
    EXPECT_EQ(addon.server().lastRequest().header("User-Agent"), QByteArray("cuemill/0.2"));
    // The id becomes part of the path, so steps such as "../" give no address at all. An id with
    // season and episode numbers is refused too when the kind is movie.
    EXPECT_FALSE(Providers::stremioSubtitlesURL(QStringLiteral("movie"), QStringLiteral("../../x")));
    EXPECT_FALSE(Providers::stremioSubtitlesURL(QStringLiteral("movie"), QStringLiteral("tt1:1:2")));
}

TEST_F(ProvidersFixture, CinemetaSearch) {
    // The title has a slash, a colon and an ampersand, which must be escaped to stay within one
    // path segment. The first entry is two years from 2019 and is passed over; the second, from
    // 2018, is within one. Its year is a number in the reply and text in the match.
    addon.setSearch(QStringLiteral("movie"), QStringLiteral("AC/DC: Live & Loud"),
                    QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("tt0000003")},
                                           {QStringLiteral("name"), QStringLiteral("Too Late")},
                                           {QStringLiteral("year"), QStringLiteral("2021")}},
                               QJsonObject{{QStringLiteral("id"), QStringLiteral("tt0000004")},
                                           {QStringLiteral("name"), QStringLiteral("AC/DC: Live & Loud")},
                                           {QStringLiteral("year"), 2018}}});
    const auto match = run(Providers::cinemetaSearch(QStringLiteral("AC/DC: Live & Loud"),
                                                     QStringLiteral("2019"), QStringLiteral("movie")));
    EXPECT_EQ(match,
              (Providers::CinemetaMatch{QStringLiteral("tt0000004"), QStringLiteral("AC/DC: Live & Loud"),
                                        QStringLiteral("2018")}));
    EXPECT_EQ(addon.searches.last(), QStringLiteral("AC/DC: Live & Loud"));

    const int before = addon.server().requestCount();
    // An empty title gives no match and sends nothing.
    EXPECT_FALSE(run(Providers::cinemetaSearch(QString(), std::nullopt, QStringLiteral("movie"))));
    EXPECT_EQ(addon.server().requestCount(), before);

    addon.server().onPrefix("GET", QStringLiteral("/catalog/")).reply(Reply::withStatus(500));
    // Neither a 500 nor a list of the wrong type throws. The search just has no match, so a caller
    // cannot tell a failure from an unknown title.
    EXPECT_FALSE(run(Providers::cinemetaSearch(QStringLiteral("x"), std::nullopt, QStringLiteral("movie"))));
    addon.server()
        .onPrefix("GET", QStringLiteral("/catalog/"))
        .reply(Reply::json(QByteArrayLiteral("{\"metas\": 1}")));
    EXPECT_FALSE(run(Providers::cinemetaSearch(QStringLiteral("x"), std::nullopt, QStringLiteral("movie"))));
}

TEST(CinemetaMatch, PicksTheFirstEntryWithinAYear) {
    using Meta = Providers::CinemetaMeta;
    auto meta = [](std::optional<QString> id, std::optional<QString> imdb, std::optional<QString> year) {
        return Meta{std::move(id), std::move(imdb), std::move(year), QStringLiteral("N")};
    };
    // The entries are in an order that makes each rule decide once: an id that is not from IMDb, a
    // year that is too far off, an id that must be taken from the imdb field, and an entry without
    // a year.
    const QList<Meta> metas{
        meta(QStringLiteral("12345"), std::nullopt, QStringLiteral("2019")),
        meta(QStringLiteral("tt1"), std::nullopt, QStringLiteral("2021")),
        meta(QStringLiteral("kitsu:9"), QStringLiteral("tt2"), QStringLiteral("2018–2020")),
        meta(QStringLiteral("tt3"), std::nullopt, std::nullopt)};
    // 12345 has the exact year but no tt id, and tt1 is two years off. The third is taken by its
    // imdb id, tt2, as either end of 2018–2020 is within a year of 2019.
    EXPECT_EQ(Providers::pickCinemetaMatch(metas, QStringLiteral("2019"))->id, QStringLiteral("tt2"));
    // No year is near 2030, so the entry without one is accepted: an unknown year does not rule an
    // entry out.
    EXPECT_EQ(Providers::pickCinemetaMatch(metas, QStringLiteral("2030"))->id, QStringLiteral("tt3"));
    // Without a wanted year, or with one that is not a number like "soon", the first entry with a
    // usable id wins, whatever its year.
    EXPECT_EQ(Providers::pickCinemetaMatch(metas, std::nullopt)->id, QStringLiteral("tt1"));
    EXPECT_EQ(Providers::pickCinemetaMatch(metas, QStringLiteral("soon"))->id, QStringLiteral("tt1"));
    EXPECT_EQ(Providers::pickCinemetaMatch(metas, QStringLiteral("2021"))->year, QStringLiteral("2021"));
    // The first two entries alone leave nothing: one has no tt id and the other is nine years off.
    EXPECT_FALSE(Providers::pickCinemetaMatch(metas.mid(0, 2), QStringLiteral("2030")));
}

TEST(DownloadFileName, KeepsOnlySafeCharacters) {
    EXPECT_EQ(Providers::downloadFileName(QStringLiteral("os:123")), QStringLiteral("sub_os_123.srt"));
    EXPECT_EQ(Providers::downloadFileName(QStringLiteral("st:a/b c")), QStringLiteral("sub_st_a_b_c.srt"));
    // Dots are kept and slashes become underscores, so ".." stays in the name but can no longer
    // act as a path step. The last two dots and the ".srt" ending make up the "...srt" at the end.
    EXPECT_EQ(Providers::downloadFileName(QStringLiteral("st:../..")), QStringLiteral("sub_st_.._...srt"));
}

// The addon names each file's language by OpenSubtitles' ids: ISO 639-2's bibliographic form where it has
// two, and ids of its own for a language's variants. Handed the wanted list a job makes of a two-letter
// request, an entry is kept, under the wanted code, for the language it names; an entry no table names is
// kept only where its code is wanted as it is.
const std::string kDropped = "(dropped)";
// The language of the one entry's candidate, or that it was dropped.
std::string keptAs(const QList<Candidate>& kept) {
    // An empty list has no first element to read, so it becomes the text kDropped. Failures then
    // print as readable words on both sides.
    return kept.isEmpty() ? kDropped : kept.first().lang.toStdString();
}

TEST(SubtitlesAddonLanguages, AnEntryIsKeptForTheLanguageItNamesUnderAnyOfItsCodes) {
    struct Row {
        const char* entry;
        const char* request;
        const char* keptAs; // none: dropped
    };
    // For fr the wanted list holds English as well, which is why an eng entry is kept for it. zht
    // and pob are variants and count as their main language, zho and por. cze is not kept for sk,
    // although slo is.
    const Row rows[] = {
        {"fre", "fr", "fra"}, {"fra", "fr", "fra"}, {"ger", "de", "deu"}, {"deu", "de", "deu"},
        {"dut", "nl", "nld"}, {"nld", "nl", "nld"}, {"chi", "zh", "zho"}, {"zho", "zh", "zho"},
        {"zht", "zh", "zho"}, {"pob", "pt", "por"}, {"por", "pt", "por"}, {"FRE", "fr", "fra"},
        // Languages whose two-letter code the job keeps as it is.
        {"cze", "cs", "cs"}, {"ces", "cs", "cs"}, {"rum", "ro", "ro"}, {"ron", "ro", "ro"},
        {"gre", "el", "el"}, {"ell", "el", "el"}, {"slo", "sk", "sk"},
        {"eng", "fr", "eng"}, {"spa", "es", "spa"}, {"ita", "it", "ita"},
        // Another language's, or none the program can name.
        {"ger", "fr", nullptr}, {"fre", "de", nullptr}, {"pob", "es", nullptr}, {"chi", "ja", nullptr},
        {"cze", "sk", nullptr}, {"xyz", "fr", nullptr}, {"und", "fr", nullptr}, {"fr-ca", "fr", nullptr},
    };
    for (const Row& row : rows) {
        const QString entry = QString::fromLatin1(row.entry);
        const QStringList wanted = Funnel::wantedLanguages(std::nullopt, std::nullopt, QString::fromLatin1(row.request));
        const QList<Providers::StremioSub> entries{
            {entry, QStringLiteral("https://subs.example/") + entry + QStringLiteral("/1.srt"), QStringLiteral("1")}};
        // The row's null must be tested before a std::string is made from it, since building one
        // from a null pointer is undefined.
        EXPECT_EQ(keptAs(Providers::stremioCandidates(entries, kVideo, wanted)),
                  row.keptAs ? std::string(row.keptAs) : kDropped)
            << row.entry << " for " << row.request;
    }
    // As it is: an entry without a language is "und".
    const QList<Providers::StremioSub> odd{{QStringLiteral("XYZ"), QStringLiteral("https://subs.example/a.srt"), {}},
                                           {std::nullopt, QStringLiteral("https://subs.example/b.srt"), {}}};
    // Each wanted list picks one of the two entries: xyz takes the first, matched without regard
    // to case, and und takes the second, which has no language.
    EXPECT_EQ(Providers::stremioCandidates(odd, kVideo, {QStringLiteral("xyz")}).first().lang, QStringLiteral("xyz"));
    EXPECT_EQ(Providers::stremioCandidates(odd, kVideo, {QStringLiteral("und")}).first().lang, QStringLiteral("und"));

    // Every code of the tables is kept for a request of the language it names, under the code the job wants.
    for (const auto* table : {&ASR::asrLanguageCodes(), &ASR::otherLanguageCodes()})
        for (auto it = table->cbegin(); it != table->cend(); ++it) {
            if (it.value().size() != 2) continue; // Cantonese has no two-letter code to ask for
            const QStringList wanted = Funnel::wantedLanguages(std::nullopt, std::nullopt, it.value());
            const QList<Providers::StremioSub> entries{{it.key(), QStringLiteral("https://subs.example/1.srt"), {}}};
            // The table's key is the entry's code and its value the two-letter request. The
            // candidate must carry iso3 of that request and not the key, so several codes of one
            // language all end up under the same one.
            EXPECT_EQ(keptAs(Providers::stremioCandidates(entries, kVideo, wanted)), ASR::iso3(it.value()).toStdString())
                << it.key().toStdString();
        }
}
