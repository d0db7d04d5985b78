#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "app/AppWorld.h"
#include "playground/PlaygroundStore.h"
#include "shell/MainShellView.h"
#include "shell/WallSearchField.h"
#include "support/Printers.h"
#include "ui/SegmentedControl.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"

namespace qm::shell {
namespace {

using test::AppWorld;

// A store of a browsing wall on a folder of its own, never started (no catalog is read).
std::unique_ptr<PlaygroundStore> store(const QString& type, const QString& folder) {
    PlaygroundStore::Setup setup;
    setup.dataFolder = folder;
    return std::make_unique<PlaygroundStore>(type, setup);
}

// The shell over two such stores, and a catalog with a Plex watchlist when `watchlist` holds ids.
struct Shell {
    AppWorld world;
    QWidget window;
    MainShellView* view;

    explicit Shell(QStringList watchlist = {}) {
        if (!watchlist.isEmpty()) {
            std::optional<CatalogCollection> list = world.catalog().watchlistCollection();
            EXPECT_TRUE(list);
            list->itemImdbIds = watchlist;
            world.catalog().upsertCollection(*list);
        }
        view = new MainShellView(
            {}, &world.catalog(), {}, store(QStringLiteral("movie"), world.dir.filePath(QStringLiteral("m"))),
            store(QStringLiteral("series"), world.dir.filePath(QStringLiteral("s"))), &window);
        window.resize(1100, 700);
        view->resize(1100, 700);
        window.show();
        // The section shortcuts are the window's: it must be the active one.
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

TEST(MainShell, OpensInMoviesAndCtrl3OpensCollectionsWithItsOwnChrome) {
    Shell shell;
    MainShellView& view = *shell.view;
    EXPECT_EQ(view.model().section(), ShellSection::movies);
    EXPECT_TRUE(view.wall(ShellSection::movies)->isVisible());
    EXPECT_FALSE(view.wall(ShellSection::shows)->isVisible());
    EXPECT_FALSE(view.wall(ShellSection::collections)->isVisible());
    EXPECT_EQ(view.filterButton()->toolTip(), QStringLiteral("Which titles the wall shows"));
    QWidget* movies = view.wall(ShellSection::movies);

    view.moviesStore().setIsScrolling(true); // the picker shows symbols; shortcuts still work
    QTest::keyClick(&shell.window, Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(view.model().section(), ShellSection::collections);
    EXPECT_EQ(view.sectionPicker()->currentIndex(), 2);
    EXPECT_TRUE(view.wall(ShellSection::collections)->isVisible());
    EXPECT_FALSE(view.searchField()->isEnabled());
    EXPECT_FALSE(view.dateLabel()->isVisible());
    EXPECT_EQ(view.filterButton()->toolTip(), QStringLiteral("Which catalog the shelf shows"));
    // The Movies store stands in for the current one in Collections.
    EXPECT_EQ(&view.model().currentStore(), &view.moviesStore());
    EXPECT_EQ(view.searchField()->model().store(), &view.moviesStore());
    QTest::keyClick(&shell.window, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(view.wall(ShellSection::movies), movies); // never rebuilt
}

TEST(MainShell, OneFilterServesBothBrowseWallsAndTheCatalogChoiceLightsTheButton) {
    Shell shell;
    MainShellView& view = *shell.view;
    const auto lit = [&] { return view.filterButton()->fill().isValid(); };
    const auto choose = [&](const QString& text) {
        view.filterButton()->click();
        for (QAction* action : view.filterMenu()->actions())
            if (action->text() == text) action->trigger();
        view.filterMenu()->close();
    };
    QStringList items;
    view.filterButton()->click();
    for (QAction* action : view.filterMenu()->actions())
        items << (action->isSeparator() ? QStringLiteral("—") : action->text());
    view.filterMenu()->close();
    EXPECT_EQ(items, (QStringList{QStringLiteral("All Items"), QStringLiteral("—"),
                                  QStringLiteral("Plex Watchlist"), QStringLiteral("On Plex")}));

    QSignalSpy showsFilter(&view.showsStore(), &PlaygroundStore::wallFilterChanged);
    choose(QStringLiteral("Plex Watchlist"));
    EXPECT_TRUE(lit());
    EXPECT_EQ(view.moviesStore().wallFilter(), WallFilter::Watchlist);
    EXPECT_EQ(view.showsStore().wallFilter(), WallFilter::Watchlist);
    view.model().setSection(ShellSection::shows);
    EXPECT_TRUE(lit()); // the filter holds in TV Shows too
    choose(QStringLiteral("All Items"));
    EXPECT_FALSE(lit());
    EXPECT_EQ(showsFilter.count(), 2);

    view.model().setSection(ShellSection::collections);
    choose(QStringLiteral("TV Shows"));
    EXPECT_TRUE(lit());
    EXPECT_EQ(view.model().collectionsType(), QStringLiteral("series"));
    EXPECT_EQ(view.filterButton()->colour(), QColor(Qt::white));
    choose(QStringLiteral("Movies"));
    EXPECT_FALSE(lit());
}

TEST(MainShell, TheWatchlistsMembersReachBothStoresAndFollowTheList) {
    Shell empty;
    EXPECT_TRUE(empty.view->moviesStore().watchlistIds().isEmpty());

    Shell shell({QStringLiteral("tt0000001"), QStringLiteral("tt0000002")});
    const QSet<QString> ids{QStringLiteral("tt0000001"), QStringLiteral("tt0000002")};
    EXPECT_EQ(shell.view->moviesStore().watchlistIds(), ids);
    EXPECT_EQ(shell.view->showsStore().watchlistIds(), ids);
    std::optional<CatalogCollection> list = shell.world.catalog().watchlistCollection();
    list->itemImdbIds.append(QStringLiteral("tt0000003"));
    shell.world.catalog().upsertCollection(*list);
    EXPECT_TRUE(shell.view->showsStore().watchlistIds().contains(QStringLiteral("tt0000003")));
}

TEST(WallSearchField, OpensOnTheMagnifierClosesOnAClickElsewhereAndOnlyClearingEndsTheSearch) {
    Shell shell;
    MainShellView& view = *shell.view;
    WallSearchField& field = *view.searchField();
    PlaygroundStore& movies = view.moviesStore();

    QTest::mouseClick(field.magnifier(), Qt::LeftButton);
    ASSERT_TRUE(field.model().expanded());
    EXPECT_TRUE(movies.searchFieldOpen());
    EXPECT_TRUE(field.edit()->isVisible());
    EXPECT_EQ(field.magnifier()->toolTip(), QStringLiteral("Clear search"));

    // Each keystroke goes to the store at once.
    QTest::keyClicks(field.edit(), QStringLiteral("dune"));
    EXPECT_EQ(movies.searchQuery(), QStringLiteral("dune"));
    EXPECT_EQ(field.magnifier()->colour(), ui::Theme::accentColor());

    // A click inside the field leaves it open; one elsewhere closes it and keeps the search.
    QTest::mouseClick(field.edit(), Qt::LeftButton);
    EXPECT_TRUE(field.model().expanded());
    QTest::mouseClick(view.wall(ShellSection::movies), Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_FALSE(field.model().expanded());
    EXPECT_FALSE(movies.searchFieldOpen());
    EXPECT_EQ(movies.searchQuery(), QStringLiteral("dune"));
    EXPECT_EQ(field.magnifier()->colour(), ui::Theme::accentColor());

    // Opening again shows the same text; TV Shows brings its own (none) and closes the field.
    QTest::mouseClick(field.magnifier(), Qt::LeftButton);
    EXPECT_EQ(field.edit()->text(), QStringLiteral("dune"));
    QTest::keyClick(&shell.window, Qt::Key_2, Qt::ControlModifier);
    EXPECT_FALSE(field.model().expanded());
    EXPECT_FALSE(movies.searchFieldOpen());
    EXPECT_TRUE(field.model().draft().isEmpty());
    EXPECT_EQ(movies.searchQuery(), QStringLiteral("dune")); // Movies keeps its search
    QTest::keyClick(&shell.window, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(field.model().draft(), QStringLiteral("dune"));

    // Escape in the open field closes it and ends the search.
    QTest::mouseClick(field.magnifier(), Qt::LeftButton);
    QTest::keyClick(field.edit(), Qt::Key_Escape);
    EXPECT_FALSE(field.model().expanded());
    EXPECT_FALSE(movies.searchQuery());
    EXPECT_EQ(field.magnifier()->colour(), ui::Theme::primaryText());
}

TEST(WallDateLabel, IsInvisibleUntilTheWallNamesItsDatesAndReadsThemOut) {
    Shell shell;
    WallDateLabel& label = *shell.view->dateLabel();
    EXPECT_TRUE(label.accessibleName().isEmpty());
    shell.view->moviesStore().setVisibleDates(QStringLiteral("1994 – 1999"));
    EXPECT_EQ(label.dates(), QStringLiteral("1994 – 1999"));
    EXPECT_EQ(label.accessibleName(), QStringLiteral("Showing 1994 – 1999"));
    // In its corner, 14 px in.
    const QRect body = shell.view->wall(ShellSection::movies)->geometry();
    EXPECT_EQ(label.geometry().right(), body.right() - 14);
    EXPECT_EQ(label.geometry().bottom(), body.bottom() - 14);

    // The stills panel's title row ends in the same corner, with the film's "Add to Plex": the label
    // steps aside while the panel of the wall on screen is open.
    EXPECT_TRUE(label.isVisible());
    shell.view->showsStore().setStillsOpen(true);
    EXPECT_TRUE(label.isVisible());
    shell.view->moviesStore().setStillsOpen(true);
    EXPECT_FALSE(label.isVisible());
    shell.view->model().setSection(ShellSection::shows);
    EXPECT_FALSE(label.isVisible());
    shell.view->showsStore().setStillsOpen(false);
    EXPECT_TRUE(label.isVisible());
    shell.view->model().setSection(ShellSection::movies);
    EXPECT_FALSE(label.isVisible());
    shell.view->moviesStore().setStillsOpen(false);
    EXPECT_TRUE(label.isVisible());
}

} // namespace
} // namespace qm::shell
