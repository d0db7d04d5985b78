// The application shell's surfaces: the main window as the program opens it.
#include <gtest/gtest.h>

#include "app/AppWorld.h"
#include "app/MainWindow.h"
#include "app/ProgramViews.h"
#include "resolve/ResolveEndpoints.h"
#include "screens/ScreenShot.h"

namespace qm::test {
namespace {

TEST(AppScreens, MainWindow) {
    // The Movies wall starts its store: its catalog requests stay on this machine.
    resolveEndpoints::setCinemetaBase(QUrl(QStringLiteral("http://127.0.0.1:9")));
    AppWorld world;
    app::MainWindow window;
    window.attach(*world.services, app::programSheets(), app::makeMainShell(*world.services));
    screens::capture(window, QStringLiteral("main-window"), {app::MainWindow::defaultWindowSize});
    resolveEndpoints::resetToDefaults();
}

} // namespace
} // namespace qm::test
