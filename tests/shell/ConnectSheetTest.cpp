#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/AppWorld.h"
#include "session/ConnectGate.h"
#include "app/ProgramViews.h"
#include "app/RootView.h"
#include "platform/Http.h"
#include "plex/PlexAuth.h"
#include "plex/PlexEndpoints.h"
#include "resolve/ResolveEndpoints.h"
#include "shell/ConnectSheet.h"
#include "shell/RDTokenField.h"
#include "support/FakePlexAccount.h"
#include "support/FakePlexServer.h"
#include "support/FakeRealDebrid.h"
#include "support/Printers.h"
#include "ui/SheetHost.h"

namespace qm::shell {
namespace {

using namespace std::chrono_literals;
using test::AppWorld;
using PlexSignInResult = ConnectSheetModel::PlexSignInResult;

// A sign-in's result: the account token, the server's address and name, the user's name.
PlexSignInResult signedIn(const QString& token, const QString& url, const QString& server = {},
                         const QString& user = {}) {
    PlexSignInResult result;
    result.token = token;
    result.pmsURL = url;
    result.serverName = server;
    result.username = user;
    return result;
}

// The Plex account with the user's server on it; the browser approves the PIN when `approve` is set.
struct PlexWorld {
    test::RecordingClock clock;
    test::FakePlexAccount account{&clock.inner};
    test::FakePlexServer plex{&clock.inner};
    bool approve = true;

    PlexWorld() {
        plex.token = account.token;
        account.addServer(QStringLiteral("Den"), plex.machineIdentifier,
                          {{plex.baseURL().toString(), true, false}});
        plexEndpoints::setPlexTV(account.apiBase());
        plexEndpoints::setLocalServerIdentity(QUrl(QStringLiteral("http://127.0.0.1:1/identity")));
    }
    ~PlexWorld() { plexEndpoints::resetToDefaults(); }

