// PIN sign-in on the virtual clock and server discovery against the account and media server fakes.
#include <gtest/gtest.h>

#include "PlexTestData.h"
#include "platform/Json.h"
#include "plex/PlexAuth.h"
#include "plex/PlexEndpoints.h"
#include "support/ClockDriver.h"
#include "support/FakePlexAccount.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;
using AuthError = PlexAuth::AuthError;

// Every part shares one virtual clock, so time moves when a test moves it and the polling tests
// need no real waiting. The account fake lists the servers, the media server fakes answer identity
// probes, and each test compares what PlexAuth returns with the requests those fakes recorded.
class PlexAuthTest : public ::testing::Test {
  protected:
    // The endpoints are process-wide settings, not members, so they are set before each test. The
    // members already exist when this body runs, which is why the port of nobody can be used here.
    PlexAuthTest() {
        plexEndpoints::setWebApp(QStringLiteral("https://app.example"));
        // Nothing answers as a server on this machine unless a test says so.
        plexEndpoints::setLocalServerIdentity(
            QUrl(QStringLiteral("http://127.0.0.1:%1/identity").arg(nobody.port())));
    }
    // Without the reset, the addresses set here would leak into later tests in the same process.
    ~PlexAuthTest() override { plexEndpoints::resetToDefaults(); }

    // Runs the task and hands back its AuthError, or nothing if it succeeded, dropping the result.
    // Exceptions of other types pass through and fail the test.
    template <typename T> std::optional<AuthError> authError(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const AuthError& e) {
            return e;
        }
        return std::nullopt;
    }
    // name is the preferred server; only decides whether others may stand in for it. By default
    // there is no preference.
    QCoro::Task<PlexAuth::Server> discover(std::optional<QString> name = std::nullopt, bool only = false) {
        return auth.discoverServer(account.token, QStringLiteral("client-1"), name, only);
    }
    // Moves the clock through one polling pause and waits for the reading it starts.
    bool nextReading(int expectedRequests) {
        // The pause must have begun before the clock moves. Otherwise it would start at the later
        // time, and its end would not be reached by this advance.
        if (!spinUntil([&] { return clock.pendingPause(PlexAuth::kPollPause) != nullptr; })) return false;
        const auto pause = clock.pendingPause(PlexAuth::kPollPause);
        // Advances by what is left of the pause, not by a full one. If the clock already stands
        // one millisecond before its end, this moves it by just that millisecond.
        clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        // expectedRequests is the total on the account server. As creating the pin is request 1,
        // the first reading is number 2.
        return spinUntil([&] { return account.server().requestCount() == expectedRequests; });
    }
    QList<FakeHttpServer::Request> identityProbes(FakePlexServer& server) {
        return server.server().requestsTo(QStringLiteral("/identity"));
    }

    // Declared first because the fakes and auth keep its address: it is built before them and
    // destroyed after them.
    RecordingClock clock; // tells the polling pauses from the readings' time-outs
    FakePlexAccount account{&clock};
    FakePlexServer pms{&clock};
    FakeHttpServer nobody{&clock}; // answers 404 to everything
    PlexAuth auth{account.apiBase(), &clock};
};

TEST_F(PlexAuthTest, APinIsCreatedAndItsPageOpensInTheWebApp) {
    const auto pin = runTask(auth.createPin(QStringLiteral("client-1")));
    EXPECT_EQ(pin.id, account.pins().first().id);
    EXPECT_EQ(pin.code, account.pins().first().code);
    // A new pin has no token until the user approves it.
    EXPECT_EQ(pin.authToken, std::nullopt);
    const auto sent = account.server().lastRequest();
    EXPECT_EQ(sent.method, QByteArray("POST"));
    EXPECT_EQ(sent.rawQuery, QStringLiteral("strong=true"));
    EXPECT_EQ(sent.header("X-Plex-Product"), QByteArray("Quillmoor"));
    EXPECT_EQ(sent.header("X-Plex-Client-Identifier"), QByteArray("client-1"));
    // Nobody is signed in yet, so no token may be sent along.
    EXPECT_TRUE(sent.header("X-Plex-Token").isEmpty());

    // The parameters stand after the # and so belong to the fragment, which a browser does not
    // send to the server. The brackets in the context parameter have to be encoded.
    EXPECT_EQ(
        PlexAuth::authURL(QStringLiteral("client-1"), QStringLiteral("abc")).toString(QUrl::FullyEncoded),
        QStringLiteral("https://app.example/auth#?clientID=client-1&code=abc"
                       "&context%5Bdevice%5D%5Bproduct%5D=Quillmoor"));

    // The account fake refuses an empty client identifier, and the HTTP status must reach the user
    // as a readable message.
    const auto error = authError(auth.createPin(QString()));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), QStringLiteral("Plex returned HTTP 400"));
    EXPECT_EQ(PlexAuth::decodePin(plexData("plextv_pin_approved.json")).authToken,
              QStringLiteral("Yq8sPz3vN1mK7tR2wX5c"));
}

