/*
 * Drives the screen model and the wall model over a shared PlaygroundStore, with no widgets. Keys
 * and section changes enter the screen model, which changes the focus, the stills panel and the
 * escape count in the store or emits signals. The wall model reads the same store and the mosaic
 * bridge, and turns hovers, taps and filters into feeds, scrolling and one-line notes. Time is
 * virtual: the tests advance the clock or step the frames themselves, and wait with spinUntil for
 * work that is queued on the event loop.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "browse/BrowseWorld.h"
#include "browse/PlaygroundScreenModel.h"
#include "browse/PlaygroundWallModel.h"
#include "engine/NetworkReach.h"
#include "support/FakeStremioAddon.h"

namespace qm::test {
namespace {

using Key = PlaygroundScreenModel::Key;

// Up and down jump twelve places in the wall's list, left and right one: from 5, down gives 17, up
// returns to 5 and left gives 4.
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
    // 20 + 12 = 32 lies past the last index, 29: the focus stays put and is not clamped to the
    // last film.
    w.store->setFocusedFilmID(wall[20].id()); // within the last 12
    screen.handleKey(Key::down);
    EXPECT_EQ(w.store->focusedFilmID(), wall[20].id());
}

TEST(PlaygroundScreenModel, SpaceTogglesTheStillsAndEscapeClosesThemThenOnlyCounts) {
    // The first Escape closes the panel and counts 1; the second finds nothing to close and still
    // counts 2. The wall model closes its episode picker when this count changes, so a press must
    // not go uncounted.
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
    // The start may come on a later turn of the event loop, hence spinUntil. Events are also run
    // after setActive(false), so that a start wrongly queued there would show.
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

TEST(PlaygroundScreenModel, AWallThatCouldNotLoadSaysWhyAndTriesAgainOnTheButtonAndWhenTheNetworkIsBack) {
    VirtualClock clock;
    FakeStremioAddon cinemeta(&clock);
    // The server's handler captures this by reference: one server first drops connections and
    // later answers, while store and screen stay the same.
    bool answering = false;
    const QByteArray ten = QJsonDocument(QJsonObject{{QStringLiteral("metas"), [] {
                                                          QJsonArray items;
                                                          for (int i = 1; i <= 10; ++i)
                                                              items.append(QJsonObject{
                                                                  {QStringLiteral("id"), QStringLiteral("tt%1").arg(i)},
                                                                  {QStringLiteral("year"), 2020},
                                                                  {QStringLiteral("poster"), QStringLiteral("https://p.example/x")}});
                                                          return items;
                                                      }()}})
                               .toJson();
    // The whole catalog is on the first page. A request with skip= gets an empty list, so the
    // total stays at ten however many pages are asked for.
    cinemeta.server().onRegex("GET", QStringLiteral("/catalog/.*")).handle([&](const FakeHttpServer::Request& r) {
        if (!answering) return FakeHttpServer::Reply::stall(FakeHttpServer::Reply::Behavior::CloseWithoutReply);
        return FakeHttpServer::Reply::json(r.rawPath.contains(QStringLiteral("skip=")) ? QByteArray(R"({"metas":[]})")
                                                                                       : ten);
    });
    QTemporaryDir folder;
    PlaygroundStore::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = folder.path();
    setup.cinemetaBase = cinemeta.base();
    setup.corpusPath = [](const QString&) { return std::nullopt; };
    PlaygroundStore store(QStringLiteral("movie"), setup);
    NetworkReach reach(false);
    // Reported before the screen model exists, so the first failure is put down to the network and
    // not to the service.
    reach.pathUpdated(false);
    PlaygroundScreenModel screen(store, nullptr, &reach);

    screen.setActive(true);
    ASSERT_TRUE(spinUntil([&] { return store.isLoading(); }));
    EXPECT_EQ(screen.note(), QStringLiteral("Loading the catalog…"));
    ASSERT_TRUE(spinUntil([&] { return screen.state() == PlaygroundScreenModel::State::failed; }));
    EXPECT_EQ(screen.note(), QStringLiteral("You’re offline. The catalog loads when the network is back."));
    const int firstTry = cinemeta.server().requestCount();
    EXPECT_LE(firstTry, 75);

    // The network back: tried again at once, without a word from the user.
    reach.pathUpdated(true);
    // The state is still failed from the first try, so waiting for that alone could pass at once.
    // A rise in requests proves that the second try has begun.
    ASSERT_TRUE(spinUntil([&] { return cinemeta.server().requestCount() > firstTry; }));
    ASSERT_TRUE(spinUntil([&] { return screen.state() == PlaygroundScreenModel::State::failed; }));
    EXPECT_EQ(screen.note(), QStringLiteral("The catalog service gave no usable answer."));

    // The network is already up and reports no further change, so this third try comes from
    // tryAgain() alone.
    answering = true;
    screen.tryAgain();
    ASSERT_TRUE(spinUntil([&] { return screen.state() == PlaygroundScreenModel::State::ready; }));
    EXPECT_EQ(store.films().size(), 10u);
    EXPECT_TRUE(screen.note().isEmpty());
}

TEST(PlaygroundScreenModel, ClosingTheSearchFieldGivesTheKeysBackOnlyOnTheSectionOnScreen) {
    BrowseWorld w(3);
    PlaygroundScreenModel screen(*w.store, nullptr);
    int asked = 0;
    // wantsFocus() is added as 0 or 1: a signal that comes while the screen does not want the keys
    // leaves the sum as it was.
    QObject::connect(&screen, &PlaygroundScreenModel::wantsFocusChanged, [&] { asked += screen.wantsFocus(); });
    w.store->setSearchFieldOpen(true);
    w.store->setSearchFieldOpen(false);
    EXPECT_EQ(asked, 0);
    screen.setActive(true);
    // Becoming active can raise the signal too. Starting from zero again leaves just the search
    // field's opening and closing, which must add exactly 1.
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
    // With all films marked as in Plex, the OnPlex filter keeps all six. The count then shows no
    // change, so the key and the feed counter have to.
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

// An arrow key shows the focus on the wall: its poster is hovered (the verb, the ring) and brought into
// view. The page keys scroll the wall, but not while the stills panel covers it.
TEST(PlaygroundWallModel, ArrowKeysShowTheFocusedPosterAndPageKeysScroll) {
    BrowseWorld w(200);
    PlaygroundScreenModel screen(*w.store, nullptr);
    PlaygroundWallModel wall(*w.store, *w.bridge, &w.clock);
    // The screen model knows nothing of the wall. Without these connections an arrow key would
    // move the store's focus and leave the wall where it was.
    QObject::connect(&screen, &PlaygroundScreenModel::keyFocusMoved, &wall, &PlaygroundWallModel::showKeyFocus);
    QObject::connect(&screen, &PlaygroundScreenModel::pageRequested, &wall, &PlaygroundWallModel::scrollPage);
    wall.attached();
    w.rig.frames(30);
    // Scrolling and hovering take several frames; forty steps let them come to rest before
    // positions are compared.
    const auto settle = [&] {
        for (int i = 0; i < 40; ++i)
            w.step();
    };
    const std::vector<PlaygroundFilm> films = w.store->wallFilms({});
    w.store->setFocusedFilmID(films[13].id()); // the wall opens at its end, far below
    EXPECT_TRUE(screen.handleKey(Key::right));
    settle();
    ASSERT_TRUE(w.bridge->hover());
    EXPECT_EQ(w.bridge->hover()->film.id(), films[14].id());
    EXPECT_EQ(w.rig.engine->keyFocus(), mosaicKey(films[14].id()));
    EXPECT_GE(w.bridge->hover()->rect.top(), 0);
    EXPECT_LE(w.bridge->hover()->rect.bottom(), 600);
    EXPECT_EQ(wall.focusedTitle(), films[14].name());
    wall.endKeyFocus();
    w.step();
    EXPECT_FALSE(w.rig.engine->keyFocus());

    const float y = w.rig.scrollY();
    EXPECT_TRUE(screen.handleKey(Key::pageDown));
    settle();
    // A page is the view's height less 226: 600 − 226 = 374, so part of the old page stays in
    // sight.
    EXPECT_FLOAT_EQ(w.rig.scrollY(), y + 600 - 226);
    EXPECT_TRUE(screen.handleKey(Key::home));
    settle();
    EXPECT_EQ(w.rig.scrollY(), 0);
    w.store->setStillsOpen(true);
    // False means the key was not used. The offset must also stay at 0, where End on 200 films
    // would have gone far down.
    EXPECT_FALSE(screen.handleKey(Key::end));
    settle();
    EXPECT_EQ(w.rig.scrollY(), 0);
}

TEST(PlaygroundWallModel, AnEmptyWallSaysWhyInOneLine) {
    const std::optional<QString> none;
    const std::optional<QString> dune = QStringLiteral("dune");
    struct Case {
        qint64 count;
        const char* type;
        WallFilter filter;
        std::optional<QString> search;
        bool searching;
        QString line;
    };
    // The rows pin the order of the checks: a wall with films has no line, a running search keeps
    // silent, a finished search speaks before the filter (OnPlex with "dune" names the search),
    // and after that filter and type choose the words.
    const std::vector<Case> cases{
        {3, "movie", WallFilter::OnPlex, none, false, QString()},
        {0, "movie", WallFilter::OnPlex, none, false, QStringLiteral("No films on Plex yet.")},
        {0, "series", WallFilter::OnPlex, none, false, QStringLiteral("No shows on Plex yet.")},
        {0, "movie", WallFilter::Watchlist, none, false, QStringLiteral("No films on your Plex Watchlist yet.")},
        {0, "series", WallFilter::Watchlist, none, false, QStringLiteral("No shows on your Plex Watchlist yet.")},
        {0, "movie", WallFilter::All, dune, false, QStringLiteral("Nothing matches \u201Cdune\u201D.")},
        {0, "movie", WallFilter::OnPlex, dune, false, QStringLiteral("Nothing matches \u201Cdune\u201D.")},
        {0, "movie", WallFilter::All, dune, true, QString()}, // the catalog is still being asked
        {2, "movie", WallFilter::All, dune, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(PlaygroundWallModel::emptyLine(c.count, QString::fromLatin1(c.type), c.filter, c.search,
                                                 c.searching),
                  c.line);
    }

    // On a store: the filter empties the wall, then a search finds nothing, locally nor in the catalog.
    BrowseWorld w(6);
    PlaygroundWallModel model(*w.store, *w.bridge, &w.clock);
    model.attached();
    EXPECT_TRUE(model.emptyLine().isEmpty());
    w.store->setWallFilter(WallFilter::OnPlex);
    EXPECT_EQ(model.emptyLine(), QStringLiteral("No films on Plex yet."));
    w.store->setWallFilter(WallFilter::All);
    EXPECT_TRUE(model.emptyLine().isEmpty());
    w.store->applySearch(QStringLiteral("zzz"));
    EXPECT_TRUE(model.emptyLine().isEmpty()); // asked of the catalog, which is out of reach
    // The catalog is asked once the debounce has passed on the virtual clock. Until that request
    // has failed, the search counts as running and the line stays empty.
    w.clock.advance(PlaygroundStore::kSearchDebounce);
    ASSERT_TRUE(spinUntil([&] { return !w.store->isRemoteSearching(); }));
    EXPECT_EQ(model.emptyLine(), QStringLiteral("Nothing matches \u201Czzz\u201D."));
    w.store->applySearch(QString());
    EXPECT_TRUE(model.emptyLine().isEmpty());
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
        // The next step takes up the posted pointer; before it the bridge has no hover, and a tap
        // has no film to act on.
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
            // The count was raised by hand, as no screen model takes the key here; the wall model
            // follows the store.
            EXPECT_FALSE(w.bridge->picking());
            // Tapped again so that leaving the section has a picker to close.
            model.tapWall();
            model.setActive(false);
            EXPECT_FALSE(w.bridge->picking());
        }
    }
}

TEST(PlaygroundWallModel, TheFillStartsFourTenthsOfASecondAfterTheWallAppearsUnlessItLeftBefore) {
    BrowseWorld w(3);
    {
        // 300 + 200 = 500 ms is past the 400 ms delay, so a start still pending after detached()
        // would show. The inner scope ends this model before the next one times its own start.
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
    // 399 ms is one short of the delay and leaves the generation at 0; 399 + 1 = 400 fires. The
    // start may still need the event loop, hence the wait.
    w.clock.advance(Millis(399));
    EXPECT_EQ(w.store->fillGeneration(), 0);
    w.clock.advance(Millis(1));
    EXPECT_TRUE(spinUntil([&] { return w.store->fillGeneration() > 0; }));
}

} // namespace
} // namespace qm::test