    ConnectSheetModel::SignIn signIn() {
        return [this](std::function<void(const QString&)> status, CancelToken token) {
            return AuthCoordinator::signInWithPlex(
                QStringLiteral("client-1"), std::move(status),
                [this](const QUrl&) {
                    if (approve)
                        for (const auto& pin : account.pins())
                            account.approve(pin.id);
                },
                std::move(token), &clock);
        };
    }
    // Moves the clock over the sign-in's pauses until `done` holds.
    template <typename Done> bool runUntil(Done done) {
        for (int i = 0; i < 200; ++i) {
            if (!test::spinUntil([&] { return done() || clock.pendingPause(2s) != nullptr; })) return false;
            if (done()) return true;
            const auto pause = clock.pendingPause(2s);
            clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        }
        return done();
    }
};

ConnectSheetModel::Connect noConnect() {
    return [](std::optional<PlexSignInResult>, QString) -> QCoro::Task<void> { co_return; };
}

enum Page { offer = 0, waiting = 1, account = 2 };

TEST(ConnectSheet, ThePlexStepOffersASignInWaitsForTheBrowserAndShowsTheAccountDrafted) {
    PlexWorld world;
    AppWorld app;
    ConnectSheet sheet(app.config(), app.services->connectGate(), world.signIn(), noConnect());
    EXPECT_EQ(sheet.plexPage(), offer);

    sheet.model().startSignIn();
    EXPECT_EQ(sheet.plexPage(), waiting);
    ASSERT_TRUE(world.runUntil([&] { return sheet.plexPage() != waiting; }));
    EXPECT_EQ(sheet.plexPage(), account);
    ASSERT_TRUE(sheet.model().draftPlex());
    EXPECT_EQ(sheet.model().draftPlex()->serverName, QStringLiteral("Den"));
    EXPECT_EQ(sheet.model().serverLine(), QStringLiteral("Den · 127.0.0.1"));
    EXPECT_TRUE(app.config().token().isEmpty()); // a draft until "Connect"

    // "Switch account" signs the stored account out at once and offers the sign-in again.
    sheet.model().switchAccount();
    EXPECT_EQ(sheet.plexPage(), offer);

    // Cancelled: the offer again, without a message. A browser that never approves: the time-out's.
    world.approve = false;
    sheet.model().startSignIn();
    ASSERT_TRUE(world.runUntil(
        [&] { return sheet.model().waitingStep() == QStringLiteral("Waiting for browser sign-in…"); }));
    sheet.model().cancelSignIn();
    EXPECT_EQ(sheet.plexPage(), offer);
    EXPECT_FALSE(sheet.model().signInError());
    sheet.model().startSignIn();
    ASSERT_TRUE(world.runUntil([&] { return sheet.plexPage() == offer; }));
    EXPECT_EQ(sheet.model().signInError(), QStringLiteral("Sign-in timed out — try again."));
}

// A sign-in error of two lines and more takes the room it needs: the button under it keeps its own
// height, whole and below the text; the error is shown as the service's words, not as markup.
TEST(ConnectSheet, ALongSignInErrorPushesTheButtonDownInsteadOfSqueezingIt) {
    AppWorld app;
    const QString error = QStringLiteral(
        "Could not reach <b>plex.tv</b>: the connection was reset while the sign-in page was being asked "
        "for, and again when it was asked for a second time; check this computer's connection.");
    ConnectSheetModel::SignIn failing = [error](std::function<void(const QString&)>,
                                                CancelToken) -> QCoro::Task<PlexSignInResult> {
        throw HttpError(HttpError::Case::Network, error);
        co_return {};
    };
    ConnectSheet sheet(app.config(), app.services->connectGate(), failing, noConnect());
    sheet.show();
    sheet.model().startSignIn();
    ASSERT_TRUE(test::spinUntil([&] { return sheet.model().signInError().has_value(); }));
    QCoreApplication::sendPostedEvents(); // the layout settles
    auto* button = sheet.findChild<PlexSignInButton*>();
    ASSERT_TRUE(button);
    QLabel* message = nullptr;
    for (QLabel* label : sheet.findChildren<QLabel*>())
        if (label->text() == error) message = label;
    ASSERT_TRUE(message);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_GE(message->height(), 2 * message->fontMetrics().lineSpacing());
    EXPECT_EQ(button->height(), static_cast<QWidget*>(button)->sizeHint().height());
    EXPECT_GE(button->y(), message->geometry().bottom());
    EXPECT_LE(button->geometry().bottom(), button->parentWidget()->height());
}

TEST(ConnectSheet, ASignInSupersededByANewerOneChangesNothing) {
    AppWorld app;
    // Each sign-in ends when the test says, with the result it is given, whatever its cancellation.
    struct Pending {
        Event done;
        PlexSignInResult result;
        std::function<void(const QString&)> status;
    };
    std::vector<std::shared_ptr<Pending>> started;
    ConnectSheetModel::SignIn signIn = [&](std::function<void(const QString&)> status, CancelToken) {
        auto pending = std::make_shared<Pending>();
        pending->status = std::move(status);
        started.push_back(pending);
        return [](std::shared_ptr<Pending> p) -> QCoro::Task<PlexSignInResult> {
            co_await p->done.wait();
            co_return p->result;
        }(pending);
    };
    ConnectSheetModel model(app.config(), app.services->connectGate(), signIn, noConnect());
    model.startSignIn();
    model.cancelSignIn();
    model.startSignIn();
    ASSERT_EQ(started.size(), 2u);
    started[1]->status(QStringLiteral("Waiting for browser sign-in…"));

    // The first one ends late: the newer one's waiting card and text stay its own.
    started[0]->result = signedIn(QStringLiteral("old"), QStringLiteral("http://10.0.0.1:32400"),
                                 QStringLiteral("Old"));
    started[0]->status(QStringLiteral("Fetching account info…"));
    started[0]->done.set();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model.signingIn());
    EXPECT_EQ(model.waitingStep(), QStringLiteral("Waiting for browser sign-in…"));
    EXPECT_FALSE(model.draftPlex());

