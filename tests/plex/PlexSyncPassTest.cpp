// The sync coordinator's scheduling and the frame of a pass: one loop at a time, retries, the safety
// tick, finding or re-making the sections, and the sizes the engines verified.
#include "PlexSyncFixture.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

class PlexSyncPassTest : public PlexSyncFixture {
  protected:
    // Holds every configuration apply until the gate opens.
    void holdApplies() {
        auto h = hooks();
        h.applyEngineConfig = [this]() -> QCoro::Task<EngineApplyResult> {
            ++applies;
            co_await gate.wait();
            co_return applied;
        };
        sync = std::make_unique<PlexSyncCoordinator>(config, library, h, PlexSyncSetup{&clock, data});
        sync->catalogStore = catalog.get();
    }
    void settle() { ASSERT_TRUE(spinUntil([&] { return !sync->working; })); }
    Event gate;
};

TEST_F(PlexSyncPassTest, RequestsDuringAPassCollapseIntoOneMore) {
    config.setToken(QString()); // no usable Plex client: a pass ends after the apply, silently
    holdApplies();
    sync->requestPass();
    EXPECT_TRUE(sync->working);
    for (int i = 0; i < 10; ++i)
        sync->requestPass();
    EXPECT_EQ(applies, 1);
    gate.set();
    settle();
    EXPECT_EQ(applies, 2);
    EXPECT_FALSE(sync->dirty);
    EXPECT_FALSE(sync->hasPendingRetry());
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_TRUE(pms.server().requests().isEmpty());
}

TEST_F(PlexSyncPassTest, APassThatLeavesWorkIsRetriedAfterFifteenSecondsByTheNewestRetryOnly) {
    addFilm(1);
    pms.scan(filmsSection());
    pms.script("GET", QStringLiteral("/library/sections"), Reply::withStatus(500), -1);
    sync->requestPass();
    settle();
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] Plex unreachable \u2014 will retry: PMS returned HTTP 500")));
    EXPECT_EQ(lines.last(), QStringLiteral("[sync] reconciled \u2014 retry pending"));
    EXPECT_TRUE(sync->hasPendingRetry());
    EXPECT_EQ(applies, 1);

    // A newer failing pass at 10 s replaces the retry: nothing at 15 s, one pass at 25 s.
    clock.inner.advance(Millis(10'000));
    sync->requestPass();
    settle();
    EXPECT_EQ(applies, 2);
    clock.inner.advance(Millis(14'900));
    ASSERT_TRUE(spinUntil([] { return true; }));
    EXPECT_EQ(applies, 2);
    clock.inner.advance(Millis(100));
    settle();
    EXPECT_EQ(applies, 3);

    // A request made while a failing pass runs: the next pass follows at once, with no retry in between.
    holdApplies();
    applies = 0;
    sync->requestPass();
    sync->requestPass();
    gate.set();
    settle();
    EXPECT_EQ(applies, 2);
    EXPECT_TRUE(sync->hasPendingRetry());
    pms.clearScripts();
    clock.inner.advance(PlexSyncCoordinator::kRetryBackoff);
    settle();
    EXPECT_EQ(applies, 3);
    EXPECT_EQ(lines.last(), QStringLiteral("[sync] reconciled"));
}

TEST_F(PlexSyncPassTest, AStoppedSupervisorGetsNoPassButTheTickKeepsAsking) {
    int asked = 0;
    auto h = hooks();
    h.isRunning = [&] {
        ++asked;
        return false;
    };
    sync = std::make_unique<PlexSyncCoordinator>(config, library, h, PlexSyncSetup{&clock, data});
    const TaskHandle ticks = TaskHandle::start(
        [this](CancelToken token) { return sync->runSafetyTicks(PlexSyncCoordinator::kSafetyTick, token); });
    clock.inner.advance(Millis(119'999));
    EXPECT_EQ(asked, 0);
    clock.inner.advance(Millis(1));
    clock.inner.advance(PlexSyncCoordinator::kSafetyTick);
    settle();
    EXPECT_EQ(asked, 2);
    ticks.cancel();
    EXPECT_EQ(applies, 0);
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_TRUE(pms.server().requests().isEmpty());
}

TEST_F(PlexSyncPassTest, SectionsAreMadeAgainOnlyForFoldersWithTitles) {
    // Nothing to show: no section is made, the series folder is only looked up, no retry.
    EXPECT_FALSE(pass());
    EXPECT_TRUE(requests("POST", QStringLiteral("/library/sections")).isEmpty());
    EXPECT_EQ(lines, QStringList{QStringLiteral("[sync] reconciled")});

    // Films and episodes whose sections have gone: both are made again and reconciled in the same pass.
    addFilm(1);
    addEpisode(1, 1);
    lines.clear();
    EXPECT_FALSE(pass());
    ASSERT_EQ(pms.sections().size(), 2);
    EXPECT_EQ(pms.sections()[0].title, QStringLiteral("Quillmoor"));
    EXPECT_EQ(pms.sections()[0].type, QStringLiteral("movie"));
    EXPECT_EQ(pms.sections()[0].locations, QStringList{films});
    EXPECT_EQ(pms.sections()[1].title, QStringLiteral("Quillmoor TV"));
    EXPECT_EQ(pms.sections()[1].type, QStringLiteral("show"));
    EXPECT_FALSE(pms.sections()[0].prefs.isEmpty()); // its heavy analysis turned off
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] recreated the Plex library for ") + films +
                               QStringLiteral(" \u2014 it had gone from Plex")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] recreated the Plex library for ") + series +
                               QStringLiteral(" \u2014 it had gone from Plex")));
    EXPECT_NE(pms.itemByFileName(filmName(1)), nullptr);
    EXPECT_NE(pms.itemByFileName(PMSClient::lastPathComponent(episodeName(1, 1))), nullptr);
}

TEST_F(PlexSyncPassTest, SizesTheEnginesVerifiedAreSavedTheSeriesEngineLast) {
    filmsSection();
    for (int n : {1, 2, 3})
        addFilm(n);
    const QUrl movie(QStringLiteral("http://127.0.0.1:1/")), tv(QStringLiteral("http://127.0.0.1:2/")),
        gone(QStringLiteral("http://127.0.0.1:3/"));
    controlURLs = {movie, gone, tv};
    engineFiles.insert(movie, QList<EngineFileSize>{{filmName(1), 5000, true}, {filmName(2), 7000, false}});
    engineFiles.insert(gone, std::nullopt);
    engineFiles.insert(tv, QList<EngineFileSize>{{filmName(1), 6000, true}, {filmName(3), 0, true}});
    pass();
    EXPECT_EQ(library.titles()[0].size, 6000);
    EXPECT_EQ(library.titles()[1].size, 1000);
    EXPECT_EQ(library.titles()[2].size, 1000);
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] persisted CDN-verified sizes")));

    lines.clear();
    pass(); // nothing changes any more: no line
    EXPECT_FALSE(lines.contains(QStringLiteral("[sync] persisted CDN-verified sizes")));
}

} // namespace
} // namespace qm::test
