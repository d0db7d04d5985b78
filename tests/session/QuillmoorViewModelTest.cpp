#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "session/QuillmoorViewModel.h"
#include "core/AppConfig.h"
#include "plex/PlexEndpoints.h"
#include "support/ClockDriver.h"
#include "support/FakePlexAccount.h"
#include "support/FakePlexServer.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

// The health model on a signed-in user's settings, against the user's server and Plex account.
class ServerHealth : public ::testing::Test {
  protected:
    ServerHealth() {
        plex.token = account.token;
        account.addServer(QStringLiteral("Den"), plex.machineIdentifier,
                          {{plex.baseURL().toString(), true, false}});
        plexEndpoints::setPlexTV(account.apiBase());
        plexEndpoints::setLocalServerIdentity(QUrl(QStringLiteral("http://127.0.0.1:1/identity")));
        config.setToken(account.token);
        config.setPmsURLString(plex.baseURL().toString());
        config.setPlexServerName(QStringLiteral("Den"));
    }
    ~ServerHealth() override { plexEndpoints::resetToDefaults(); }

    int requestsTo(FakeHttpServer& server, const QString& path) const {
        return int(server.requestsTo(path).size());
    }
    void check() { runTask(vm.pollOnce()); }

    QTemporaryDir dir;
    RecordingClock clock;
    FakePlexServer plex{&clock.inner};
    FakePlexAccount account{&clock.inner};
    SecretStore secrets{nullptr, dir.filePath(QStringLiteral("secrets.json"))};
    AppConfig config{std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json"))), secrets};
    QuillmoorViewModel vm{config, &clock};
};

TEST_F(ServerHealth, ACheckNeedsTheIdentityAndTheSectionsAndMarksARefusedToken) {
    config.setToken(QString());
    check();
    EXPECT_FALSE(vm.reachable());
    EXPECT_EQ(plex.server().requestCount(), 0); // nothing is sent without a token
    config.setToken(account.token);

    check();
    EXPECT_TRUE(vm.reachable());
    EXPECT_EQ(requestsTo(plex.server(), QStringLiteral("/library/sections")), 1);

    plex.script("GET", QStringLiteral("/library/sections"), Reply::withStatus(401));
    check();
    EXPECT_FALSE(vm.reachable());
    EXPECT_TRUE(vm.needsReauth());
    EXPECT_EQ(vm.lastError(), QStringLiteral("PMS returned HTTP 401"));
    EXPECT_EQ(vm.consecutiveFailures(), 0); // a refused token is no reason to look for another server

    plex.script("GET", QStringLiteral("/"), Reply::withStatus(500));
    check();
    EXPECT_EQ(vm.lastError(), QStringLiteral("PMS returned HTTP 500"));
    EXPECT_EQ(vm.consecutiveFailures(), 1);
    EXPECT_TRUE(vm.needsReauth()); // only a good check or a sign-out clears it

    check();
    EXPECT_TRUE(vm.reachable());
    EXPECT_FALSE(vm.needsReauth());
    EXPECT_FALSE(vm.lastError());
    EXPECT_EQ(vm.consecutiveFailures(), 0);
}

TEST_F(ServerHealth, TenFailuresInARowLookTheServerUpAgainAtMostEvery45Seconds) {
    const QString gone = QStringLiteral("http://127.0.0.1:1");
    const auto lookUps = [&] { return requestsTo(account.server(), QStringLiteral("/api/v2/resources")); };
    config.setPmsURLString(gone);
    for (int i = 0; i < 9; ++i)
        check();
    EXPECT_EQ(lookUps(), 0);
    check();
    EXPECT_EQ(lookUps(), 1);
    EXPECT_EQ(config.pmsURLString(), plex.baseURL().toString());

    // The server moves away again: the streak goes on, and the next look-up waits for its 45 s.
    config.setPmsURLString(gone);
    check();
    EXPECT_EQ(vm.consecutiveFailures(), 11);
    EXPECT_EQ(lookUps(), 1);
    clock.inner.advance(QuillmoorViewModel::kRediscoveryInterval);
    check();
    EXPECT_EQ(lookUps(), 2);
}

// A sign-out while the server is being looked up again stays a sign-out: the look-up's answer never
// writes the old server's address, name and access token back, whether the sign-out came through the
// Settings window (which cancels the loop's check, and with it the look-up) or straight to the settings
// during a "Retry".
TEST_F(ServerHealth, ASignOutDuringALookUpOfTheServerStaysSignedOut) {
    const QString gone = QStringLiteral("http://127.0.0.1:1");
    const auto lookUps = [&] { return requestsTo(account.server(), QStringLiteral("/api/v2/resources")); };
    account.server().replyDelay = Millis(2000); // the account answers 2 s after each request
    for (const bool loopsCheck : {true, false}) {
        SCOPED_TRACE(loopsCheck ? "Sign Out in Settings" : "signed out in the settings during Retry");
        config.setToken(account.token);
        config.setPlexServerName(QStringLiteral("Den"));
        config.setPmsURLString(gone);
        const int before = lookUps();
        while (vm.consecutiveFailures() < QuillmoorViewModel::kRediscoveryThreshold - 1)
            check();
        clock.inner.advance(QuillmoorViewModel::kRediscoveryInterval);
        CancelToken loop;
        auto lookingUp = startTask(loopsCheck ? vm.pollOnce(loop) : vm.pollOnce());
        ASSERT_TRUE(spinUntil([&] { return lookUps() == before + 1; }));
        if (loopsCheck) loop.cancel(); // what Sign Out does to the loop's check
        config.signOut();
        clock.inner.advance(Millis(2000));
        try {
            lookingUp.result();
        } catch (const Cancelled&) {
        }
        EXPECT_TRUE(config.token().isEmpty());
        EXPECT_TRUE(config.serverToken().isEmpty());
        EXPECT_TRUE(config.plexServerName().isEmpty());
        EXPECT_EQ(config.pmsURLString(), gone);
    }
}

TEST_F(ServerHealth, TheServerComingBackFinishesAPendingLibrarySetUp) {
    config.setPendingPlexSyncPath(QStringLiteral("/srv/films"));
    plex.script("POST", QStringLiteral("/library/sections"), Reply::withStatus(500));
    check();
    EXPECT_TRUE(vm.reachable());
    EXPECT_EQ(config.pendingPlexSyncPath(), QStringLiteral("/srv/films")); // tried again next time

    const auto creations = [&] {
        int n = 0;
        for (const auto& r : plex.server().requestsTo(QStringLiteral("/library/sections")))
            n += r.method == "POST";
        return n;
    };
    EXPECT_EQ(creations(), 1);
    check(); // still reachable: nothing is tried
    EXPECT_EQ(creations(), 1);

    plex.script("GET", QStringLiteral("/"), Reply::withStatus(503));
    check();
    check();
    ASSERT_EQ(plex.sections().size(), 1);
    EXPECT_EQ(plex.sections().first().title, QStringLiteral("Quillmoor"));
    EXPECT_EQ(plex.sections().first().type, QStringLiteral("movie"));
    EXPECT_EQ(plex.sections().first().locations, QStringList({QStringLiteral("/srv/films")}));
    EXPECT_EQ(plex.sections().first().scans, 1);
    EXPECT_FALSE(config.pendingPlexSyncPath());
}

TEST_F(ServerHealth, SignOutStartsAFreshLoopThatFindsNoServer) {
    vm.startPolling();
    vm.startPolling();
    ASSERT_TRUE(spinUntil([&] { return vm.reachable(); }));
    EXPECT_EQ(requestsTo(plex.server(), QStringLiteral("/library/sections")), 1); // one loop

    vm.signOut();
    EXPECT_TRUE(config.token().isEmpty());
    EXPECT_TRUE(config.plexServerName().isEmpty());
    EXPECT_TRUE(spinUntil([&] { return !vm.reachable(); })); // the new loop's first check, at once
    EXPECT_TRUE(vm.isPolling());
    EXPECT_EQ(requestsTo(plex.server(), QStringLiteral("/library/sections")), 1);
}

// A check under way ends with its loop: when the model goes, its two requests end with it (nothing waits
// on the clock any more), and a sign-out's old check changes nothing once the new loop has begun.
TEST_F(ServerHealth, ACheckThatEndsAfterANewerOneChangesNothing) {
    // The loop's check waits on a slow server that will fail it; "Retry" asks meanwhile and succeeds.
    plex.script("GET", QStringLiteral("/"), Reply::withStatus(500).after(Millis(2000)), 1);
    auto slow = startTask(vm.pollOnce());
    ASSERT_TRUE(spinUntil([&] { return requestsTo(plex.server(), QStringLiteral("/")) == 1; }));
    check();
    EXPECT_TRUE(vm.reachable());
    clock.inner.advance(Millis(2000));
    slow.result();
    EXPECT_TRUE(vm.reachable());
    EXPECT_FALSE(vm.lastError());
    EXPECT_EQ(vm.consecutiveFailures(), 0);
}

TEST_F(ServerHealth, ACheckUnderWayEndsWithItsLoop) {
    plex.script("GET", QStringLiteral("/"), Reply::stall(), -1);
    plex.script("GET", QStringLiteral("/library/sections"), Reply::stall(), -1);
    const auto bothAsked = [&](int n) {
        return requestsTo(plex.server(), QStringLiteral("/")) == n &&
               requestsTo(plex.server(), QStringLiteral("/library/sections")) == n;
    };
    auto model = std::make_unique<QuillmoorViewModel>(config, &clock);
    model->startPolling();
    ASSERT_TRUE(spinUntil([&] { return bothAsked(1); }));
    EXPECT_EQ(clock.inner.sleeperCount(), 2); // the two requests' deadlines
    model.reset();
    EXPECT_EQ(clock.inner.sleeperCount(), 0);

    vm.startPolling();
    ASSERT_TRUE(spinUntil([&] { return bothAsked(2); }));
    vm.signOut();                             // no token: the new loop sends nothing
    EXPECT_EQ(clock.inner.sleeperCount(), 1); // the new loop's pause
    EXPECT_FALSE(vm.reachable());
    EXPECT_FALSE(vm.lastError());
}

} // namespace
} // namespace qm::test
