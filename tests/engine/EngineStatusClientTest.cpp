/*
 * Checks an HTTP client for the engine from both ends: what each request carries when it reaches a
 * fake server, and what each reply, good or bad, turns into for the caller. The client is a set of
 * free functions returning coroutines, and runTask carries one to its end, so the tests read as
 * plain sequences. The time-out test instead starts its tasks and moves a virtual clock by hand.
 * The owner's token is kept by the client per address between calls, not passed to each one, so
 * the test that sets it for its engine also clears it there.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/EngineStatusClient.h"
#include "platform/Http.h"
#include "support/ClockDriver.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::test::FakeHttpServer;
using qm::test::runTask;
namespace Client = qm::EngineStatusClient;

namespace {

// A QSet has no fixed order, so a test that compares a whole body or query built from these names
// also proves that the client sorts them.
QSet<QString> names(std::initializer_list<const char*> list) {
    QSet<QString> out;
    for (const char* n : list)
        out.insert(QString::fromUtf8(n));
    return out;
}

TEST(EngineStatusClient, StatusIsDecodedWhateverItsHttpStatus) {
    FakeHttpServer engine;
    // The replies are served in turn: the first status call gets the full list, the second an
    // empty list with a 500.
    engine.on("GET", QStringLiteral("/status"))
        .replies(
            {FakeHttpServer::Reply::json(
                 R"({"entries":[{"name":"Heat (1995) {imdb-tt0113277}.mkv","size":123,"size_verified":true,
                          "warmed":false,"probe_ready":true,"bytes_served":9,"extra":1},{"name":"b.srt"}],"version":"x"})"),
             FakeHttpServer::Reply::json(R"({"entries":[]})", 500)});
    const auto status = runTask(Client::status(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->entries.size(), 2);
    // The unknown keys, "extra" in the entry and "version" beside the list, do not stop the
    // decoding.
    EXPECT_EQ(status->entries[0],
              (qm::EngineStatusPayload::Entry{QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv"), 123, true,
                                              false, true, 9}));
    // Only the name is required of an entry: this one had nothing else, so its other fields keep
    // their defaults.
    EXPECT_EQ(status->entries[1], (qm::EngineStatusPayload::Entry{QStringLiteral("b.srt")}));
    EXPECT_EQ(engine.lastRequest().method, QByteArray("GET"));

    const auto unavailable = runTask(Client::status(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(unavailable);
    // The 500 still yields a payload, here with no entries, because the body decodes. Nothing at
    // all is kept for a reply that cannot be read.
    EXPECT_TRUE(unavailable->entries.isEmpty());
}

TEST(EngineStatusClient, StatusThatDoesNotDecodeOrIsTooLargeGivesNothing) {
    FakeHttpServer engine;
    QByteArray huge(R"({"entries":[]})");
    // The padding is white space after a complete document, which is still valid JSON, so it is
    // the size alone that gets this body refused.
    huge.append(Client::kStatusMaxBytes + 1 - huge.size(), ' '); // one byte over the cap
    // Each body breaks one rule: not JSON, an entry without a name, a name that is a number, a
    // size that is a string, no "entries" key, and an array at the top. One bad entry makes the
    // whole payload fail; it is not skipped.
    for (const QByteArray& body :
         {QByteArray("not json"), QByteArray(R"({"entries":[{"size":1}]})"),
          QByteArray(R"({"entries":[{"name":7}]})"), QByteArray(R"({"entries":[{"name":"a","size":"big"}]})"),
          QByteArray(R"({"items":[]})"), QByteArray(R"([])"), huge}) {
        engine.on("GET", QStringLiteral("/status")).reply(FakeHttpServer::Reply::json(body));
        EXPECT_FALSE(runTask(Client::status(engine.url(QStringLiteral("/"))))) << body.left(60).constData();
    }
    // The server is destroyed when the lambda returns, so the URL names a port where nothing
    // listens any more and the connection is refused.
    const QUrl gone = [] {
        FakeHttpServer closed;
        return closed.url(QStringLiteral("/"));
    }();
    EXPECT_FALSE(runTask(Client::status(gone)));
}

// An engine that is not running is an expected answer (every launch asks whether one is left over): the
// refused connection is no failure in the system log.
TEST(EngineStatusClient, AnEngineThatIsNotRunningIsNoLoggedFailure) {
    // Static because the message handler is a plain function pointer: the lambda can capture
    // nothing, but it can still name a static local.
    static QStringList messages;
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.append(message); });
    const QUrl gone = [] {
        FakeHttpServer closed;
        return closed.url(QStringLiteral("/"));
    }();
    EXPECT_FALSE(runTask(Client::adopt(gone, 77)));
    EXPECT_FALSE(runTask(Client::healthz(gone)));
    // The former handler goes back before the check, so whatever is logged from here on is no
    // longer swallowed into the list.
    qInstallMessageHandler(before);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
}

TEST(EngineStatusClient, AdoptSendsThePidAndDecodesOnlyA200) {
    FakeHttpServer engine;
    // The reference to the route is kept so that each case below can swap in its own reply.
    auto& route = engine.on("POST", QStringLiteral("/control/adopt"));
    // 64 characters, the length of a SHA-256 digest written in hex.
    const QByteArray digest(64, 'a');
    struct Case {
        int status;
        QByteArray body;
        // Empty when the reply must be refused, whatever part of it could be read.
        std::optional<Client::Adoption> expected;
    };
    // The pid may be missing, but not the version, and a pid that is present must be a number that
    // fits: 4294967296 is 2 to the 32nd, one more than 32 bits can hold. The 201 carries a body
    // that would pass with a 200. In the last case the version alone is as long as the cap for
    // small replies, so the body as a whole exceeds it.
    const QList<Case> cases{
        {200, R"({"pid":4242,"version":"1.4.0","rd_key_sha256":")" + digest + "\",\"uptime\":3}",
         Client::Adoption{4242, QStringLiteral("1.4.0"), QString::fromLatin1(digest)}},
        {200, R"({"version":"1.4.0","rd_key_sha256":")" + digest + "\"}",
         Client::Adoption{std::nullopt, QStringLiteral("1.4.0"), QString::fromLatin1(digest)}},
        {200, R"({"rd_key_sha256":")" + digest + "\"}", std::nullopt},
        {200, R"({"pid":"4242","version":"1.4.0","rd_key_sha256":")" + digest + "\"}", std::nullopt},
        {200, R"({"pid":4294967296,"version":"1.4.0","rd_key_sha256":")" + digest + "\"}", std::nullopt},
        {201, R"({"pid":4242,"version":"1.4.0","rd_key_sha256":")" + digest + "\"}", std::nullopt},
        {200, "nonsense", std::nullopt},
        {200, R"({"version":")" + QByteArray(Client::kSmallReplyMaxBytes, '1') + R"(","rd_key_sha256":"x"})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        route.reply(FakeHttpServer::Reply::json(c.body, c.status));
        EXPECT_EQ(runTask(Client::adopt(engine.url(QStringLiteral("/")), 77)), c.expected)
            << c.body.constData();
    }
    // Every case sent the same request, so looking at the last one is enough.
    const auto request = engine.lastRequest();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.body, QByteArray(R"({"pid":77})"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
    // The owner's token goes with it, proving the caller owns the engine.
    runTask(Client::adopt(engine.url(QStringLiteral("/")), 77, nullptr, {}, QStringLiteral("0a1b")));
    // With a token given, the body holds it beside the pid; without one, as above, the key is left
    // out altogether.
    EXPECT_EQ(engine.lastRequest().body, QByteArray(R"({"pid":77,"token":"0a1b"})"));
}

TEST(EngineStatusClient, HealthIsOnlyA200AndReloadReadsTheDeferredCount) {
    FakeHttpServer engine;
    auto& health = engine.on("GET", QStringLiteral("/healthz"));
    // A 204 is a success in HTTP terms and still does not count as healthy.
    for (const int status : {200, 204, 503}) {
        health.reply(FakeHttpServer::Reply::json(R"({"ok":true})", status));
        EXPECT_EQ(runTask(Client::healthz(engine.url(QStringLiteral("/")))), status == 200) << status;
    }
    // Asked for its own engine, an answer naming another process is another engine on the port (another
    // user's); one naming none is an engine of an earlier build.
    for (const auto& [body, healthy] :
         {std::pair{R"({"ok":true,"pid":4242})", true}, std::pair{R"({"ok":true,"pid":999})", false},
          std::pair{R"({"ok":true})", true}}) {
        health.reply(FakeHttpServer::Reply::json(body));
        // The last argument is the pid the caller expects. 4242 matches, 999 does not, and a reply
        // without a pid is accepted. The calls above pass none, so there the status alone decides.
        EXPECT_EQ(runTask(Client::healthz(engine.url(QStringLiteral("/")), nullptr, {}, 4242)), healthy)
            << body;
    }

    auto& reload = engine.on("POST", QStringLiteral("/control/reload"));
    reload.reply(FakeHttpServer::Reply::json(R"({"deferred":3})"));
    auto reply = runTask(Client::reload(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->deferred, 3);
    // The reload command is a bare POST: without a body it has no Content-Type either.
    EXPECT_TRUE(engine.lastRequest().body.isEmpty());
    EXPECT_TRUE(engine.lastRequest().header("Content-Type").isEmpty());

    reload.reply(FakeHttpServer::Reply::text("cannot read the entries file", 500));
    reply = runTask(Client::reload(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(reply);
    // An error answer is still an answer: the caller gets the status with no deferred count, and
    // can tell it from the empty result below, where the connection closed without a reply.
    EXPECT_EQ(reply->status, 500);
    EXPECT_FALSE(reply->deferred);

    reload.reply(FakeHttpServer::Reply::stall(FakeHttpServer::Reply::Behavior::CloseWithoutReply));
    EXPECT_FALSE(runTask(Client::reload(engine.url(QStringLiteral("/")))));
}

// Every command as the engine receives it: method, path, query, body and Content-Type.
TEST(EngineStatusClient, CommandsGoOutAsTheEngineExpectsThem) {
    FakeHttpServer engine;
    // One reply serves every POST path, so a command sent to a wrong path is still recorded and
    // shows up in the path check below.
    engine.onPrefix("POST", QStringLiteral("/")).reply(FakeHttpServer::Reply::json(R"({"accepted":1})"));
    const QUrl base = engine.url(QStringLiteral("/"));
    // The budget, playback and names calls take the complete URL of the command, while the others
    // take the base and add the path themselves.
    const auto url = [&](const char* path) { return Client::appendingPath(base, QString::fromUtf8(path)); };
    // JSON has no way to write NaN or infinity. The cases using them expect the request to go out
    // all the same, marked as JSON but with an empty body.
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* what;
        std::function<QCoro::Task<void>()> call;
        const char* path; // nullptr: nothing is sent
        QByteArray body;
        bool json;
    };
    // Empty input is not treated alike: warm-pending without names is still sent, as a POST with
    // no body, while prewarm, expect, boost and touch without names send nothing. For prewarm the
    // names decide, so a resume table alone does not cause a request.
    const QList<Case> cases{
        {"warm-pending",
         [&] {
             return Client::warmPending(base, names({"b.mkv", "a.mkv"}));
         },
         "/control/warm-pending", R"({"names":["a.mkv","b.mkv"]})", true},
        {"warm-pending of nothing",
         [&] { return Client::warmPending(base, {}); },
         "/control/warm-pending",
         {},
         false},
        {"prewarm",
         [&] {
             return Client::prewarm(base, names({"B.mkv", "A.mkv"}), {{QStringLiteral("A.mkv"), 0.25}});
         },
         "/control/prewarm", R"({"names":["A.mkv","B.mkv"],"resume":{"A.mkv":0.25}})", true},
        {"prewarm with a resume table only",
         [&] {
             return Client::prewarm(base, {}, {{QStringLiteral("A.mkv"), 0.25}});
         },
         nullptr,
         {},
         false},
        {"prewarm resuming at a number JSON cannot hold",
         [&] {
             return Client::prewarm(base, names({"A.mkv"}), {{QStringLiteral("A.mkv"), nan}});
         },
         "/control/prewarm",
         {},
         true},
        {"expect of nothing", [&] { return Client::expect(base, {}, 120); }, nullptr, {}, false},
        {"boost",
         [&] {
             return Client::boost(base, names({"z", "y"}));
         },
         "/control/boost", R"({"names":["y","z"]})", true},
        {"boost of nothing", [&] { return Client::boost(base, {}); }, nullptr, {}, false},
        {"touch", [&] { return Client::touch(base, names({"Show/S01E02.mkv"})); }, "/control/touch",
         R"({"names":["Show/S01E02.mkv"]})", true},
        {"touch of nothing", [&] { return Client::touch(base, {}); }, nullptr, {}, false},
        {"budget", [&] { return Client::postBudget(url("control/budget"), 64.0 * 2 / 3); }, "/control/budget",
         R"({"cache_gb":42.666666666666664})", true},
        {"budget JSON cannot hold",
         [&] { return Client::postBudget(url("control/budget"), INFINITY); },
         "/control/budget",
         {},
         true},
        {"playback", [&] { return Client::postPlayback(url("control/playback"), true); }, "/control/playback",
         R"({"active":true})", true},
        {"names to a whole URL", [&] { return Client::postNames(url("control/touch"), names({"x"})); },
         "/control/touch", R"({"names":["x"]})", true},
    };
    for (const Case& c : cases) {
        // Requests are counted afresh for each case; without this, the checks for none and for
        // exactly one would see those of earlier cases.
        engine.clearRequests();
        runTask(c.call());
        // runTask has already carried the call to its end, so a request would have been recorded
        // by now.
        if (!c.path) {
            EXPECT_EQ(engine.requestCount(), 0) << c.what;
            continue;
        }
        ASSERT_EQ(engine.requestCount(), 1) << c.what;
        const auto r = engine.lastRequest();
        EXPECT_EQ(r.method, QByteArray("POST")) << c.what;
        EXPECT_EQ(r.path, QString::fromUtf8(c.path)) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_EQ(r.header("Content-Type"), c.json ? QByteArray("application/json") : QByteArray()) << c.what;
    }
}

// The engine answers only its owner: every call to it but the health check carries the owner's token,
// and no call to another address does.
TEST(EngineStatusClient, EveryCallButHealthCarriesTheOwnersToken) {
    FakeHttpServer engine, other;
    for (FakeHttpServer* server : {&engine, &other})
        server->onPrefix("", QStringLiteral("/")).reply(FakeHttpServer::Reply::json(R"({"entries":[]})"));
    const QUrl base = engine.url(QStringLiteral("/"));
    // The token is set for the address, not for one path: the budget and playback calls below,
    // which are given longer URLs on the same server, must carry it too.
    Client::setOwnerToken(base, QStringLiteral("0a1b"));
    // Calls each command once with input that does send something. A new command belongs in this
    // list, and the count checked below goes up with it.
    const auto everyCall = [](const QUrl& to) {
        runTask(Client::status(to));
        runTask(Client::adopt(to, 77));
        runTask(Client::reload(to));
        runTask(Client::warmPending(to, {}));
        runTask(Client::prewarm(to, names({"a"}), {}));
        runTask(Client::expect(to, names({"a"}), 120));
        runTask(Client::boost(to, names({"a"})));
        runTask(Client::touch(to, names({"a"})));
        runTask(Client::postBudget(Client::appendingPath(to, QStringLiteral("control/budget")), 8));
        runTask(Client::postPlayback(Client::appendingPath(to, QStringLiteral("control/playback")), false));
        runTask(Client::healthz(to));
    };
    everyCall(base);
    const auto requests = engine.requests();
    // Eleven calls, eleven requests: warm-pending counts even with its empty set. The exact number
    // keeps the loop below from passing over a call that never went out.
    ASSERT_EQ(requests.size(), 11);
    for (const auto& r : requests)
        EXPECT_EQ(r.header("Authorization"),
                  r.path == QLatin1String("/healthz") ? QByteArray() : "Bearer 0a1b")
            << r.path.toStdString();
    // The same calls to a second server, for which no token was set, must go out without one.
    everyCall(other.url(QStringLiteral("/")));
    for (const auto& r : other.requests())
        EXPECT_TRUE(r.header("Authorization").isEmpty()) << r.path.toStdString();

    // The adoption's own token goes in the header too; an empty one forgets the address's.
    runTask(Client::adopt(other.url(QStringLiteral("/")), 77, nullptr, {}, QStringLiteral("c3d4")));
    EXPECT_EQ(other.lastRequest().header("Authorization"), QByteArray("Bearer c3d4"));
    Client::setOwnerToken(base, {});
    runTask(Client::status(base));
    EXPECT_TRUE(engine.lastRequest().header("Authorization").isEmpty());
}

TEST(EngineStatusClient, ExpectAsksForSortedNamesAndALifetimeInTheQuery) {
    FakeHttpServer engine;
    engine.on("POST", QStringLiteral("/control/expect"))
        .reply(FakeHttpServer::Reply::json(R"({"expected":2})"));
    runTask(Client::expect(engine.url(QStringLiteral("/")), names({"b", "a"}), 120));
    auto r = engine.lastRequest();
    // Each name is a separate "name" item, in sorted order, and the lifetime comes last;
    // everything travels in the query and the body stays empty.
    EXPECT_EQ(r.rawQuery, QStringLiteral("name=a&name=b&ttl=120"));
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_TRUE(r.header("Content-Type").isEmpty());

    // Characters that end or change a query value come back as they were.
    const QString odd = QStringLiteral("Show/Season 01/A & B+C=1 #2 %41 – é.mkv");
    runTask(Client::expect(engine.url(QStringLiteral("/")), {odd}, 30));
    r = engine.lastRequest();
    // If the percent sign were sent as it is, "%41" would come back as "A"; a bare "&" would cut
    // the name short and a bare "#" would end the query.
    EXPECT_EQ(r.query.allQueryItemValues(QStringLiteral("name"), QUrl::FullyDecoded), QStringList{odd});
    EXPECT_EQ(r.queryValue(QStringLiteral("ttl")), QStringLiteral("30"));
}

TEST(EngineStatusClient, NoBaseSendsNothing) {
    FakeHttpServer engine;
    // Two kinds of unusable base: none at all, and a URL whose IPv6 bracket is never closed, which
    // QUrl holds as invalid.
    for (const std::optional<QUrl>& base :
         {std::optional<QUrl>(), std::optional<QUrl>(QUrl(QStringLiteral("http://[::1")))}) {
        EXPECT_FALSE(runTask(Client::status(base)));
        EXPECT_FALSE(runTask(Client::adopt(base, 1)));
        EXPECT_FALSE(runTask(Client::healthz(base)));
        EXPECT_FALSE(runTask(Client::reload(base)));
        runTask(Client::warmPending(base, {}));
        runTask(Client::prewarm(base, names({"a"}), {}));
        runTask(Client::expect(base, names({"a"}), 120));
        runTask(Client::boost(base, names({"a"})));
        runTask(Client::touch(base, names({"a"})));
        // appendingPath has to accept such a base as well and hand on something the call then
        // declines to send.
        runTask(Client::postBudget(Client::appendingPath(base, QStringLiteral("control/budget")), 8));
        runTask(Client::postPlayback(Client::appendingPath(base, QStringLiteral("control/playback")), false));
    }
    EXPECT_EQ(engine.requestCount(), 0);
}

// Each call waits exactly its time-out for an engine that never answers, on the client's clock.
TEST(EngineStatusClient, EachCallGivesUpAtItsTimeOut) {
    // Client and fake server share one virtual clock, so a time-out of 40 s is tested without
    // waiting for it.
    qm::VirtualClock clock;
    qm::HttpClient http(nullptr, &clock);
    FakeHttpServer engine(&clock);
    engine.onPrefix("", QStringLiteral("/")).reply(FakeHttpServer::Reply::stall());
    const QUrl base = engine.url(QStringLiteral("/"));
    struct Case {
        const char* what;
        std::function<QCoro::Task<void>()> call;
        std::chrono::milliseconds timeout;
    };
    // Calls that return a value are wrapped in a coroutine to fit the common type. Such a lambda's
    // captures live in the lambda object, not in the coroutine, so this list must outlive every
    // task started from it.
    const QList<Case> cases{
        {"status", [&]() -> QCoro::Task<void> { co_await Client::status(base, &http); }, 10s},
        {"adopt", [&]() -> QCoro::Task<void> { co_await Client::adopt(base, 1, &http); }, 5s},
        {"healthz", [&]() -> QCoro::Task<void> { co_await Client::healthz(base, &http); }, 1s},
        {"reload", [&]() -> QCoro::Task<void> { co_await Client::reload(base, &http); }, 40s},
        {"warm-pending", [&] { return Client::warmPending(base, names({"a"}), &http); }, 10s},
    };
    for (const Case& c : cases) {
        // The server is shared by all cases, so the arrival of a request is seen as one more than
        // before.
        const int before = engine.requestCount();
        const qm::Millis start = clock.monotonic();
        auto task = qm::test::startTask(c.call());
        // The request travels over a real socket while the clock stands still. Both the request
        // and the client's time limit must be in place before time moves; a limit set after the
        // advance would end later than this test expects.
        ASSERT_TRUE(qm::test::spinUntil([&] { return engine.requestCount() == before + 1; })) << c.what;
        ASSERT_TRUE(qm::test::limitSleepsUntil(clock, start + c.timeout)) << c.what;
        clock.advance(c.timeout - 1ms);
        // Gives a time-out that fires too early the chance to finish the task before the check.
        // For the health check that is at 999 ms, with the end due at 1000 ms.
        QCoreApplication::processEvents();
        EXPECT_FALSE(task.done()) << c.what;
        clock.advance(1ms);
        // Giving up is an ordinary end of the call: a time-out must not reach the caller as an
        // exception.
        EXPECT_NO_THROW(task.result()) << c.what;
    }
}

TEST(EngineStatusClient, PathsAreAppendedAsComponents) {
    // A base without a path and one ending in a slash both get exactly one slash before the added
    // part, and a path already in the base is kept.
    EXPECT_EQ(Client::appendingPath(QUrl(QStringLiteral("http://127.0.0.1:12050")),
                                    QStringLiteral("control/adopt")),
              QUrl(QStringLiteral("http://127.0.0.1:12050/control/adopt")));
    EXPECT_EQ(
        Client::appendingPath(QUrl(QStringLiteral("http://127.0.0.1:12050/base/")), QStringLiteral("status")),
        QUrl(QStringLiteral("http://127.0.0.1:12050/base/status")));
}

} // namespace
