// The request core: addresses, headers, token placement, the status rule, time-outs and caps.
#include <gtest/gtest.h>

#include "PlexTestData.h"
#include "support/ClockDriver.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

// The fixture brings the fake server, the client pointed at it and the virtual clock. GoogleTest
// builds a new one for each test, so scripts and recorded requests do not carry over.
class PMSClientTest : public ::testing::Test, public PlexServerFixture {};

// All four methods send the token as a header; put and post also append it to the query, after the
// caller's own pairs.
TEST_F(PMSClientTest, EveryKindOfRequestCarriesTheFourHeadersAndTheTokenWhereItBelongs) {
    // The space, ampersand and equals sign would split or alter the query if sent raw. They have
    // to arrive as a%20b=x%26y%3Dz, with the space as %20 and not as a plus sign.
    const PMSClient::Query pairs{{QStringLiteral("a b"), QStringLiteral("x&y=z")},
                                 {QStringLiteral("n"), QStringLiteral("1")}};
    // One script serves all four calls: the empty method and the pattern .* match each of them,
    // and -1 keeps it in force after the first.
    pms.script(QByteArray(), QStringLiteral(".*"), Reply::withStatus(200), -1);
    runTask(client.request(QStringLiteral("/library/sections"), "GET", {}, PMSClient::kReadTimeout));
    runTask(client.put(QStringLiteral("/:/prefs"), {}));
    runTask(client.post(QStringLiteral("/library/sections"), pairs));
    runTask(client.request(QStringLiteral("/library/collections/7"), "DELETE", {}, PMSClient::kWriteTimeout));

    struct Expected {
        const char* method;
        const char* path;
        const char* query;
    };
    // The PUT was given no pairs, so its query is the token alone. GET and DELETE leave the query
    // empty and rely on the header.
    const Expected expected[] = {
        {"GET", "/library/sections", ""},
        {"PUT", "/:/prefs", "X-Plex-Token=PMSTESTTOKEN"},
        {"POST", "/library/sections", "a%20b=x%26y%3Dz&n=1&X-Plex-Token=PMSTESTTOKEN"},
        {"DELETE", "/library/collections/7", ""},
    };
    const auto requests = pms.server().requests();
    ASSERT_EQ(requests.size(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].method);
        const auto& r = requests[i];
        EXPECT_EQ(r.method, QByteArray(expected[i].method));
        EXPECT_EQ(r.path, QString::fromLatin1(expected[i].path));
        EXPECT_EQ(r.rawQuery, QString::fromLatin1(expected[i].query));
        // Headers the HTTP layer adds for itself are passed over. Comparing the rest as a list
        // also catches a doubled header or a changed order.
        QList<QByteArray> plexHeaders;
        for (const auto& [name, value] : r.headers)
            if (name == "Accept" || name.startsWith("X-Plex-")) plexHeaders.append(name + ": " + value);
        EXPECT_EQ(plexHeaders,
                  (QList<QByteArray>{"Accept: application/json", "X-Plex-Token: PMSTESTTOKEN",
                                     "X-Plex-Product: Quillmoor", "X-Plex-Client-Identifier: client-1"}));
    }
}

// These checks build addresses without sending anything, so the token and client id are mere
// fillers.
TEST_F(PMSClientTest, PathsJoinTheBaseAddressWithoutDoubledSlashes) {
    const QUrl base = pms.baseURL();
    const PMSClient plain(base, QStringLiteral("t"), QStringLiteral("c"));
    EXPECT_EQ(plain.address(QStringLiteral("/")), QUrl(base.toString() + QStringLiteral("/")));
    EXPECT_EQ(plain.address(QStringLiteral("/library/sections")),
              QUrl(base.toString() + QStringLiteral("/library/sections")));
    // A base with a path of its own keeps it: "/plex/" and "/library/sections" share one slash
    // where they meet.
    const PMSClient slashed(QUrl(base.toString() + QStringLiteral("/plex/")), QStringLiteral("t"),
                            QStringLiteral("c"));
    EXPECT_EQ(slashed.address(QStringLiteral("/library/sections")).path(),
              QStringLiteral("/plex/library/sections"));
    // An empty list of pairs must not leave a bare question mark on the address.
    EXPECT_FALSE(plain.address(QStringLiteral("/x"), {}).hasQuery());
}

