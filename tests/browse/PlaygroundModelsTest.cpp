#include <gtest/gtest.h>

#include "browse/BrowseWorld.h"
#include "browse/PlaygroundScreenModel.h"
#include "browse/PlaygroundWallModel.h"

namespace qm::test {
namespace {

using Key = PlaygroundScreenModel::Key;

TEST(PlaygroundScreenModel, ArrowsMoveTheFocusByTwelveAndStopAtTheEnds) {
    BrowseWorld w(30);
    PlaygroundScreenModel screen(*w.store, nullptr);
    const auto& wall = w.store->wallFilms({});
    w.store->setFocusedFilmID(wall[5].id());
    screen.handleKey(Key::down);
    EXPECT_EQ(w.store->focusedFilmID(), wall[17].id());
    screen.handleKey(Key::up);
    screen.handleKey(Key::left);
    EXPECT_EQ(w.store->focusedFilmID(), wall[4].id());

    w.store->setFocusedFilmID(wall.back().id());
    screen.handleKey(Key::right);
    EXPECT_EQ(w.store->focusedFilmID(), wall.back().id());
    w.store->setFocusedFilmID(wall[20].id()); // within the last 12
    screen.handleKey(Key::down);
    EXPECT_EQ(w.store->focusedFilmID(), wall[20].id());
}

TEST(PlaygroundScreenModel, SpaceTogglesTheStillsAndEscapeClosesThemThenOnlyCounts) {
    BrowseWorld w(3);
    PlaygroundScreenModel screen(*w.store, nullptr);
    EXPECT_TRUE(screen.handleKey(Key::space)); // no focused film: the panel still opens
    EXPECT_TRUE(w.store->stillsOpen());
    screen.handleKey(Key::escape);
    EXPECT_FALSE(w.store->stillsOpen());
    EXPECT_EQ(w.store->escapes(), 1);
    screen.handleKey(Key::escape);
    EXPECT_FALSE(w.store->stillsOpen());
    EXPECT_EQ(w.store->escapes(), 2);
}

TEST(PlaygroundScreenModel, TheStoreStartsTheFirstTimeItsSectionIsShownAndOnlyThen) {
    BrowseWorld w(0);
    PlaygroundScreenModel screen(*w.store, nullptr);
    EXPECT_EQ(screen.state(), PlaygroundScreenModel::State::loading);
    EXPECT_FALSE(w.store->started());
    screen.setActive(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.store->started());
    screen.setActive(true);
    EXPECT_TRUE(spinUntil([&] { return w.store->started(); }));
    EXPECT_TRUE(screen.wantsFocus());
    screen.setActive(false);
    EXPECT_FALSE(screen.wantsFocus());
}

TEST(PlaygroundScreenModel, ClosingTheSearchFieldGivesTheKeysBackOnlyOnTheSectionOnScreen) {
    BrowseWorld w(3);
    PlaygroundScreenModel screen(*w.store, nullptr);
    int asked = 0;
    QObject::connect(&screen, &PlaygroundScreenModel::wantsFocusChanged, [&] { asked += screen.wantsFocus(); });
    w.store->setSearchFieldOpen(true);
    w.store->setSearchFieldOpen(false);
    EXPECT_EQ(asked, 0);
    screen.setActive(true);
    asked = 0;
    w.store->setSearchFieldOpen(true);
    w.store->setSearchFieldOpen(false);
    EXPECT_EQ(asked, 1);
}

TEST(PlaygroundWallModel, AFilterChangeThatKeepsTheCountStillFeedsTheWall) {
    BrowseWorld w(6);
    PlaygroundWallModel model(*w.store, *w.bridge, &w.clock);
    QSet<QString> all;
    for (const auto& f : w.store->films())
        all.insert(f.id());
    model.setInPlex(all);
    model.attached();
    ASSERT_EQ(model.wallCount(), 6);
    const int feeds = model.feeds();
    const QString key = model.wallKey();
    w.store->setWallFilter(WallFilter::OnPlex);
    EXPECT_EQ(model.wallCount(), 6);
    EXPECT_NE(model.wallKey(), key);
    EXPECT_EQ(model.feeds(), feeds + 1);
    // A change of the watchlist feeds it too; setting the same set again does not.
    w.store->setWatchlistIds({QStringLiteral("tt100")});
    EXPECT_EQ(model.feeds(), feeds + 2);
    w.store->setWatchlistIds({QStringLiteral("tt100")});
    EXPECT_EQ(model.feeds(), feeds + 2);
}

TEST(PlaygroundWallModel, AClickOpensTheStillsOfAFilmThePickerOfASeriesAndNothingWithoutAHover) {
    for (const QString& type : {QStringLiteral("movie"), QStringLiteral("series")}) {
        SCOPED_TRACE(type.toStdString());
        BrowseWorld w(20, type);
        PlaygroundWallModel model(*w.store, *w.bridge, &w.clock);
        model.attached();
        w.rig.frames(30);
        model.tapWall();
        EXPECT_FALSE(w.store->stillsOpen());
        EXPECT_FALSE(w.bridge->picking());
        w.rig.engine->postPointer({10, 10});
        w.step();
        ASSERT_TRUE(w.bridge->hover());
        model.tapWall();
        EXPECT_EQ(w.store->stillsOpen(), type == u"movie");
        EXPECT_EQ(w.bridge->picking().has_value(), type == u"series");
        if (type == u"series") {
            EXPECT_EQ(w.bridge->picking()->rect, w.bridge->hover()->rect);
            // Escape on the screen closes the picker, and so does leaving the section.
            w.store->setEscapes(w.store->escapes() + 1);
            EXPECT_FALSE(w.bridge->picking());
            model.tapWall();
            model.setActive(false);
            EXPECT_FALSE(w.bridge->picking());
        }
    }
}

TEST(PlaygroundWallModel, TheFillStartsFourTenthsOfASecondAfterTheWallAppearsUnlessItLeftBefore) {
    BrowseWorld w(3);
    {
        PlaygroundWallModel model(*w.store, *w.bridge, &w.clock);
        model.attached();
        w.clock.advance(Millis(300));
        model.detached();
        w.clock.advance(Millis(200));
        QCoreApplication::processEvents();
        EXPECT_FALSE(w.store->mosaicFilling());
        EXPECT_EQ(w.store->fillGeneration(), 0);
    }
    PlaygroundWallModel model(*w.store, *w.bridge, &w.clock);
    model.attached();
    w.clock.advance(Millis(399));
    EXPECT_EQ(w.store->fillGeneration(), 0);
    w.clock.advance(Millis(1));
    EXPECT_TRUE(spinUntil([&] { return w.store->fillGeneration() > 0; }));
}

} // namespace
} // namespace qm::test
