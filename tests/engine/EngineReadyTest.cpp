#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "SupervisorFixture.h"
#include "core/ActivityLog.h"
#include "platform/Mount.h"
#include "support/FakePlexServer.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

// A play-intent watcher that only counts.
struct CountingWatcher final : PlayIntentWatching {
    void start() override { ++starts; }
    void stop() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

// The film engine from start to ready with the real engine, its mounted folder and the Plex fake.
class EngineReady : public SupervisorFixture {
  protected:
    void SetUp() override {
        if (!fuseAvailable()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
        config->setPmsURLString(plex.baseURL().toString());
        config->setToken(plex.token);
        auto s = setup();
        s.activity = &activity;
        s.makeIntentWatcher = [this](EngineSupervisor&) {
            auto w = std::make_unique<CountingWatcher>();
            watcher = w.get();
            return w;
        };
        remake(std::move(s));
        LibraryTitle film;
        film.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
        film.url = QStringLiteral("http://127.0.0.1:9/heat"); // never read here
        film.size = 1234;
        store->upsert(film);
    }

    FakePlexServer plex{&clock};
    CountingWatcher* watcher = nullptr;
    ActivityLog activity{std::nullopt, clock};
};

TEST_F(EngineReady, StartToReadyWithThePlexSectionThenTheLibraryFollowsItsChanges) {
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    const auto m = movie();
    // The Plex section stands on the mounted folder before the engine counts as ready.
    ASSERT_EQ(plex.sections().size(), 1);
    EXPECT_EQ(plex.sections()[0].locations, QStringList{m->mountpoint});
    EXPECT_EQ(sectionScansAsked(plex), 1);
    const auto lines = logLines();
    EXPECT_LT(lines.indexOf(QStringLiteral("[supervisor] requested Plex re-scan of ") + m->mountpoint),
              lines.indexOf(QStringLiteral("[supervisor] ready — library folder at ") + m->mountpoint));

    // The ready handling: the watcher runs, Plex gets its warm-up window, and a sync pass finds the
    // entries file already current (no reload).
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->starts, 1);
    EXPECT_EQ(supervisor->coordinator().warmupUntil, clock.now().addSecs(120));
    ASSERT_TRUE(pumpUntil([&] { return !supervisor->coordinator().working; }));
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] reloaded engine")));

    // A title joins the library: the next pass writes and reloads, and the folder shows it.
    LibraryTitle ran;
    ran.name = QStringLiteral("Ran (1985) {imdb-tt0089881}.mkv");
    ran.url = QStringLiteral("http://127.0.0.1:9/ran");
    ran.size = 99;
    store->upsert(ran);
    supervisor->requestPlexSync();
    // The pass goes on with Plex after the reload: the restart below waits for all of it.
    ASSERT_TRUE(pumpUntil([&] {
        return logged(QStringLiteral("[supervisor] reloaded engine (2 titles)")) &&
               !supervisor->coordinator().working;
    }));
    EXPECT_TRUE(spinUntil([&] { return QDir(m->mountpoint).entryList(QDir::Files).contains(ran.name); }));

    // Plex found both files (its scan of the folder): a restart asks for no scan.
    plex.scan(plex.sections()[0].key);
    drive(supervisor->stopEngine(m));
    EXPECT_EQ(watcher->stops, 1);
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] Plex already indexed 2 file(s) — skipping re-scan on restart")));
    EXPECT_EQ(sectionScansAsked(plex), 1);
}

// The test's own folder is 0700, as many homes are: a Plex running as its own user could not pass it to
// reach the mounted library. The first mount says so, naming that folder and the command that lets the
// plex user through, in the log and the activity; a later mount says nothing more.
TEST_F(EngineReady, AFolderAboveTheLibraryThatNoOtherUserCanPassIsSaidOnce) {
    const QString blocking = QDir(dir.path()).canonicalPath();
    ASSERT_EQ(QFile::permissions(blocking) & QFileDevice::ExeOther, 0);
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    const QString line = QStringLiteral("[supervisor] Plex's own user can't reach the library folder: ") +
                         blocking +
                         QStringLiteral(" lets no other user through; to let the plex user through, run: "
                                        "setfacl -m u:plex:x ") +
                         blocking;
    EXPECT_TRUE(logged(line)) << logLines().join(u'\n').toStdString();
    ASSERT_EQ(activity.events().size(), 1);
    EXPECT_EQ(activity.events()[0].kind, ActivityLog::Event::Kind::Warning);
    EXPECT_EQ(activity.events()[0].title, QStringLiteral("Plex can't reach the library folder"));
    EXPECT_EQ(activity.events()[0].detail,
              blocking +
                  QStringLiteral(" lets no other user through. To let the plex user through, run: "
                                 "setfacl -m u:plex:x ") +
                  blocking);

    drive(supervisor->stopEngine(movie()));
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running);
    EXPECT_EQ(logLines().count(line), 1);
    EXPECT_EQ(activity.events().size(), 1);
}

} // namespace
