/*
 * Builds a real EngineSupervisor with the watcher's factory and checks that the one watcher it
 * makes uses the supervisor's store, folders and log.
 */
#include "WatcherFixture.h"
#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class WatcherWiring : public WatcherFixture {};

TEST_F(WatcherWiring, TheSupervisorMakesOneWatcherOnItsOwnSettingsLibraryLogAndFolder) {
    int resolversMade = 0;
    EngineSupervisor::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = data;
    // The callback refers to locals of this test, so the supervisor must not outlive them.
    setup.makeIntentWatcher = PlayIntentWatcher::factory([&](EngineSupervisor& supervisor) {
        ++resolversMade;
        EXPECT_EQ(&supervisor.store(), store.get());
        return std::static_pointer_cast<EpisodeOnDemand>(episodes);
    });
    auto supervisor = std::make_unique<EngineSupervisor>(*config, *store, std::move(setup));
    auto* made = dynamic_cast<PlayIntentWatcher*>(supervisor->intentWatcher());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(supervisor->intentWatcher(), made);
    EXPECT_EQ(resolversMade, 1);
    // A subfolder is dropped from the name, and the series folder is recognised although its path
    // also begins with "Library".
    EXPECT_EQ(made->fileName(data + QStringLiteral("/Library/Sub/") + filmName(1)), filmName(1));
    EXPECT_EQ(made->fileName(data + QStringLiteral("/Library TV/") + episodeName(1, 1)), episodeName(1, 1));

    // Its lines go to the engine log.
    addTitle(filmName(1));
    const QString key = addFilmItem(filmName(1));
    made->start();
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));
    notifications.sendText(FakePlexNotifications::activity(key));
    ASSERT_TRUE(spinUntil(
        [&] { return !supervisor->log()->lines().filter(QStringLiteral("[intent] prewarming")).isEmpty(); }));
    // `made` is a plain pointer obtained from the supervisor, so it is stopped first and not used
    // after the reset.
    made->stop();
    supervisor.reset();
}

} // namespace
} // namespace qm::test