TEST_F(PlexAuthTest, PollingReadsThePinEveryPauseUntilItIsApproved) {
    const auto pin = runTask(auth.createPin(QStringLiteral("client-1")));
    account.approveOnRead = 3;
    // Starts the task without waiting for its end; runTask would block here, since the clock would
    // stand still.
    auto task = startTask(auth.pollForToken(pin.id, QStringLiteral("client-1")));
    // Stops one millisecond short of the pause, to show that the first reading comes after a pause
    // and not at once.
    clock.inner.advance(PlexAuth::kPollPause - Millis(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(account.server().requestCount(), 1); // nothing read before the first pause ends
    ASSERT_TRUE(nextReading(2));
    ASSERT_TRUE(nextReading(3));
    ASSERT_TRUE(nextReading(4));
    // The third reading carries the approval, and polling ends with it: request 4 is the last.
    EXPECT_EQ(task.result(), account.token);
    EXPECT_EQ(account.pins().first().reads, 3);
}

TEST_F(PlexAuthTest, AnExpiredPinIsReadUntilTheSignInTimesOut) {
    const auto pin = runTask(auth.createPin(QStringLiteral("client-1")));
    account.expire(pin.id); // every reading is now a 404
    auto task = startTask(auth.pollForToken(pin.id, QStringLiteral("client-1")));
    // The number of pauses that fit into the limit is the number of readings to expect before the
    // time-out.
    const int readings = int(PlexAuth::kPollLimit / PlexAuth::kPollPause);
    for (int i = 1; i <= readings; ++i)
        ASSERT_TRUE(nextReading(1 + i)) << i;
    // Waits for either outcome after the last reading, the end of the task or one more pause, so
    // polling that went on too long would not hold up the test here.
    ASSERT_TRUE(
        spinUntil([&] { return task.done() || clock.pendingPause(PlexAuth::kPollPause) != nullptr; }));
    try {
        task.result();
        ADD_FAILURE() << "no time-out";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.errorCase(), AuthError::Case::timeout);
        EXPECT_EQ(e.description(), QStringLiteral("Sign-in timed out \u2014 try again."));
    }
    // One request made the pin and the rest are readings. None follows once the limit is reached.
    EXPECT_EQ(account.server().requestCount(), 1 + readings);
}

TEST_F(PlexAuthTest, CancellingStopsThePolling) {
    const auto pin = runTask(auth.createPin(QStringLiteral("client-1")));
    CancelToken cancel;
    auto task = startTask(auth.pollForToken(pin.id, QStringLiteral("client-1"), cancel));
    ASSERT_TRUE(nextReading(2));
    cancel.cancel();
    // Cancelling has its own exception type, so a caller can tell it from a failed sign-in.
    EXPECT_THROW(task.result(), Cancelled);
    // Three more pauses go by without another reading, which shows that the loop has really ended
    // and was not just abandoned by its caller.
    clock.inner.advance(PlexAuth::kPollPause * 3);
    QCoreApplication::processEvents();
    EXPECT_EQ(account.server().requestCount(), 2);
}

// The account's own server is reached through the only connection that proves to be it; the token
// goes to none of the probes.
TEST_F(PlexAuthTest, DiscoveryPicksTheProvenConnectionAmongDeadAndRedirectingOnes) {
    // Belongs to somebody else: the final false marks it as not owned, so it must not even be
    // probed.
    FakePlexServer shared(&clock);
    account.addServer(QStringLiteral("cabin"), shared.machineIdentifier,
                      {{account.aliasFor(shared, QStringLiteral("s")), false}}, false);
    account.addPlayer(QStringLiteral("Living Room TV"));
    const QStringList uris = account.publish(pms, QStringLiteral("atlas"));

    // With the server's own access token, the one it takes.
    EXPECT_EQ(runTask(discover()),
              (PlexAuth::Server{uris[2], QStringLiteral("atlas"), QStringLiteral("SERVERTOKEN-atlas")}));
    // The account token goes to the account server in a header; the probes checked below carry
    // none.
    const auto resources = account.server().lastRequest();
    EXPECT_EQ(resources.rawQuery, QStringLiteral("includeHttps=1&includeRelay=1"));
    EXPECT_EQ(resources.header("X-Plex-Token"), account.token.toUtf8());
    // The redirect was answered, not followed; the relay answered with the right identity.
    const auto probes = pms.server().requests();
    ASSERT_EQ(probes.size(), 1);
    EXPECT_EQ(probes[0].path, QStringLiteral("/identity"));
    EXPECT_TRUE(probes[0].header("X-Plex-Token").isEmpty());
    EXPECT_TRUE(identityProbes(shared).isEmpty());
}

TEST_F(PlexAuthTest, ConnectionsAreTriedSecureAndLocalFirstAndMustProveTheirIdentity) {
    FakePlexServer impostor(&clock);
    impostor.machineIdentifier = QStringLiteral("someone-else");
    const QString localHttp = impostor.baseURL().toString(); // http://127.0.0.1:port, local
    const QString remoteHttps = account.aliasFor(pms, QStringLiteral("remote"));
    // Takes the bare host out of the alias: the part between the second and third slash is host
    // and port, and the part before the colon is the host. With plain http in front, it becomes a
    // public address without encryption.
    const QString publicHttp =
        QStringLiteral("http://%1:32400")
            .arg(account.aliasFor(pms, QStringLiteral("plain")).section(u'/', 2, 2).section(u':', 0, 0));
    // The connections are listed with the preferred one last, so trying them in the given order
    // would not pass.
    account.addServer(QStringLiteral("atlas"), pms.machineIdentifier,
                      {{publicHttp, false}, {localHttp, true}, {remoteHttps, false}});

    // Remote https (rank 1) comes before local http (rank 2), and answers.
    EXPECT_EQ(runTask(discover()).address, remoteHttps);
    EXPECT_TRUE(identityProbes(impostor).isEmpty());

    // Without it, the local connection answers as another server and is passed over; plain http to a
    // public host is never asked at all.
    account.devices = {};
    account.addServer(QStringLiteral("atlas"), pms.machineIdentifier,
                      {{publicHttp, false}, {localHttp, true}});
    pms.server().clearRequests();
    const auto error = authError(discover());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(),
              QStringLiteral("Found servers but none are reachable from this machine."));
    // The local address was asked once and gave another machine identifier than the account lists
    // for atlas, so it was not accepted.
    EXPECT_EQ(identityProbes(impostor).size(), 1);
    EXPECT_EQ(pms.server().requestCount(), 0);
}

