/*
 * Checks the settings window's model against fake engines, a fake Real-Debrid account and a fake
 * Plex account and server. Most cases build a world, set its config or the fakes' answers, ask it
 * for a SettingsModel and read the texts and flags the model derives. The model's first showing
 * starts a usage measurement that ends later, so cases that need its figures go through
 * measured(), which waits. The sign-in cases also move the clock over the polling pauses. The
 * world holds the config, library and engine the model works on, so it is declared first and
 * outlives the model.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include "session/QuillmoorViewModel.h"
#include "engine/EngineSupervisor.h"
#include "plex/PlexAuth.h"
#include "plex/PlexEndpoints.h"
#include "settings/SettingsModel.h"
#include "SettingsServices.h"
#include "support/FakePlexAccount.h"
#include "support/FakePlexServer.h"

namespace qm::test {
namespace {

using settings::SettingsModel;

// The settings window's model over the program's services (offline, on a recording clock), with the
// engines' control APIs and Real-Debrid as fakes. The data folder's caches are the test's.
struct SettingsWorld : SettingsServices {
    QList<QUrl> opened;
    bool mailHandled = true; // a mail program takes mail links

    QString data() const { return world.dir.filePath(QStringLiteral("data")); }
    std::unique_ptr<SettingsModel> model(QuillmoorViewModel* vm = nullptr) {
        SettingsModel::Setup setup;
        setup.clock = &world.clock;
        setup.dataFolder = data();
        // Records every link, taken or not. Only a mail link can be turned down, while mailHandled
        // is false, and that return value is how the model learns that no mail program took it.
        setup.openURL = [this](const QUrl& url) {
            opened << url;
            return mailHandled || url.scheme() != QStringLiteral("mailto");
        };
        // Fixed, so that dates such as "January 9" do not depend on the machine's own language.
        setup.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        return std::make_unique<SettingsModel>(vm, world.config(), world.library(), &world.engine(), setup);
    }
    // Shows the window and waits for its first measurement.
    std::unique_ptr<SettingsModel> measured(QuillmoorViewModel* vm = nullptr) {
        auto m = model(vm);
        m->shown();
        // Both conditions are needed: there is no snapshot before the first measurement, and an
        // older one stays in place while another runs. It is an EXPECT because an ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(spinUntil([&] { return m->usage().has_value() && !m->isLoadingUsage(); }));
        return m;
    }
    // The folder begins with a slash and is appended to the data folder. The file gets its length
    // from resize, with no bytes written by the test, which keeps the 9 GB case practical.
    void writeCache(const QString& folder, qint64 bytes) {
        QDir().mkpath(data() + folder);
        QFile file(data() + folder + QStringLiteral("/block"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.resize(bytes);
    }
    void addFilms(int count) {
        // Ids count up from 1000000, so each film is a title of its own: i = 3 gives "Film 3
        // (2020) {imdb-tt1000003}.mkv".
        for (int i = 0; i < count; ++i)
            world.library().upsert(libraryTitle(
                QStringLiteral("Film %1 (2020) {imdb-tt%2}.mkv").arg(i).arg(1000000 + i).toUtf8().constData()));
    }
};

TEST(SettingsUsage, EachPoolCountsFromItsEngineElseFromTheLibrary) {
    SettingsWorld w;
    w.addFilms(12);
    w.writeCache(QStringLiteral("/probe-cache"), 3000);
    w.writeCache(QStringLiteral("/tv/probe-cache/a"), 500);
    w.engines.filmStatus.answering = false;
    w.engines.seriesStatus.ready = {QStringLiteral("Show {imdb-tt7}/S01E01.mkv")};
    w.engines.seriesStatus.unready = {QStringLiteral("Show {imdb-tt7}/S01E02.mkv")};
    // The fake account answers to its own token; with no key set there is no account to show, as
    // the second half of the case checks.
    w.world.config().setRdKey(w.rd.token);
    auto m = w.measured();
    const CacheUsage& cache = m->usage()->cache;
    EXPECT_EQ(cache.movies, (CachePoolUsage{3000, std::nullopt, 12})); // engine silent: the library's films
    // The figures are bytes, ready titles and titles in all: one ready and one unready make 2. The
    // 500 bytes lie one folder deeper, so the size is summed down the tree. A silent engine leaves
    // the ready count unknown, not zero.
    EXPECT_EQ(cache.tv, (CachePoolUsage{500, 1, 2}));
    ASSERT_TRUE(m->usage()->rdUser.has_value());
    EXPECT_EQ(m->usage()->rdUser->type, QStringLiteral("premium"));

    // An empty library and a silent engine count no titles at all; no key, no account.
    SettingsWorld empty;
    empty.engines.filmStatus.answering = false;
    empty.engines.seriesStatus.answering = false;
    auto none = empty.measured();
    // The bytes are a real 0, since the disk can always be measured, but the total stays unknown
    // and does not turn into "0 titles".
    EXPECT_EQ(none->usage()->cache.movies, (CachePoolUsage{0, std::nullopt, std::nullopt}));
    EXPECT_FALSE(none->usage()->rdUser.has_value());
    EXPECT_FALSE(none->thisMacShown()); // and so no disk limit slider
}

TEST(SettingsUsage, MeasuredWhenShownAndAgainOnlyWhenTheKeyOrTheEngineStateChanges) {
    SettingsWorld w;
    // Uses model() and not measured(), because building the model must not start a measurement;
    // the first shown() does.
    auto m = w.model();
    EXPECT_EQ(m->usageRuns(), 0);
    m->shown();
    EXPECT_EQ(m->usageRuns(), 1);
    m->setSelectedTab(SettingsModel::Tab::sources);
    m->setSelectedTab(SettingsModel::Tab::connection);
    m->shown();
    EXPECT_EQ(m->usageRuns(), 1);
    // The counter goes up when a measurement starts, not when it ends, so it can be read straight
    // after the change.
    w.world.config().setRdKey(QStringLiteral("NEWKEY"));
    EXPECT_EQ(m->usageRuns(), 2);
    // Two state changes, to starting and to running, start one measurement each: 2 + 2 = 4.
    w.world.engine().setState(EngineState::starting, *w.world.engine().movie());
    w.world.engine().setState(EngineState::running, *w.world.engine().movie());
    EXPECT_EQ(m->usageRuns(), 4);
    ASSERT_TRUE(spinUntil([&] { return m->usageTask().isFinished(); }));
    // The snapshot stays while a new measurement runs.
    ASSERT_TRUE(m->usage().has_value());
    w.world.config().setRdKey(QStringLiteral("OTHER"));
    EXPECT_TRUE(m->isLoadingUsage());
    EXPECT_TRUE(m->usage().has_value());
}

TEST(SettingsConnection, TheServerIsNamedByItsNameElseItsHostElseGenerically) {
    SettingsWorld w;
    auto m = w.model();
    AppConfig& config = w.world.config();
    EXPECT_EQ(m->plexHostLabel(), QStringLiteral("127.0.0.1")); // the default local server
    // No host can be taken from this text, so the label falls back to the general wording.
    config.setPmsURLString(QStringLiteral("not a url"));
    EXPECT_EQ(m->plexHostLabel(), QStringLiteral("your server"));
    // The name comes first: it is used although the address is still unusable.
    config.setPlexServerName(QStringLiteral("Den"));
    EXPECT_EQ(m->plexHostLabel(), QStringLiteral("Den"));
}

// The Plex sign-in through the account service's PIN, on the test's clock.
struct SignInWorld : SettingsWorld {
    // Both fakes run on the inner clock that runUntil advances, so a PIN ages together with the
    // model's pauses. The world is in the base class and so exists before them.
    FakePlexAccount account{&world.clock.inner};
    FakePlexServer plex{&world.clock.inner};
    bool approve = false;

    // The server accepts the token the account hands out, and the account lists that server under
    // its real test address, so a completed sign-in ends at a server that answers.
    SignInWorld() {
        plex.token = account.token;
        account.addServer(QStringLiteral("Den"), plex.machineIdentifier, {{plex.baseURL().toString(), true, false}});
        plexEndpoints::setPlexTV(account.apiBase());
        // Nothing is expected to listen on port 1, so the search for a local server cannot find a
        // Plex server that happens to run on the test machine.
        plexEndpoints::setLocalServerIdentity(QUrl(QStringLiteral("http://127.0.0.1:1/identity")));
    }
    // The endpoints are shared by the whole process; left as they are, they would send later tests
    // to fakes that no longer exist.
    ~SignInWorld() { plexEndpoints::resetToDefaults(); }

    std::unique_ptr<SettingsModel> signingModel() {
        SettingsModel::Setup setup;
        setup.clock = &world.clock;
        setup.dataFolder = data();
        // Opening the browser is the moment of approval. With approve set, the PINs the account
        // holds at that point are approved; otherwise the page opens and nothing follows.
        setup.openURL = [this](const QUrl&) {
            if (approve)
                for (const auto& pin : account.pins())
                    account.approve(pin.id);
            return true;
        };
        return std::make_unique<SettingsModel>(nullptr, world.config(), world.library(), &world.engine(), setup);
    }
    // Moves the clock over the sign-in's polling pauses until `done`.
    template <typename Pred> bool runUntil(Pred done) {
        for (int i = 0; i < 200; ++i) {
            if (spinUntil([&] { return done() || world.clock.pendingPause(PlexAuth::kPollPause) != nullptr; },
                          std::chrono::milliseconds(2000)) &&
                done())
                return true;
            // Advances by what is left of the pause: one that began at 10 s and lasts 2 s, seen at
            // 11 s, moves the clock by 10 + 2 − 11 = 1 s.
            if (const auto pause = world.clock.pendingPause(PlexAuth::kPollPause))
                world.clock.inner.advance(pause->at + pause->duration - world.clock.inner.monotonic());
        }
        return done();
    }
};

TEST(SettingsSignIn, ApprovedInTheBrowserTheAccountGoesIntoTheSettings) {
    SignInWorld w;
    w.approve = true;
    auto m = w.signingModel();
    m->startSignIn();
    EXPECT_TRUE(m->signingIn());
    EXPECT_EQ(m->plexCard(), SettingsModel::PlexCard::signingIn);
    ASSERT_TRUE(w.runUntil([&] { return !m->signingIn(); }));
    EXPECT_EQ(w.world.config().token(), w.account.token);
    // The name is not typed in anywhere; it comes from the account's list of servers.
    EXPECT_EQ(w.world.config().plexServerName(), QStringLiteral("Den"));
    EXPECT_FALSE(m->signInError().has_value());
    EXPECT_EQ(m->waitingStep(), QString());
    EXPECT_FALSE(m->authTask().has_value());
    EXPECT_EQ(m->plexCard(), SettingsModel::PlexCard::connected);
}

TEST(SettingsSignIn, CancelWhileWaitingForTheBrowserLeavesNoErrorAndAFailureIsClearedByTheNextAttempt) {
    SignInWorld w;
    auto m = w.signingModel();
    m->startSignIn();
    // Waits for this step so that the cancel arrives while the sign-in is polling and not before
    // it has a PIN.
    ASSERT_TRUE(spinUntil([&] { return m->waitingStep() == QStringLiteral("Waiting for browser sign-in…"); }));
    // Copied before the cancel, so the task can still be watched after the model has let go of it.
    const TaskHandle task = *m->authTask();
    m->cancelSignIn();
    EXPECT_FALSE(m->signingIn());
    EXPECT_EQ(m->waitingStep(), QString());
    ASSERT_TRUE(spinUntil([&] { return task.isFinished(); }));
    // Checked only after the task has ended, since a cancelled task could otherwise still report
    // an error later.
    EXPECT_FALSE(m->signInError().has_value());
    EXPECT_TRUE(w.world.config().token().isEmpty());

    // Never approved: the sign-in times out and says so; a new attempt clears that at once.
    m->startSignIn();
    // approve was never set, so the clock runs through the polls until the sign-in gives up.
    ASSERT_TRUE(w.runUntil([&] { return !m->signingIn(); }));
    EXPECT_EQ(m->signInError(), QStringLiteral("Sign-in timed out — try again."));
    m->startSignIn();
    EXPECT_FALSE(m->signInError().has_value());
    m->cancelSignIn();
}

TEST(SettingsConnection, ThePlexStatusLineFollowsTheServersHealth) {
    SettingsWorld w;
    FakePlexServer plex;
    AppConfig& config = w.world.config();
    config.setToken(QStringLiteral("good"));
    config.setPlexServerName(QStringLiteral("Den"));
    config.setPmsURLString(plex.baseURL().toString());
    // The server accepts the same token that the config holds, so the card can count as connected.
    plex.token = QStringLiteral("good");
    QuillmoorViewModel vm(config, &w.world.clock);
    auto m = w.model(&vm);
    EXPECT_EQ(m->plexCard(), SettingsModel::PlexCard::connected);
    // No user name is stored yet: the account gets a general name and the avatar no letter.
    EXPECT_EQ(m->accountName(), QStringLiteral("Plex account"));
    EXPECT_EQ(m->avatarLetter(), QString());

    // Unreachable without an error yet: the normal line.
    EXPECT_FALSE(vm.reachable());
    EXPECT_EQ(m->plexStatus().text, QStringLiteral("Plex on “Den” can see your library"));
    EXPECT_EQ(m->plexStatus().button, SettingsModel::PlexButton::signOut);

    config.setPmsURLString(QStringLiteral("http://127.0.0.1:1"));
    // The poll runs to its end before the status is read. It fails on a port where nothing
    // listens, and that error turns the normal line into the one with a retry button.
    runTask(vm.pollOnce());
    ASSERT_TRUE(vm.lastError().has_value());
    EXPECT_EQ(m->plexStatus().text, QStringLiteral("Can't reach Plex on “Den”. Is it running?"));
    EXPECT_EQ(m->plexStatus().button, SettingsModel::PlexButton::retry);

    // A refused token wins over the unreachable server.
    config.setPmsURLString(plex.baseURL().toString());
    // The working address is restored first, so the next poll meets a refusal of the token and not
    // another failed connection.
    config.setToken(QStringLiteral("stale"));
    runTask(vm.pollOnce());
    ASSERT_TRUE(vm.needsReauth());
    EXPECT_EQ(m->plexStatus().text, QStringLiteral("Plex signed you out, so new titles can't reach it."));
    EXPECT_EQ(m->plexStatus().button, SettingsModel::PlexButton::signInAgain);

    config.setPlexUsername(QStringLiteral("ada"));
    EXPECT_EQ(m->avatarLetter(), QStringLiteral("A"));
}

// Days are counted in whole days from noon on January 1. January 9 at noon is 8 days off and shows
// just the date; January 8 is 7 and warns. January 2 at 13:00 is 25 hours off, so 1 day, and at
// 11:00 it is 23 hours, so "today". December 31 at 11:00 is 25 hours past and has ended.
TEST(SettingsConnection, TheAccountStatusCountsPremiumDaysFromNow) {
    struct Case {
        const char* name;
        // Compared with its exact case: "Premium" does not count as premium and reads as ended,
        // even with an expiration in 2027.
        const char* type;
        // Zero also means ended, whatever the expiration says.
        int premium;
        // A text that is no date does not end the account. It is shown as it came, and renewing is
        // offered because the days left are unknown.
        const char* expiration;
        SettingsModel::RDStatusKind kind;
        const char* text;
        bool renew;
    };
    // The clock stands at 2026-01-01 12:00 UTC.
    const QList<Case> cases = {
        {"8 days", "premium", 100, "2026-01-09T12:00:00.000Z", SettingsModel::RDStatusKind::premium,
         "Premium until January 9", false},
        {"7 days", "premium", 100, "2026-01-08T12:00:00.000Z", SettingsModel::RDStatusKind::endsSoon,
         "Premium ends in 7 days. Nothing will play after that.", true},
        {"1 day", "premium", 100, "2026-01-02T13:00:00Z", SettingsModel::RDStatusKind::endsSoon,
         "Premium ends in 1 day. Nothing will play after that.", true},
        {"hours", "premium", 100, "2026-01-02T11:00:00Z", SettingsModel::RDStatusKind::endsSoon,
         "Premium ends today. Nothing will play after that.", true},
        {"a day ago", "premium", 100, "2025-12-31T11:00:00Z", SettingsModel::RDStatusKind::ended,
         "Premium has ended. Nothing can play until it's renewed.", true},
        {"type", "Premium", 100, "2027-01-10T12:00:00Z", SettingsModel::RDStatusKind::ended,
         "Premium has ended. Nothing can play until it's renewed.", true},
        {"no time", "premium", 0, "2027-01-10T12:00:00Z", SettingsModel::RDStatusKind::ended,
         "Premium has ended. Nothing can play until it's renewed.", true},
        {"next year", "premium", 100, "2027-01-10T12:00:00Z", SettingsModel::RDStatusKind::premium,
         "Premium until January 10, 2027", false},
        {"unreadable", "premium", 100, "soon", SettingsModel::RDStatusKind::premium, "Premium until soon", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsWorld w;
        w.world.config().setRdKey(w.rd.token);
        // The fake's answer is changed before the model measures, since the status is read from
        // that one snapshot.
        w.rd.user[QStringLiteral("type")] = QString::fromUtf8(c.type);
        w.rd.user[QStringLiteral("premium")] = c.premium;
        w.rd.user[QStringLiteral("expiration")] = QString::fromUtf8(c.expiration);
        auto m = w.measured();
        EXPECT_TRUE(m->rdStatusMode());
        EXPECT_EQ(m->rdStatus().kind, c.kind);
        EXPECT_EQ(m->rdStatus().text, QString::fromUtf8(c.text));
        EXPECT_EQ(m->renewShown(), c.renew);
    }
}

TEST(SettingsConnection, WithoutAnAccountItSaysSoOnceTheLoadIsOver) {
    SettingsWorld w;
    w.world.config().setRdKey(QStringLiteral("REFUSED")); // the fake answers 401
    auto m = w.model();
    m->shown();
    // While the first load runs nothing is known yet, so neither a failure nor a renew button may
    // appear.
    EXPECT_EQ(m->rdStatus().text, QStringLiteral("Checking your account…"));
    EXPECT_FALSE(m->renewShown());
    ASSERT_TRUE(spinUntil([&] { return !m->isLoadingUsage(); }));
    EXPECT_EQ(m->rdStatus().text, QStringLiteral("Couldn't reach Real-Debrid to check your account."));
    EXPECT_FALSE(m->renewShown());
    // Opens the page even though the button is hidden; the call does not depend on renewShown.
    m->renew();
    EXPECT_EQ(w.opened, QList<QUrl>{QUrl(SettingsModel::kPremiumPage)});
}

TEST(SettingsConnection, EditingTheKeyShowsTheFieldUntilDone) {
    SettingsWorld w;
    auto m = w.model();
    AppConfig& config = w.world.config();
    EXPECT_FALSE(m->rdStatusMode()); // no key: the field
    EXPECT_FALSE(m->rdDoneShown());
    config.setRdKey(QStringLiteral("K"));
    EXPECT_TRUE(m->rdStatusMode()); // a key typed: the status at once
    // Editing wins over a stored key, so the field stays open while a new key is typed over the
    // old one.
    m->setRdEditing(true);
    EXPECT_FALSE(m->rdStatusMode());
    EXPECT_TRUE(m->rdDoneShown());
    config.setRdKey(QString());
    // With the key emptied there is no account to go back to, so "Done" is not offered although
    // editing is still on.
    EXPECT_FALSE(m->rdDoneShown());
    config.setRdKey(QStringLiteral("K2"));
    m->setRdEditing(false);
    EXPECT_TRUE(m->rdStatusMode());
}

TEST(SettingsConnection, PremiumUntilIsWrittenInTheUsersLanguage) {
    const QDateTime now(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    const QLocale german(QLocale::German, QLocale::Germany);
    // The year is left out when it is the current one and added otherwise, so June 2026 gets none
    // and January 2027 does. The second date also carries fractions of a second.
    EXPECT_EQ(SettingsModel::premiumUntilText(QStringLiteral("2026-06-23T12:00:00Z"), now, german),
              QStringLiteral("23. Juni"));
    EXPECT_EQ(SettingsModel::premiumUntilText(QStringLiteral("2027-01-10T12:00:00.500Z"), now, german),
              QStringLiteral("10. Januar 2027"));
    // A date without a time gives no day count at all, and not a guess at midnight.
    EXPECT_EQ(SettingsModel::premiumDaysLeft(QStringLiteral("2026-06-01"), now), std::nullopt); // no time of day
}

TEST(SettingsConnection, ThisComputersFiguresAndTheDiskLimit) {
    SettingsWorld w;
    w.world.config().setCacheLimitGB(8);
    w.engines.filmStatus.unready = {QStringLiteral("A (2020) {imdb-tt1}.mkv"), QStringLiteral("B (2020) {imdb-tt2}.mkv"),
                                    QStringLiteral("C (2020) {imdb-tt3}.mkv"), QStringLiteral("D (2020) {imdb-tt4}.mkv"),
                                    QStringLiteral("E (2020) {imdb-tt5}.mkv")};
    w.engines.seriesStatus.answering = false;
    {
        auto m = w.measured();
        EXPECT_TRUE(m->thisMacShown());
        // The five titles are all unready, so the count is 0 of 5, and the fraction is a real 0
        // and not unknown.
        EXPECT_EQ(m->readinessText(), QStringLiteral("0 of 5 titles start instantly"));
        EXPECT_EQ(m->readinessFraction(), 0.0);
        // The engine's state was never set to running here; an engine that answers is enough to
        // keep the notice away.
        EXPECT_FALSE(m->notRunningShown());
        EXPECT_EQ(m->diskText(), QStringLiteral("No disk used yet"));
        EXPECT_EQ(m->diskFraction(), 0.0);
        EXPECT_EQ(m->limitText(), QStringLiteral("8 GB"));
    }
    w.engines.filmStatus.unready.clear();
    // The .srt belongs to the same title and is not counted, so two ready files make "1 of 1".
    w.engines.filmStatus.ready = {QStringLiteral("A (2020) {imdb-tt1}.mkv"), QStringLiteral("A (2020) {imdb-tt1}.srt")};
    w.writeCache(QStringLiteral("/probe-cache"), 9LL * 1024 * 1024 * 1024); // over the limit
    {
        auto m = w.measured();
        EXPECT_EQ(m->readinessText(), QStringLiteral("1 of 1 title start instantly"));
        EXPECT_EQ(m->diskText(), QStringLiteral("9 GB of disk used for that"));
        // 9 GB against a limit of 8 would be 1.125; the bar stops at 1.
        EXPECT_EQ(m->diskFraction(), 1.0);
        EXPECT_TRUE(m->notRunningShown() == false);
    }
    // Engines silent and stopped: no readiness, and the reason.
    w.engines.filmStatus.answering = false;
    {
        auto m = w.measured();
        // No engine answers, so the readiness is unknown and the text is left out instead of
        // saying "0 of".
        EXPECT_EQ(m->readinessText(), std::nullopt);
        EXPECT_TRUE(m->notRunningShown());
        // The state change alone takes the notice away; the test waits for no new measurement.
        w.world.engine().setState(EngineState::running, *w.world.engine().movie());
        EXPECT_FALSE(m->notRunningShown());
        EXPECT_EQ(m->notRunningText(), SettingsModel::kNotRunning);
    }
}

// An engine that could not start says why on this computer's card (its own reason, not a plea to quit and
// reopen): before anything was ever cached, and also over figures that another program on its port gave.
TEST(SettingsConnection, AnEngineThatCouldNotStartSaysWhyOnThisComputersCard) {
    // Run once without any figures, where the card has nothing else to show, and once with a ready
    // title, where the failure still has to appear beside the figures.
    for (const bool figures : {false, true}) {
        SettingsWorld w;
        w.engines.filmStatus.answering = figures;
        w.engines.seriesStatus.answering = figures;
        if (figures) w.engines.filmStatus.ready = {QStringLiteral("A (2020) {imdb-tt1}.mkv")};
        auto m = w.measured();
        EXPECT_EQ(m->readinessText().has_value(), figures);
        // Attached after the measurement, so only the changes caused by the failed start are
        // counted.
        QSignalSpy changed(m.get(), &SettingsModel::changed);
        EngineSupervisor& engine = w.world.engine();
        const QString why = EngineSupervisor::kEngineDidNotStart +
                            QStringLiteral("control: cannot listen on port 12050: Address already in use.");
        // The reason is stored before the state turns to failed, so whoever reacts to the state
        // finds the text already there.
        engine.setLastError(why, *engine.movie());
        engine.setState(EngineState::failed, *engine.movie());
        EXPECT_GE(changed.count(), 1);
        EXPECT_TRUE(m->thisMacShown()) << figures;
        EXPECT_TRUE(m->notRunningShown()) << figures;
        EXPECT_EQ(m->notRunningText(), why);
    }
}

TEST(SettingsConnection, EachNewDiskLimitGoesToTheRunningEnginesSplitTwoThirdsToOneThird) {
    SettingsWorld w;
    EngineSupervisor& engine = w.world.engine();
    auto m = w.model();
    m->setCacheLimit(48.9); // cut to whole gigabytes
    EXPECT_EQ(w.world.config().cacheLimitGB(), 48);
    EXPECT_TRUE(w.engines.callsTo(QStringLiteral("control/budget")).isEmpty()); // nothing runs

    engine.setState(EngineState::running, *engine.movie());
    // Only the films engine runs, so it gets the whole limit, undivided.
    m->setCacheLimit(24);
    ASSERT_TRUE(spinUntil([&] { return w.engines.callsTo(QStringLiteral("control/budget")).size() == 1; }));
    EXPECT_EQ(w.engines.callsTo(QStringLiteral("control/budget"))[0].body.value(QStringLiteral("cache_gb")).toDouble(),
              24.0);
    m->setCacheLimit(24); // the same value sends nothing

    engine.setTvInstance(engine.makeInstance(EngineSupervisor::Kind::tv));
    // Set on the instance directly and not through setState, which the films engine goes through
    // above.
    engine.tvInstance()->state = EngineState::running;
    // Forgets the earlier call, so the two expected below can only come from the new limit.
    w.engines.clear();
    // With both engines running, 96 GB splits into 96 × 2 / 3 = 64 for films and 96 / 3 = 32 for
    // series, and films are told first.
    m->setCacheLimit(96);
    ASSERT_TRUE(spinUntil([&] { return w.engines.callsTo(QStringLiteral("control/budget")).size() == 2; }));
    const auto calls = w.engines.callsTo(QStringLiteral("control/budget"));
    EXPECT_EQ(calls[0].engine, QStringLiteral("films"));
    EXPECT_EQ(calls[0].body.value(QStringLiteral("cache_gb")).toDouble(), 64.0);
    EXPECT_EQ(calls[1].engine, QStringLiteral("series"));
    EXPECT_EQ(calls[1].body.value(QStringLiteral("cache_gb")).toDouble(), 32.0);
}

TEST(SettingsQuality, TheHandlersRunOnChangesOnlyAndTheRepickFollowsItsToggle) {
    SettingsWorld w;
    AppConfig& config = w.world.config();
    EngineSupervisor& engine = w.world.engine();
    config.setRdKey(QStringLiteral("KEY")); // a stream addon to re-pick with
    config.setQuality(QualityLevel::fast);
    config.setRerankExisting(true);
    // Taken before the slider moves, so the later check compares against the passes already made
    // by then.
    const int passes = w.world.syncPasses;
    auto m = w.model();
    m->shown();
    EXPECT_EQ(engine.rerankGeneration, 0); // nothing on first show

    // Fast to Best by the drag's steps: each writes its level and restarts the re-pick; the crossing into
    // the 4K levels asks once for the companions (a Plex pass).
    QList<int> written;
    QObject::connect(&config, &AppConfig::qualityChanged, [&](int level) { written << level; });
    // Positions round to the nearest level, halves upwards: 0.4 stays 0, 0.6 and 1.2 are 1, 1.5
    // and 2.49 are 2, and 3.0 is 3. Six steps therefore give three changes, and a step that lands
    // on the current level writes nothing.
    for (double at : {0.4, 0.6, 1.2, 1.5, 2.49, 3.0})
        m->setSliderValue(at);
    EXPECT_EQ(written, QList<int>({1, 2, 3}));
    EXPECT_EQ(engine.rerankGeneration, 3);
    ASSERT_TRUE(spinUntil([&] { return w.world.syncPasses > passes; }));

    // Off: a change of level re-picks nothing.
    config.setRerankExisting(false);
    m->setSliderValue(2);
    EXPECT_EQ(engine.rerankGeneration, 3);
    // A position outside the scale does not stop at the nearest end; 7 gives Balanced and not the
    // top level.
    m->setSliderValue(7); // off the scale: Balanced
    EXPECT_EQ(config.quality(), int(QualityLevel::balanced));
    EXPECT_FALSE(m->companionNoteShown());
    m->setSliderValue(2);
    // The note depends on the level alone: it shows at 2 and not at Balanced, with the re-pick
    // still turned off.
    EXPECT_TRUE(m->companionNoteShown());
}

TEST(SettingsQuality, TheSpeedRowRecommendsTheLevelTheLinkCarries) {
    SettingsWorld w;
    EngineSupervisor& engine = w.world.engine();
    AppConfig& config = w.world.config();
    auto m = w.model();
    EXPECT_EQ(m->speedStatus(), QStringLiteral("Measured once your library has a title."));
    // Nothing to measure: "Check" is off and says why.
    EXPECT_FALSE(m->checkEnabled());
    EXPECT_EQ(m->checkTooltip(), SettingsModel::kCheckNeedsATitle);
    // One title is enough to have something to download, which turns the check on and empties its
    // tooltip.
    w.addFilms(1);
    EXPECT_EQ(m->speedStatus(), QStringLiteral("Not measured yet."));
    EXPECT_TRUE(m->checkEnabled());
    EXPECT_EQ(m->checkTooltip(), QString());
    EXPECT_EQ(m->useLevel(), std::nullopt);

    // The level is chosen from the exact speed and only the text is rounded: 18.75 and 18.7 both
    // read 19 Mbps, yet the first recommends Balanced and the second Fast.
    struct Case {
        double mbps;
        const char* status;
        QualityLevel recommended;
    };
    config.setQuality(QualityLevel::high);
    for (const Case& c : {Case{30, "30 Mbps on this network. Balanced plays without pausing.", QualityLevel::balanced},
                          Case{18.75, "19 Mbps on this network. Balanced plays without pausing.", QualityLevel::balanced},
                          Case{18.7, "19 Mbps on this network. Fast plays without pausing.", QualityLevel::fast},
                          Case{40, "40 Mbps on this network. High plays without pausing.", QualityLevel::high}}) {
        SCOPED_TRACE(c.mbps);
        engine.linkMbps = c.mbps;
        EXPECT_EQ(m->speedStatus(), QString::fromUtf8(c.status));
        // The current level is High, so when High is also the recommended one there is nothing to
        // switch to.
        EXPECT_EQ(m->useLevel(), c.recommended == QualityLevel::high ? std::nullopt : std::optional(c.recommended));
    }

    engine.linkMbps = 30;
    // The earlier 30 Mbps is still stored, but while a check runs neither that figure nor its
    // recommendation is shown.
    engine.linkChecking = true;
    EXPECT_EQ(m->speedStatus(), QStringLiteral("Downloading 48 MB of a title in your library…"));
    EXPECT_EQ(m->useLevel(), std::nullopt);
    EXPECT_EQ(m->checkTitle(), QStringLiteral("Checking…"));
    EXPECT_FALSE(m->checkEnabled());
    engine.linkChecking = false;
    // Takes over the level that 30 Mbps recommends, which moves the stored quality from High to
    // Balanced.
    m->useRecommended();
    EXPECT_EQ(config.quality(), int(QualityLevel::balanced));
}

// Without a mail program the feedback mail goes nowhere: the tab says so (and shows the address) until a
// later try is taken.
TEST(SettingsAbout, FeedbackThatNoMailProgramTookIsSaidSo) {
    SettingsWorld w;
    auto m = w.model();
    int changes = 0;
    QObject::connect(m.get(), &SettingsModel::changed, [&] { ++changes; });
    // The link still reaches the opener, which records it and returns false.
    w.mailHandled = false;
    m->sendFeedback();
    EXPECT_TRUE(m->feedbackUnsent());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(w.opened.last().scheme(), QStringLiteral("mailto"));
    w.mailHandled = true;
    m->sendFeedback();
    EXPECT_FALSE(m->feedbackUnsent());
    // One signal for setting the flag and one for clearing it, so the tab is redrawn both times.
    EXPECT_EQ(changes, 2);
}

TEST(SettingsAbout, TheFeedbackMailCarriesTheVersionAndTheBuild) {
    // Spaces must be written as %20 in a mail link. The build number stands in brackets after the
    // version, and the brackets stay as they are even in the fully encoded form.
    EXPECT_EQ(SettingsModel::feedbackLink(QStringLiteral("2.3.1"), QStringLiteral("57")).toString(QUrl::FullyEncoded),
              QStringLiteral("mailto:support@quillmoor.app?subject=Quillmoor%202.3.1%20(57)%20feedback"));
    EXPECT_FALSE(SettingsModel::appVersion().isEmpty());
}

} // namespace
} // namespace qm::test