    started[1]->result = signedIn(QStringLiteral("new"), QStringLiteral("http://10.0.0.2:32400"),
                                 QStringLiteral("New"), QStringLiteral("ada"));
    started[1]->done.set();
    QCoreApplication::processEvents();
    EXPECT_FALSE(model.signingIn());
    ASSERT_TRUE(model.draftPlex());
    EXPECT_EQ(model.draftPlex()->serverName, QStringLiteral("New"));
    EXPECT_EQ(model.accountName(), QStringLiteral("ada"));
    EXPECT_EQ(model.avatarInitial(), QStringLiteral("A"));
}

// Drawn by the program, yet a button: a screen reader reads it by its name and can press it, and so can
// the keyboard.
TEST(PlexSignInButton, IsAButtonThatAScreenReaderAndTheKeyboardCanPress) {
    PlexSignInButton button;
    int pressed = 0;
    QObject::connect(&button, &PlexSignInButton::clicked, [&] { ++pressed; });
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&button);
    ASSERT_TRUE(read && read->actionInterface());
    EXPECT_EQ(read->role(), QAccessible::Button);
    EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("Sign in with Plex"));
    EXPECT_TRUE(read->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(&button, key);
    EXPECT_EQ(pressed, 3);
}

TEST(ConnectSheet, TheAccountCardNamesWhatItKnows) {
    AppWorld app([](AppConfig& config, LibraryStore&, CatalogStore&) { AppWorld::signIn(config, false); });
    ConnectSheetModel model(app.config(), app.services->connectGate(), {}, noConnect());
    EXPECT_EQ(model.plexStep(), ConnectSheetModel::PlexStep::account);
    EXPECT_EQ(model.accountName(), QString());
    EXPECT_EQ(model.avatarInitial(), QString());
    EXPECT_EQ(model.serverLine(), QStringLiteral("Den · 127.0.0.1"));
    app.config().setPlexServerName(QString());
    app.config().setPlexServerName(QStringLiteral("x"));
    app.config().setPmsURLString(QStringLiteral("not an address"));
    EXPECT_EQ(model.serverLine(), QStringLiteral("x"));
}