TEST_F(PlexAuthTest, TheServerOnThisMachineComesFirstThenThePreferredOne) {
    FakePlexServer first(&clock), second(&clock), third(&clock);
    first.machineIdentifier = QStringLiteral("m1");
    second.machineIdentifier = QStringLiteral("m2");
    third.machineIdentifier = QStringLiteral("m3");
    account.addServer(QStringLiteral("one"), QStringLiteral("m1"),
                      {{account.aliasFor(first, QStringLiteral("a")), false}});
    // A device may offer several things at once; "server" has to be found within the list rather
    // than be the whole value.
    account.addServer(QStringLiteral("two"), QStringLiteral("m2"),
                      {{account.aliasFor(second, QStringLiteral("b")), false}}, true,
                      QStringLiteral("client,server"));
    account.addServer(QStringLiteral("three"), QStringLiteral("m3"),
                      {{account.aliasFor(third, QStringLiteral("c")), false}});

    // With neither a local server nor a preference, the first one listed by the account is taken.
    EXPECT_EQ(runTask(discover()).name, QStringLiteral("one"));
    EXPECT_EQ(runTask(discover(QStringLiteral("three"))).name, QStringLiteral("three"));
    // The local address now answers as m2, which matches server "two". It wins over the preferred
    // "three" in the next call.
    plexEndpoints::setLocalServerIdentity(second.baseURL().resolved(QUrl(QStringLiteral("/identity"))));
    EXPECT_EQ(runTask(discover(QStringLiteral("three"))).name, QStringLiteral("two"));
    // Rediscovery keeps to the named server, even over the one on this machine.
    EXPECT_EQ(runTask(discover(QStringLiteral("three"), true)).name, QStringLiteral("three"));
}