// sessions() stands in for the calls that share the status rule. Success needs no body, and a
// refused status arrives as a PMSError carrying the number.
TEST_F(PMSClientTest, OnlyStatusesFrom200To299Succeed) {
    for (int status : {200, 201, 204, 299}) {
        pms.script("GET", QStringLiteral("/status/sessions"), Reply::withStatus(status));
        EXPECT_NO_THROW(runTask(client.sessions())) << status;
    }
    // 300 is the first status past the range, and 304 counts as a failure like the rest. The HTML
    // body must not find its way into the description, which names the number alone.
    for (int status : {300, 304, 401, 403, 404, 500, 503}) {
        pms.script("GET", QStringLiteral("/status/sessions"), Reply::withStatus(status, "<html>no</html>"));
        // A try block in place of EXPECT_THROW lets the error's case, status and text be examined;
        // ADD_FAILURE covers a call that returns normally.
        try {
            runTask(client.sessions());
            ADD_FAILURE() << status << " succeeded";
        } catch (const PMSClient::PMSError& e) {
            EXPECT_EQ(e.errorCase(), PMSClient::PMSError::Case::badStatus);
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.description(), QStringLiteral("PMS returned HTTP ") + QString::number(status));
        }
    }
}

// A wrong token is the server's to refuse, so it costs a request and comes back as status 401. An
// empty one is caught in the client, before anything is sent.
TEST_F(PMSClientTest, ABadTokenIsA401AndAnEmptyTokenSendsNothing) {
    EXPECT_THROW(
        {
            try {
                runTask(clientWithToken(QStringLiteral("wrong")).identity());
            } catch (const PMSClient::PMSError& e) {
                EXPECT_EQ(e.status(), 401);
                // Thrown again so that EXPECT_THROW still sees the error after its status has been
                // checked.
                throw;
            }
        },
        PMSClient::PMSError);
    // Drops the request made with the wrong token, so that the count of 0 at the end covers the
    // calls without a token.
    pms.server().clearRequests();

    const PMSClient none = clientWithToken(QString());
    try {
        runTask(none.sectionKey(QStringLiteral("/x")));
        ADD_FAILURE() << "no error";
    } catch (const PMSClient::PMSError& e) {
        EXPECT_EQ(e.errorCase(), PMSClient::PMSError::Case::noToken);
        EXPECT_EQ(e.description(), QStringLiteral("No Plex token configured"));
    }
    EXPECT_THROW(runTask(none.addLabel(QStringLiteral("L"), {}, QStringLiteral("1"))), PMSClient::PMSError);
    EXPECT_THROW(runTask(none.removeLabel(QStringLiteral("L"), {}, {})), PMSClient::PMSError);
    EXPECT_THROW(runTask(none.createSmartCollection(QStringLiteral("T"), QStringLiteral("1"),
                                                    QStringLiteral("1"), QStringLiteral("m"))),
                 PMSClient::PMSError);
    // Turning off section analysis differs from the calls above: without a token it returns
    // quietly, yet it too sends nothing.
    EXPECT_NO_THROW(runTask(none.disableSectionAnalysis(QStringLiteral("/x"))));
    EXPECT_EQ(pms.server().requestCount(), 0);
}

