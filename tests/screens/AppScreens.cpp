// The application shell's surfaces: the main window as the program opens it.
#include <gtest/gtest.h>

#include "app/AppWorld.h"
#include "app/MainWindow.h"
#include "app/ProgramViews.h"
#include "screens/ScreenShot.h"

namespace qm::test {
namespace {

TEST(AppScreens, MainWindow) {
    AppWorld world;
    app::MainWindow window;
    window.attach(*world.services, app::programSheets(), app::makeMainShell(*world.services));
    screens::capture(window, QStringLiteral("main-window"), {app::MainWindow::defaultWindowSize});
}

} // namespace
} // namespace qm::test