// The token field checks a token once it is complete (on screen with a stored one, pasted, Return, or
// left), never one being typed, and says what the check found, against the Real-Debrid account service.
TEST(RDTokenField, ChecksOnlyACompleteTokenAndSaysWhatItsCheckFound) {
    test::FakeRealDebrid rd;
    resolveEndpoints::setRealDebridBase(rd.base());
    VirtualClock clock;
    RDTokenField field(rd.token, {}, &clock);
    QList<std::pair<QString, bool>> checked; // the key, and whether an account was found
    QObject::connect(&field, &RDTokenField::keyChecked, &field,
                     [&](const QString& key, const TokenCheck::Result& found) {
                         checked.append({key, found.account.has_value()});
                     });
    const QString couldNot = QStringLiteral("Could not verify — check your token");
    const auto checkedNow = [&] {
        clock.advance(400ms);
        return test::spinUntil([&] { return !field.check().isChecking(); });
    };
    // On screen with a stored token: "Verifying…" after the pause, then the account.
    EXPECT_EQ(field.statusText(), QString());
    clock.advance(399ms);
    EXPECT_EQ(rd.server().requestCount(), 0);
    clock.advance(1ms);
    EXPECT_EQ(field.statusText(), QStringLiteral("Verifying…"));
    ASSERT_TRUE(test::spinUntil([&] { return !field.check().isChecking(); }));
    EXPECT_TRUE(field.statusText().startsWith(QStringLiteral("Premium account, expires ")));
    EXPECT_EQ(checked, (QList<std::pair<QString, bool>>{{rd.token, true}}));

    // Typed a character at a time: nothing is checked, however long the pause, until Return.
    field.edit()->clear();
    QTest::keyClicks(field.edit(), QStringLiteral("WRO"));
    clock.advance(5s);
    QCoreApplication::processEvents();
    EXPECT_EQ(rd.server().requestCount(), 1);
    EXPECT_EQ(field.statusText(), QString());
    QTest::keyClicks(field.edit(), QStringLiteral("NG"));
    QTest::keyClick(field.edit(), Qt::Key_Return);
    ASSERT_TRUE(checkedNow());
    EXPECT_EQ(rd.server().lastRequest().header("Authorization"), QByteArray("Bearer WRONG"));
    EXPECT_EQ(field.statusText(), couldNot);
    EXPECT_EQ(checked.last(), std::make_pair(QStringLiteral("WRONG"), false));

    // Pasted: checked as it stands.
    field.edit()->selectAll();
    QGuiApplication::clipboard()->setText(rd.token);
    QTest::keyClick(field.edit(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(checkedNow());
    EXPECT_EQ(checked.last(), std::make_pair(rd.token, true));

    // Typed, then left: checked.
    field.edit()->clear();
    QTest::keyClicks(field.edit(), QStringLiteral("TYPED"));
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field.edit(), &out);
    ASSERT_TRUE(checkedNow());
    EXPECT_EQ(checked.last(), std::make_pair(QStringLiteral("TYPED"), false));

    // Spaces and line breaks around a token set whole are not sent; the field keeps what it was given.
    field.setKey(QStringLiteral("  ") + rd.token + QStringLiteral("\n"));
    ASSERT_TRUE(checkedNow());
    EXPECT_EQ(rd.server().lastRequest().header("Authorization"), QByteArray("Bearer ") + rd.token.toUtf8());
    EXPECT_TRUE(field.key().startsWith(QStringLiteral("  ")));

    // Blanks only: never sent, and nothing to verify.
    const int before = rd.server().requestCount();
    field.setKey(QStringLiteral("   "));
    clock.advance(1s);
    EXPECT_EQ(rd.server().requestCount(), before);
    EXPECT_EQ(field.statusText(), couldNot);

    // An emptied field clears the line at once.
    field.setKey(QString());
    EXPECT_EQ(field.statusText(), QString());
    EXPECT_EQ(checked.last(), std::make_pair(QString(), false));

    // Real-Debrid out of reach: said so, naming the host; the token is not blamed and stays as it is.
    resolveEndpoints::setRealDebridBase(QStringLiteral("http://127.0.0.1:1/rest/1.0/"));
    field.setKey(rd.token);
    ASSERT_TRUE(checkedNow());
    EXPECT_EQ(field.statusText(), QStringLiteral("Can't reach 127.0.0.1 — the token is kept, unverified"));
    EXPECT_EQ(field.key(), rd.token);
    resolveEndpoints::resetToDefaults();
}

TEST(RDTokenField, AFreeAccountAndAnAnswerTypedOver) {
    VirtualClock clock;
    struct Asked {
        QString key;
        Event answer;
    };
    std::vector<std::shared_ptr<Asked>> asked;
    RDUserInfo free{QStringLiteral("premium"), 0, QStringLiteral("<b>not</b> a date")};
    TokenCheck::Check check = [&](QString key) {
        auto a = std::make_shared<Asked>();
        a->key = key;
        asked.push_back(a);
        return [](std::shared_ptr<Asked> asking, RDUserInfo info) -> QCoro::Task<TokenCheck::Result> {
            co_await asking->answer.wait();
            co_return TokenCheck::Result{info, std::nullopt};
        }(a, free);
    };
    RDTokenField field(QStringLiteral("FIRST"), check, &clock);
    clock.advance(400ms);
    ASSERT_EQ(asked.size(), 1u);
    QTest::keyClick(field.edit(), Qt::Key_X); // typed during the check: its answer is dropped
    asked[0]->answer.set();
    QCoreApplication::processEvents();
    EXPECT_FALSE(field.check().info());
    EXPECT_EQ(field.statusText(), QString());
    QTest::keyClick(field.edit(), Qt::Key_Return);
    clock.advance(400ms);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]->key, QStringLiteral("FIRSTx"));
    asked[1]->answer.set();
    QCoreApplication::processEvents();
    // The expiry as the service wrote it, as text.
    EXPECT_EQ(field.statusText(), QStringLiteral("Free account, expires <b>not</b> a date"));
    for (QLabel* label : field.findChildren<QLabel*>()) {
        if (label->text() == field.statusText()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
}

TEST(ConnectSheet, ATokenOfBlanksNeverConnectsAndOneWithBlanksAroundItIsStoredWithout) {
    struct Case {
        const char* draft;
        bool can;
    };
    for (const Case& c : {Case{"", false}, Case{"  \t", false}, Case{"\n\n", false}, Case{" KEY\n", true},
                          Case{"\tKEY \r\n", true}}) {
        AppWorld app(
            [](AppConfig& config, LibraryStore&, CatalogStore&) { AppWorld::signIn(config, false); });
        app::AppServices& services = *app.services;
        ConnectSheetModel model(app.config(), services.connectGate(), {},
                                [&services](std::optional<PlexSignInResult> signIn, QString key) {
                                    return services.connect(std::move(signIn), std::move(key));
                                });
        model.setDraftKey(QString::fromLatin1(c.draft));
        EXPECT_EQ(model.canConnect(), c.can) << c.draft;
        if (!c.can) continue;
        test::drive(model.connect(), app.clock, Millis(400));
        EXPECT_EQ(app.config().rdKey(), QStringLiteral("KEY"));
    }
}

// Through the root view, as the program shows the sheet.
struct SheetWorld {
    AppWorld app{[](AppConfig& config, LibraryStore&, CatalogStore&) { AppWorld::signIn(config, false); }};
    QWidget window;
    app::RootView* root = new app::RootView(*app.services, app::programSheets(), nullptr, &window);
    int ran = 0;

    SheetWorld() { window.show(); }
    ConnectSheet* sheet() const { return qobject_cast<ConnectSheet*>(root->connectSheet().host().content()); }
    void park() {
        app.services->connectGate().require(app.config(), [this] { ++ran; });
    }
};

TEST(ConnectSheet, TheParkedActionRunsOnceAfterConnectingAndEscapeIsNotNow) {
    SheetWorld world;
    world.park();
    ASSERT_TRUE(world.sheet());
    QTest::keyClick(world.root->connectSheet().host().dialog(), Qt::Key_Escape);
    EXPECT_FALSE(world.app.services->connectGate().isPresented());
    EXPECT_EQ(world.ran, 0);

    world.park();
    ConnectSheet* sheet = world.sheet();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->connectButton()->isEnabled());
    QTest::keyClicks(sheet->tokenField()->edit(), QStringLiteral("KEY"));
    ASSERT_TRUE(sheet->connectButton()->isEnabled());
    sheet->connectButton()->click();
    EXPECT_FALSE(sheet->notNowButton()->isEnabled()); // connecting: no way out
    QTest::keyClick(world.root->connectSheet().host().dialog(), Qt::Key_Escape);
    EXPECT_TRUE(world.app.services->connectGate().isPresented());
    ASSERT_TRUE(world.app.clock.pendingPause(Millis(400)) || test::spinUntil([&] { return world.ran > 0; }));
    ASSERT_TRUE(test::spinUntil([&] {
        if (auto pause = world.app.clock.pendingPause(Millis(400)))
            world.app.clock.inner.advance(pause->at + pause->duration - world.app.clock.inner.monotonic());
        return !world.app.services->connectGate().isPresented();
    }));
    EXPECT_EQ(world.ran, 1);
    EXPECT_EQ(world.app.config().rdKey(), QStringLiteral("KEY"));
    EXPECT_FALSE(world.root->connectSheet().host().isPresented());
}

TEST(ConnectSheet, AConnectThatLeavesTheUserUnconnectedRunsNoParkedAction) {
    SheetWorld world;
    world.park();
    // A sign-in whose server has no name: stored, but not a Plex connection by the settings' rule.
    test::drive(world.app.services->connect(signedIn(QStringLiteral("tok"), QStringLiteral("http://127.0.0.1:9")),
                                            QStringLiteral("KEY")),
                world.app.clock, Millis(400));
    EXPECT_FALSE(world.app.services->connectGate().isPresented());
    EXPECT_EQ(world.ran, 0);
}

} // namespace
} // namespace qm::shell