// Reads give up after 8 s of silence, writes after 15 s; both are whole-request deadlines too.
TEST_F(PMSClientTest, TimeOutsRunOnTheClientsClock) {
    struct Case {
        const char* name;
        // Held as a function so that each request starts inside the loop, once the server is set
        // to stall. The lambdas are coroutines whose captured "this" lives in the closure, so the
        // table has to outlive the tasks, as it does here.
        std::function<QCoro::Task<void>()> call;
        Millis limit;
    };
    const Case cases[] = {
        {"read", [this]() -> QCoro::Task<void> { co_await client.sessions(); }, Millis(8000)},
        {"write", [this]() -> QCoro::Task<void> { co_await client.emptyTrash(QStringLiteral("1")); },
         Millis(15000)},
        {"delete", [this]() -> QCoro::Task<void> { co_await client.deleteCollection(QStringLiteral("9")); },
         Millis(15000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pms.server().clearRequests();
        pms.script(QByteArray(), QStringLiteral(".*"), Reply::stall());
        // Taken before the task starts, because the limit is expected to end at exactly this time
        // plus 8 or 15 seconds.
        const Millis start = clock.monotonic();
        auto task = startTask(c.call());
        ASSERT_TRUE(spinUntil([&] { return pms.server().requestCount() == 1; }));
        // The clock may move only once the client sleeps until its limit. Moved earlier, it would
        // make the limit count from a later start, and the check one millisecond before the end
        // would prove nothing.
        ASSERT_TRUE(limitSleepsUntil(clock, start + c.limit));
        clock.advance(c.limit - Millis(1));
        // Gives a time-out that fired too early the chance to finish the task before done() is
        // asked.
        QCoreApplication::processEvents();
        EXPECT_FALSE(task.done());
        clock.advance(Millis(1));
        // No status ever arrived, so the failure is an HttpError from the transport and not a
        // PMSError.
        EXPECT_THROW(task.result(), HttpError);
    }
    // A reply that keeps trickling still ends at the deadline.
    pms.script("GET", QStringLiteral("/status/sessions"),
               Reply::json("{}").as(Reply::Behavior::StallAfterHeaders));
    // Without this the wait below would be satisfied by the request of the last case.
    pms.server().clearRequests();
    auto trickle = startTask(client.sessions());
    ASSERT_TRUE(spinUntil([&] { return pms.server().requestCount() == 1; }));
    clock.advance(Millis(8000));
    try {
        trickle.result();
        ADD_FAILURE() << "no time-out";
    } catch (const HttpError& e) {
        // The silence limit and the whole-request deadline are both 8 seconds for a read, so a
        // single step of 8000 ms reaches both and either may be the one reported.
        EXPECT_TRUE(e.kind() == HttpError::Case::Deadline || e.kind() == HttpError::Case::IdleTimeout);
    }
}

TEST_F(PMSClientTest, AReplyOverItsCapFailsAndRedirectsAreNotFollowed) {
    // Leading spaces are valid JSON, so the body can be padded to exactly the cap: the cap less 2
    // in spaces, plus the two braces. One more space then takes it a single byte over.
    const QByteArray atCap = QByteArray(PMSClient::kSmallReplyCap - 2, ' ') + "{}";
    pms.script("GET", QStringLiteral("/status/sessions"), Reply::json(atCap));
    EXPECT_NO_THROW(runTask(client.sessions()));
    pms.script("GET", QStringLiteral("/status/sessions"), Reply::json(atCap + ' '));
    try {
        runTask(client.sessions());
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Case::TooLarge);
    }

    // A second server records whether the client goes where the redirect points. Its count has to
    // stay 0, which also means that the token did not travel there; the 302 itself surfaces as a
    // bad status.
    FakePlexServer elsewhere(&clock);
    pms.script("GET", QStringLiteral("/"), Reply::redirect(elsewhere.baseURL().toEncoded() + "/"));
    try {
        runTask(client.identity());
        ADD_FAILURE() << "no error";
    } catch (const PMSClient::PMSError& e) {
        EXPECT_EQ(e.status(), 302);
    }
    EXPECT_EQ(elsewhere.server().requestCount(), 0);

    // An id never leaves its path segment.
    pms.server().clearRequests();
    EXPECT_THROW(runTask(client.item(QStringLiteral("../sections?x=1"))), PMSClient::PMSError); // 404
    // The slash and the question mark are escaped, so the id stays one segment and adds no query.
    // Dots are left as they are.
    EXPECT_EQ(pms.server().lastRequest().rawPath, QStringLiteral("/library/metadata/..%2Fsections%3Fx=1"));
    // An id of just ".." has nothing to escape and would still mean the parent folder, so it fails
    // with an HttpError instead of a server status.
    EXPECT_THROW(runTask(client.item(QStringLiteral(".."))), HttpError);
}

// Only artwork is ever asked for with the token: a poster from outside ("/library/sections/1/refresh" in
// a catalog) can be no request at all.
TEST_F(PMSClientTest, OnlyArtworkIsRequestedAndTheTokenGoesInAHeader) {
    // Accepted paths name a thumb or art of a library item and end in a number. A query, dot
    // segments, a host after a double slash and even a trailing newline each make an otherwise
    // similar path fail.
    for (const auto& [path, artwork] : std::initializer_list<std::pair<const char*, bool>>{
             {"/library/metadata/12/thumb/1700000000", true},
             {"/library/metadata/12/art/1700000000", true},
             {"/library/sections/1/refresh", false},
             {"/library/metadata/12/thumb/1700000000?X-Plex-Token=x", false},
             {"/library/metadata/12/thumb/1700000000/../../../sections/1/refresh", false},
             {"/library/metadata/12/refresh", false},
             {"/:/prefs", false},
             {"https://metadata-static.plex.tv/p.jpg", false},
             {"//elsewhere/library/metadata/12/thumb/1", false},
             {"/library/metadata/12/thumb/1\n", false}}) {
        EXPECT_EQ(PlexArtworkPath::fromServerPath(QString::fromUtf8(path)).has_value(), artwork) << path;
        // The "plex-artwork:" mark does not loosen the rule: what follows it has to pass the same
        // test as a path from the server.
        EXPECT_EQ(PlexArtworkPath::fromStored(QStringLiteral("plex-artwork:") + QString::fromUtf8(path))
                      .has_value(),
                  artwork)
            << path;
    }
    // Unmarked, a stored path is read as an older build kept Plex posters; marked, only artwork counts.
    EXPECT_EQ(PlexArtworkPath::fromStored(QStringLiteral("/library/metadata/12/thumb/1")), std::nullopt);
    // A null second entry means that nothing is kept. A bare artwork path gains the mark, a marked
    // one and an https address stay as they are, and other server paths and file addresses are
    // dropped.
    for (const auto& [stored, kept] : std::initializer_list<std::pair<const char*, const char*>>{
             {"https://img.example/p.jpg", "https://img.example/p.jpg"},
             {"plex-artwork:/library/metadata/12/thumb/1", "plex-artwork:/library/metadata/12/thumb/1"},
             {"/library/metadata/12/thumb/1", "plex-artwork:/library/metadata/12/thumb/1"},
             {"/library/sections/1/refresh", nullptr},
             {"plex-artwork:/library/sections/1/refresh", nullptr},
             {"file:///etc/passwd", nullptr}}) {
        const auto expected = kept ? std::optional(QString::fromUtf8(kept)) : std::nullopt;
        EXPECT_EQ(storedPoster(QString::fromUtf8(stored)), expected) << stored;
    }

    // The loader's address of a poster, and the request with the token for exactly that address.
    const auto poster =
        *PlexArtworkPath::fromServerPath(QStringLiteral("/library/metadata/12/thumb/1700000000"));
    const QUrl plainAddress = client.artworkAddress(poster);
    // Given a size, the address goes through the server's transcoder, with 300 as both width and
    // height and the artwork path escaped inside the url parameter.
    const QUrl transcodedAddress = client.artworkAddress(poster, 300);
    EXPECT_EQ(plainAddress,
              QUrl(pms.baseURL().toString() + QStringLiteral("/library/metadata/12/thumb/1700000000")));
    EXPECT_EQ(transcodedAddress.path(), QStringLiteral("/photo/:/transcode"));
    EXPECT_EQ(
        transcodedAddress.query(QUrl::FullyEncoded),
        QStringLiteral("width=300&height=300&minSize=1&url=%2Flibrary%2Fmetadata%2F12%2Fthumb%2F1700000000"));
    for (const QUrl& address : {plainAddress, transcodedAddress}) {
        const auto request = client.artworkRequest(address);
        ASSERT_TRUE(request) << address.toString().toStdString();
        EXPECT_EQ(request->url, address);
        // Redirects are left to the caller, so the token header is not carried on to whatever
        // address a reply names.
        EXPECT_EQ(request->redirects, HttpRequest::Redirects::Manual);
        const auto token = std::find_if(request->headers.cbegin(), request->headers.cend(),
                                        [](const auto& h) { return h.first == "X-Plex-Token"; });
        ASSERT_NE(token, request->headers.cend());
        EXPECT_EQ(token->second, pms.token.toUtf8());
        // The address itself stays free of the token, so it can be handed around and compared
        // without revealing it.
        EXPECT_FALSE(address.toString().contains(pms.token));
    }
    // Any other address gets no request with the token: another path or query on this server, or
    // artwork of another server.
    const QString base = pms.baseURL().toString();
    const QString transcoder = base + QStringLiteral("/photo/:/transcode?");
    // The transcoder cases each break one part of the form built above: an inner path that is no
    // artwork, an extra parameter, or a height of 20 beside a width of 300. The last two have a
    // proper artwork path but another host, the first of them even on the same port.
    for (const QString& other :
         {base + QStringLiteral("/library/sections/1/refresh"),
          base + QStringLiteral("/library/metadata/12/thumb/1700000000?X-Plex-Token=x"),
          base + QStringLiteral("/library/metadata/12/thumb/1700000000#x"),
          transcoder +
              QStringLiteral("width=300&height=300&minSize=1&url=%2Flibrary%2Fsections%2F1%2Frefresh"),
          transcoder +
              QStringLiteral("width=300&height=300&minSize=1&url=%2Flibrary%2Fmetadata%2F12%2Fthumb%2F1&x=1"),
          transcoder +
              QStringLiteral("width=300&height=20&minSize=1&url=%2Flibrary%2Fmetadata%2F12%2Fthumb%2F1"),
          QStringLiteral("http://127.0.0.2:%1/library/metadata/12/thumb/1700000000").arg(pms.server().port()),
          QStringLiteral("https://metadata-static.plex.tv/library/metadata/12/thumb/1700000000")})
        EXPECT_FALSE(client.artworkRequest(QUrl(other))) << other.toStdString();
}

} // namespace
} // namespace qm::test
