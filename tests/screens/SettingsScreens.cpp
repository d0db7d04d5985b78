// The Settings window's tabs with fixture state: connected to Plex, a Real-Debrid account near its end,
// this computer's caches in use.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTabWidget>

#include "app/AppWorld.h"
#include "app/ProgramViews.h"
#include "resolve/ResolveEndpoints.h"
#include "screens/ScreenShot.h"
#include "settings/SettingsView.h"
#include "support/FakeEngineControl.h"
#include "support/FakeRealDebrid.h"

namespace qm::test {
namespace {

using settings::SettingsModel;
using settings::SettingsView;

// The flag and the two fakes are declared before the world, because members are built in that
// order and the world's set-up function reads all three through `this`. Moving the world up would
// let it read members that do not exist yet.
struct SettingsScreen {
    bool signedIn;
    FakeEngineControl engines;
    FakeRealDebrid rd;
    AppWorld world{[this](AppConfig& config, LibraryStore&, CatalogStore&) {
        config.setControlURLString(engines.controlURL().toString());
        // Signed out, the config gets the fake engine's address and nothing else: no user name,
        // token or quality.
        if (!signedIn) return;
        AppWorld::signIn(config, false);
        config.setPlexUsername(QStringLiteral("ada"));
        config.setRdKey(rd.token);
        config.setQuality(2);
    }};

    // Signed out: the Plex card's sign-in button and the Real-Debrid card's token field show.
    explicit SettingsScreen(bool withAccount = true) : signedIn(withAccount) {
        // This address is held outside the object, for the whole process, which is why the
        // destructor puts it back.
        resolveEndpoints::setRealDebridBase(rd.base());
        // Five days of premium left at the clock's time.
        rd.user[QStringLiteral("expiration")] = QStringLiteral("2026-01-06T12:00:00.000Z");
        engines.filmStatus.ready = {QStringLiteral("A (2020) {imdb-tt1}.mkv"), QStringLiteral("B (2021) {imdb-tt2}.mkv")};
        engines.filmStatus.unready = {QStringLiteral("C (2022) {imdb-tt3}.mkv")};
        // Lies under the same "data" folder that window() gives the model, so the usage it
        // measures includes this file.
        const QString cache = world.dir.filePath(QStringLiteral("data/probe-cache"));
        QDir().mkpath(cache);
        QFile block(cache + QStringLiteral("/block"));
        // Sets the length to 3 GiB without writing that much data. The LL suffix is needed because
        // 3,221,225,472 does not fit in a 32-bit int.
        if (block.open(QIODevice::WriteOnly)) block.resize(3LL * 1024 * 1024 * 1024);
        world.engine().setState(EngineState::running, *world.engine().movie());
        world.engine().linkMbps = 30;
    }
    // Restores the default addresses so that tests running later in the process do not reach for a
    // fake server that is gone.
    ~SettingsScreen() { resolveEndpoints::resetToDefaults(); }

    // Returns the window only once the usage figures are there and no load is under way, so the
    // picture does not catch the card half filled. The window works on this object's world, so it
    // must be destroyed first; the tests get that by declaring it second.
    std::unique_ptr<SettingsView> window() {
        SettingsModel::Setup setup;
        setup.clock = &world.clock;
        setup.dataFolder = world.dir.filePath(QStringLiteral("data"));
        auto* model = new SettingsModel(nullptr, world.config(), world.library(), &world.engine(), setup);
        auto view = std::make_unique<SettingsView>(model, app::settingsParts());
        // Shown before capture() sees it, so capture() finds it visible and keeps its size rather
        // than resizing it to the hint.
        view->show();
        EXPECT_TRUE(spinUntil([&] { return model->usage().has_value() && !model->isLoadingUsage(); }));
        return view;
    }
};

TEST(SettingsScreens, ConnectionTab) {
    SettingsScreen s;
    auto view = s.window();
    screens::capture(*view, QStringLiteral("settings-connection"));
}

TEST(SettingsScreens, ConnectionTabSignedOut) {
    SettingsScreen s(false);
    auto view = s.window();
    screens::capture(*view, QStringLiteral("settings-connection-signed-out"));
}

// The films engine could not start: this computer's card says the engine's own reason.
TEST(SettingsScreens, ConnectionTabEngineFailed) {
    SettingsScreen s;
    EngineSupervisor& engine = s.world.engine();
    // The error and the failed state replace the running state set by the constructor. Both are
    // set before window(), so the view is built on them.
    engine.setLastError(
        EngineSupervisor::kEngineDidNotStart +
            QStringLiteral("control: cannot listen on port 12050: Address already in use. Another "
                           "program holds port 12050: quit it, or give Quillmoor other ports (the "
                           "controlURLString setting; the README says how)."),
        *engine.movie());
    engine.setState(EngineState::failed, *engine.movie());
    auto view = s.window();
    screens::capture(*view, QStringLiteral("settings-connection-engine-failed"));
}

TEST(SettingsScreens, QualityTab) {
    SettingsScreen s;
    auto view = s.window();
    // Tabs are picked by position, counted from zero, so a change in their order changes which
    // page this picture shows.
    view->tabs()->setCurrentIndex(1);
    screens::capture(*view, QStringLiteral("settings-quality"));
}

TEST(SettingsScreens, ActivityTab) {
    SettingsScreen s;
    auto view = s.window();
    view->tabs()->setCurrentIndex(2);
    screens::capture(*view, QStringLiteral("settings-activity"));
}

TEST(SettingsScreens, AboutTab) {
    SettingsScreen s;
    auto view = s.window();
    view->tabs()->setCurrentIndex(3);
    screens::capture(*view, QStringLiteral("settings-about"));
    // "Send Feedback…" with no mail program to take it (this window opens no links): the address to copy.
    view->about().feedback->click();
    // The same window is captured again under a second name, so this picture differs from the
    // first only by what the click changed.
    screens::capture(*view, QStringLiteral("settings-about-no-mail"));
}

} // namespace
} // namespace qm::test