TEST_F(PlexAuthTest, AccountsWithoutAnOwnedServerOrWithADeadOneFailClearly) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::optional<QString> preferred;
        AuthError::Case expected;
    };
    FakePlexServer shared(&clock);
    // The third case has a working server, but under another name. As the search is limited to the
    // remembered name, it fails rather than connect to a different server.
    const Case cases[] = {
        {"no devices", [] {}, std::nullopt, AuthError::Case::noServer},
        {"only a friend's server",
         [&] {
             account.addServer(QStringLiteral("cabin"), shared.machineIdentifier,
                               {{account.aliasFor(shared, QStringLiteral("f")), false}}, false);
         },
         std::nullopt, AuthError::Case::noServer},
        {"the remembered server is gone", [&] { account.publish(pms, QStringLiteral("atlas")); },
         QStringLiteral("old name"), AuthError::Case::noServer},
        {"the only server is offline",
         [&] {
             // A dead address and a text that is no address at all are both passed over. The
             // server is still known to the account, so the error is noReachableServer and not
             // noServer.
             account.addServer(
                 QStringLiteral("atlas"), pms.machineIdentifier,
                 {{account.deadAddress(QStringLiteral("dead")), true}, {QStringLiteral("not a uri"), false}});
         },
         std::nullopt, AuthError::Case::noReachableServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case registers its own servers, so those of the case before have to go first.
        account.devices = {};
        c.setUp();
        const auto error = authError(discover(c.preferred, true));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), c.expected);
    }
    EXPECT_EQ(AuthError::noServer().description(),
              QStringLiteral("No Plex Media Server found on your account."));

    const auto refused = authError(
        auth.discoverServer(QStringLiteral("bad"), QStringLiteral("client-1"), std::nullopt, false));
    ASSERT_TRUE(refused.has_value());
    // A refused token keeps its HTTP status, so a caller can tell it from a missing server.
    EXPECT_EQ(refused->status(), 401);
}

TEST_F(PlexAuthTest, TheRealResourcesDecode) {
    const auto devices = PlexAuth::decodeDevices(plexData("plextv_resources.json"));
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0].connections.size(), 3);
    EXPECT_TRUE(devices[0].connections[0].local);
    EXPECT_EQ(devices[1].owned, false);
    EXPECT_TRUE(devices[2].connections.isEmpty());
    // The flag is a string here instead of a boolean. Decoding throws rather than assume a value,
    // as local affects the order in which connections are tried.
    EXPECT_THROW(PlexAuth::decodeDevices(
                     R"([{"name":"x","provides":"server","connections":[{"uri":"u","local":"yes"}]}])"),
                 json::JsonError);

    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true},  {"192.168.1.10", true}, {"10.0.0.2", true},
        {"172.20.1.1", true}, {"172.32.0.1", false},  {"203.0.113.77", false},
        {"fe80::1", true},    {"nas.local", true},    {"example.com", false}};
    for (const auto& [host, local] : hosts)
        EXPECT_EQ(PlexAuth::isLocalHost(QString::fromLatin1(host)), local) << host;
}

} // namespace
} // namespace qm::test
