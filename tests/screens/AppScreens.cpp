// The application shell's surfaces: the main window as the program opens it, and on its Collections
// section with the lists of a Cinemeta from memory.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>

#include "app/AppWorld.h"
#include "app/MainWindow.h"
#include "app/ProgramViews.h"
#include "app/Startup.h"
#include "resolve/ResolveEndpoints.h"
#include "screens/ScreenCatalog.h"
#include "screens/ScreenShot.h"
#include "shell/MainShellView.h"
#include "ui/ImageCache.h"
#include "ui/PosterArrivals.h"
#include "walls/CollectionsWallView.h"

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

// A start that cannot go on, in the window it shows where the user looks: another copy holds the data
// folder; the data folder's lock cannot be taken, with the command that mends it.
TEST(AppScreens, StartProblems) {
    const struct {
        const char* name;
        QString text;
    } problems[] = {
        {"start-problem-busy",
         QStringLiteral(
             "Another copy of Quillmoor is using /home/ada/.local/share/Quillmoor; this one ends.")},
        {"start-problem-lock",
         QStringLiteral(
             "Quillmoor can't lock its data folder: /home/ada/.local/share/Quillmoor/.quillmoor.lock: "
             "Permission denied. Without the lock another copy could change the same files, so this "
             "one ends. To mend it, run: sudo rm /home/ada/.local/share/Quillmoor/.quillmoor.lock")},
    };
    for (const auto& problem : problems) {
        const std::unique_ptr<QMessageBox> window = app::startProblemWindow(problem.text);
        screens::capture(*window, QString::fromLatin1(problem.name));
    }
}

TEST(AppScreens, MainWindowCollections) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "no OpenGL without a display";
    resolveEndpoints::setCinemetaBase(QUrl(QStringLiteral("http://127.0.0.1:9")));
    AppWorld world;
    world.catalog().setNetwork(std::make_shared<screens::ScreenCatalog>());
    app::MainWindow window;
    auto* mainShell = qobject_cast<shell::MainShellView*>(app::makeMainShell(*world.services));
    ASSERT_TRUE(mainShell);
    window.attach(*world.services, app::programSheets(), mainShell);
    mainShell->model().setSection(shell::ShellSection::collections);
    window.resize(app::MainWindow::defaultWindowSize);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* wall = qobject_cast<CollectionsWallView*>(mainShell->wall(shell::ShellSection::collections));
    ASSERT_TRUE(wall && wall->mosaicView());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wall->showsSpinner() && wall->mosaicView()->engine(); }));

    // The covers the wall asks the image cache for are drawn here, until it has asked for none a while.
    qsizetype served = 0;
    int quiet = 0;
    const auto serveCovers = [&] {
        qsizetype drawn = 0;
        for (const QString& key : ui::ImageCache::requested()) {
            if (ui::ImageCache::shared().contains(key)) continue;
            const QImage image = screens::poster(qHash(key), QSize(142, 213));
            ui::ImageCache::shared().insert(key, image, ui::ImageCache::imageCost(image));
            ++drawn;
        }
        if (drawn > 0) ui::PosterArrivals::shared().arrived();
        served += drawn;
        quiet = drawn > 0 ? 0 : quiet + 1;
        return served > 0 && quiet > 20;
    };
    EXPECT_TRUE(QTest::qWaitFor(serveCovers, 10000));
    EXPECT_FALSE(wall->bridge().labels().isEmpty());
    screens::capture(window, QStringLiteral("main-window-collections"), {app::MainWindow::defaultWindowSize});
    resolveEndpoints::resetToDefaults();
}

} // namespace
} // namespace qm::test
