/*
 * Runs the Plex sign-in against a fake account and a fake server, with a hand-driven clock, and
 * compares the result, the status lines and the opened address. A finished result is then applied
 * to settings in a temporary folder and read back through the config and the secret store. The
 * Real-Debrid key check goes through a table of good, refused and unanswered cases. The service
 * addresses are shared by the whole process, so tests point them at the fakes before a call and
 * reset them afterwards.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "session/AuthCoordinator.h"
#include "core/AppConfig.h"
#include "plex/PlexAuth.h"
#include "plex/PlexEndpoints.h"
#include "resolve/ResolveEndpoints.h"
#include "support/FakeRealDebrid.h"
#include "support/RunTask.h"
#include "support/ClockDriver.h"
#include "support/FakePlexAccount.h"
#include "support/FakePlexServer.h"

namespace qm::test {
namespace {

// The Plex account with the user's server on it; the browser the sign-in opens is the test.
class SignIn : public ::testing::Test {
  protected:
    SignIn() {
        // addServer() below is not given this token, yet the sign-in is expected to return it, so
        // the value has to match what the account reports for a server named Den.
        plex.token = QStringLiteral("SERVERTOKEN-Den"); // the server answers only to its own token
        account.addServer(QStringLiteral("Den"), plex.machineIdentifier,
                          {{plex.baseURL().toString(), true, false}});
        plexEndpoints::setPlexTV(account.apiBase());
        // Nothing is expected to listen on port 1, so the local look-up finds no server and the
        // one signed in to must come from the account.
        plexEndpoints::setLocalServerIdentity(QUrl(QStringLiteral("http://127.0.0.1:1/identity")));
    }
    // Runs after a failed assertion too, so later tests don't inherit the addresses of fakes that
    // are gone.
    ~SignIn() override { plexEndpoints::resetToDefaults(); }

    // Returns a task that the test still has to drive. The callbacks run after this function has
    // returned, so approve is captured by value, and the fixture must outlive the task because
    // they also use this. Without approval the pin stays pending and the sign-in keeps polling.
    QCoro::Task<AuthCoordinator::PlexSignInResult> signIn(bool approve) {
        return AuthCoordinator::signInWithPlex(
            QStringLiteral("client-1"), [this](const QString& s) { statuses << s; },
            [this, approve](const QUrl& url) {
                opened << url;
                if (approve)
                    for (const auto& pin : account.pins())
                        account.approve(pin.id);
            },
            {}, &clock);
    }

    // Declared before the two fakes because they take a pointer to its inner clock. Members are
    // destroyed in reverse, so the clock also outlives them.
    RecordingClock clock;
    FakePlexAccount account{&clock.inner};
    FakePlexServer plex{&clock.inner};
    QStringList statuses;
    QList<QUrl> opened;
};

// A server that refuses the identity read doesn't fail the sign-in: the tokens, address and server
// name are the same in both cases, and only the user name comes back empty.
TEST_F(SignIn, ThePinApprovedInTheBrowserGivesTheTokenTheServerAndTheAccountName) {
    struct Case {
        const char* name;
        bool identityRefused;
        QString username;
    };
    for (const Case& c : {Case{"identity read", false, QStringLiteral("ada.lowell@example.net")},
                          Case{"identity refused", true, QString()}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture. Without this reset the second would see the first one's
        // four status lines, its opened address and any scripted refusal.
        statuses.clear();
        opened.clear();
        plex.clearScripts();
        if (c.identityRefused)
            plex.script("GET", QStringLiteral("/"), FakeHttpServer::Reply::withStatus(401), -1);
        // The sign-in waits on the fixture's clock, not on real time, so drive() is handed that
        // clock and the pause between polls.
        const auto result = drive(signIn(true), clock, PlexAuth::kPollPause);
        EXPECT_EQ(result,
                  (AuthCoordinator::PlexSignInResult{account.token, plex.token, plex.baseURL().toString(),
                                                     QStringLiteral("Den"), c.username}));
        EXPECT_EQ(statuses, QStringList({QStringLiteral("Requesting Plex PIN…"),
                                         QStringLiteral("Waiting for browser sign-in…"),
                                         QStringLiteral("Discovering Plex server…"),
                                         QStringLiteral("Fetching account info…")}));
        // Stops the test here if nothing was opened, since first() needs a list that isn't empty.
        // The account lives through both cases, so the newest pin belongs to the current one.
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened.first(), PlexAuth::authURL(QStringLiteral("client-1"), account.pins().last().code));
    }
}

TEST_F(SignIn, APinNeverApprovedTimesOutAfterTheFirstTwoSteps) {
    try {
        // If the sign-in returned normally, FAIL() would record the failure and leave the test; it
        // is not an exception the handler below could swallow. Another type of exception would
        // pass that handler and be reported by GoogleTest.
        drive(signIn(false), clock, PlexAuth::kPollPause);
        FAIL() << "the sign-in succeeded";
    } catch (const PlexAuth::AuthError& e) {
        EXPECT_EQ(e.errorCase(), PlexAuth::AuthError::Case::timeout);
        EXPECT_EQ(e.description(), QStringLiteral("Sign-in timed out — try again."));
    }
    // Two lines and no more show that the look-up of the server never began.
    EXPECT_EQ(statuses, QStringList({QStringLiteral("Requesting Plex PIN…"),
                                     QStringLiteral("Waiting for browser sign-in…")}));
}

// The server is asked with its own token, the account service and Discover with the account's.
TEST(ApplySignIn, WritesTheSettingsAndTheServerTakesItsOwnToken) {
    // Declared first so that it is removed last, after the stores whose files lie in it.
    QTemporaryDir dir;
    SecretStore secrets(nullptr, dir.filePath(QStringLiteral("secrets.json")));
    AppConfig config(std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json"))), secrets);
    // All five values differ, so a swap of two fields, such as the account's token and the
    // server's, would fail a check below.
    AuthCoordinator::applySignIn({QStringLiteral("tok"), QStringLiteral("srv"),
                                  QStringLiteral("http://10.0.0.2:32400"), QStringLiteral("Den"),
                                  QStringLiteral("ada")},
                                 config);
    EXPECT_EQ(config.token(), QStringLiteral("tok"));
    EXPECT_EQ(config.pmsClient()->token, QStringLiteral("srv"));
    EXPECT_EQ(secrets.get(QStringLiteral("plexServerToken")), QStringLiteral("srv"));
    EXPECT_EQ(config.pmsURLString(), QStringLiteral("http://10.0.0.2:32400"));
    EXPECT_EQ(config.plexServerName(), QStringLiteral("Den"));
    EXPECT_EQ(config.plexUsername(), QStringLiteral("ada"));
    EXPECT_TRUE(config.isPlexConnected());
}

// A key's check tells a refused key from a service that gave no answer: only the latter names the host.
TEST(RealDebridKeyCheck, TellsARefusedKeyFromAServiceOutOfReach) {
    FakeRealDebrid rd;
    // The fake and the dead address in the table differ only in port and path, so one host name
    // without a port serves both unreachable cases.
    const QString host = QStringLiteral("127.0.0.1");
    struct Case {
        const char* name;
        QString base;
        QString key;
        std::optional<int> failure;
        bool account;
        bool unreachable;
    };
    // A 503 counts as out of reach although something answered, while a wrong key yields neither
    // an account nor a host. An empty key ends like a refused one, even with the service up.
    for (const Case& c : {Case{"an account", rd.base(), rd.token, std::nullopt, true, false},
                          Case{"a refused key", rd.base(), QStringLiteral("WRONG"), std::nullopt, false, false},
                          Case{"a service in trouble", rd.base(), rd.token, 503, false, true},
                          Case{"nobody listening", QStringLiteral("http://127.0.0.1:1/rest/1.0/"), rd.token,
                               std::nullopt, false, true},
                          Case{"no key", rd.base(), QString(), std::nullopt, false, false}}) {
        SCOPED_TRACE(c.name);
        resolveEndpoints::setRealDebridBase(c.base);
        // Set on every round, since passing no value also clears the 503 left by an earlier case.
        rd.failWith(c.failure);
        const AuthCoordinator::RealDebridKeyCheck found = runTask(AuthCoordinator::verifyRealDebridKey(c.key));
        EXPECT_EQ(found.account.has_value(), c.account);
        EXPECT_EQ(found.unreachableHost, c.unreachable ? std::optional<QString>(host) : std::nullopt);
    }
    // The loop uses only EXPECT checks, so a mismatch in one case still lets the rest run and this
    // reset happen.
    resolveEndpoints::resetToDefaults();
}

} // namespace
} // namespace qm::test
