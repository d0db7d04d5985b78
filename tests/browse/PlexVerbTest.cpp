/*
 * Checks the verb a title offers, from the rule that picks it to the pill and the menu that show
 * it. The mode is worked out from the library, the lists and the running watch-now jobs. Pill and
 * menu both take their title from the mosaic bridge's hover, so a test first feeds a wall, runs
 * frames and posts a pointer. Acting on a verb reaches the watch-now service, or callbacks that
 * here just record what they were given.
 */
#include <QUuid>

#include <gtest/gtest.h>

#include "app/AppWorld.h"
#include "browse/BrowseWorld.h"
#include "browse/PlaygroundPlexPill.h"
#include "browse/PlaygroundPlexVerb.h"
#include "core/CatalogCollection.h"
#include "playback/WatchNowService.h"
#include "resolve/SeriesSkeleton.h"
#include "ui/ManualFrames.h"
#include "ui/PlexVerbPill.h"

namespace qm::test {
namespace {

// The program's services (signed in, with a key) and a wall over them.
struct VerbWorld {
    AppWorld app{[](AppConfig& config, LibraryStore&, CatalogStore&) { AppWorld::signIn(config, true); }};
    BrowseServices services;
    QStringList opened, sources, subtitles;

    // The services hold plain pointers into app, which is declared first and so outlives them. The
    // callbacks capture this, so a VerbWorld must stay at the address where it was built.
    VerbWorld() {
        services.catalogStore = &app.catalog();
        services.library = &app.library();
        services.watchNow = &app.services->watchNow();
        services.engine = &app.engine();
        services.openInPlex = [this](const QString& id, bool) { opened << id; };
        services.chooseSource = [this](const CatalogMeta& m) { sources << m.id; };
        services.addSubtitles = [this](const LibraryTitle& t) { subtitles << t.name; };
    }
    void inLibrary(const QString& id) {
        LibraryTitle title;
        // The file name's tag carries the film's id: tt2 gives "Film (2021) {imdb-tt2}/Film
        // (2021).mkv". No separate id field is set.
        title.name = QStringLiteral("Film (2021) {imdb-%1}/Film (2021).mkv").arg(id);
        title.url = QStringLiteral("https://cdn.example/") + id;
        title.size = 1000;
        app.library().upsert(title);
    }
    void inList(const QString& id, CollectionSource source) {
        CatalogCollection c;
        // A fresh id per call keeps the lists apart, each holding one title.
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("List ") + id;
        c.source = std::move(source);
        c.itemImdbIds = {id};
        app.catalog().upsertCollection(c);
    }
};

PlaygroundFilm film(const char* id, const char* type = "movie") {
    return wallFilm(QString::fromLatin1(id), 20210101, QString::fromLatin1(type));
}

QStringList texts(const ui::TitleActions& actions) {
    QStringList out;
    // A divider becomes a dash, so one list comparison checks texts, order and grouping.
    for (const auto& e : actions.entries())
        out << (e.divider ? QStringLiteral("—") : e.text);
    return out;
}

TEST(PlaygroundPlexVerb, TheVerbFollowsTheLibraryTheListsAndTheJobs) {
    VerbWorld w;
    w.inLibrary(QStringLiteral("tt2"));
    w.inLibrary(QStringLiteral("tt3"));
    w.inList(QStringLiteral("tt3"), CollectionSource::stremioCatalog(QStringLiteral("https://addon.example"),
                                                                     QStringLiteral("movie"), QStringLiteral("top"),
                                                                     std::nullopt));
    w.inList(QStringLiteral("tt4"), CollectionSource::watchlist());
    struct Case {
        const char* id;
        PlexVerbMode mode;
    };
    // tt1 is in neither place. tt2 is in the library alone, so it can be removed. tt3 is in the
    // library too, but a catalog list holds it and the list wins. tt4 is on the watchlist without
    // a file and is hidden as well.
    for (const Case& c : {Case{"tt1", PlexVerbMode::add}, Case{"tt2", PlexVerbMode::remove},
                          Case{"tt3", PlexVerbMode::hidden}, Case{"tt4", PlexVerbMode::hidden}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(plexVerb::mode(film(c.id), w.services), c.mode);
    }
    // An episode being prepared makes its series' verb "Cancel"; a tap cancels every job of the series.
    WatchNowService& watchNow = w.app.services->watchNow();
    const PlaygroundFilm show = film("tt9", "series");
    SeriesSkeleton skeleton;
    skeleton.seriesId = show.id();
    EpisodeMeta episode;
    episode.season = 1;
    episode.episode = 2;
    skeleton.episodes = {episode};
    // The job is for season 1, episode 2, yet it is looked up by the series' id, which is all the
    // wall's film has to offer.
    watchNow.watchEpisode(plexVerb::catalogMeta(show), skeleton, episode);
    ASSERT_TRUE(watchNow.activeEpisodeJob(show.id()));
    EXPECT_EQ(plexVerb::mode(show, w.services), PlexVerbMode::cancel);
    plexVerb::perform(PlexVerbMode::cancel, show, w.services);
    EXPECT_FALSE(watchNow.activeEpisodeJob(show.id()));
    // The series is in neither the library nor a list, so with its job gone the mode falls back to
    // add.
    EXPECT_EQ(plexVerb::mode(show, w.services), PlexVerbMode::add);
}

// The pill over a wall whose first poster is hovered; its animations move on the test's frames.
struct PillOverAWall {
    ManualFrames frames;
    VerbWorld w;
    BrowseWorld wall{30};
    QWidget host;
    // Declared last because it refers to the members above. It is also a child of host: destroyed
    // first, it leaves host's child list and is not deleted a second time.
    PlaygroundPlexPill pill{*wall.bridge, w.services, &host};

    PillOverAWall() {
        host.resize(603, 600);
        wall.feed();
        wall.rig.frames(30);
        wall.rig.engine->postPointer({10, 10});
        wall.step();
    }
};

// Hovering a poster shows its verb; tapping "Add to Plex" starts a watch-now job and the verb turns to
// "Cancel"; tapping that forgets the job.
TEST(PlaygroundPlexVerb, HoverThenPillThenWatchNowStartsAJob) {
    PillOverAWall over;
    VerbWorld& w = over.w;
    BrowseWorld& wall = over.wall;
    PlaygroundPlexPill& pill = over.pill;
    ASSERT_TRUE(wall.bridge->hover());
    const QString id = wall.bridge->hover()->film.id();
    EXPECT_FALSE(pill.verb()->isHidden());
    EXPECT_EQ(pill.verb()->pill()->verb(), QStringLiteral("Add to Plex"));
    EXPECT_EQ(pill.verb()->pill()->toolTip(), QStringLiteral("Add to Plex"));
    EXPECT_EQ(pill.menuButton()->toolTip(), QStringLiteral("More actions"));
    const QRect rect = wall.bridge->hover()->rect.toRect();
    // QRect::bottom() and right() are one less than the edge, hence the + 1. The pill ends 10
    // above the poster's lower edge, the menu button 6 inside its right edge: a poster at y 0 with
    // height 225 puts the pill's edge at 215.
    EXPECT_EQ(pill.verb()->geometry().bottom() + 1, rect.y() + rect.height() - 10);
    EXPECT_EQ(pill.menuButton()->geometry().right() + 1, rect.right() + 1 - 6);

    pill.verb()->pill()->click();
    // No event loop runs between the click and this check: job and verb must have changed by the
    // time click() returns.
    ASSERT_TRUE(w.app.services->watchNow().phase(id));
    EXPECT_TRUE(w.app.services->watchNow().phase(id)->inFlight());
    EXPECT_EQ(pill.verb()->mode(), PlexVerbMode::cancel);
    EXPECT_EQ(pill.verb()->pill()->verb(), QStringLiteral("Cancel"));
    pill.verb()->pill()->click();
    // Cancelling leaves no phase behind, not even a cancelled one.
    EXPECT_FALSE(w.app.services->watchNow().phase(id));
    EXPECT_EQ(pill.verb()->mode(), PlexVerbMode::add);
}

// The verb's width grows from the previous text's over a spring: the pill is placed again as it grows,
// so it ends at its verb's whole width (not the 28 points of an empty verb's first frame), centred on
// the poster, also after the verb changes.
TEST(PlaygroundPlexVerb, ThePillTakesItsVerbsWholeWidth) {
    PillOverAWall over;
    over.host.show();
    BrowseWorld& wall = over.wall;
    PlaygroundPlexPill& pill = over.pill;
    ManualFrames& frames = over.frames;
    ASSERT_TRUE(wall.bridge->hover());
    const auto expectWhole = [&](const QString& verb) {
        SCOPED_TRACE(verb.toStdString());
        // One second of hand-run frames lets the spring finish. The posted events then carry out
        // layout requests still queued, without which the widths could be those of an earlier
        // frame.
        frames.run(Millis(1000));
        QCoreApplication::sendPostedEvents();
        const int width = ui::PlexVerbPill(verb).sizeHint().width();
        // Guards the yardstick: if the fresh pill's hint were itself that of an empty verb, the
        // comparisons below could agree on a wrong width.
        EXPECT_GT(width, 60);
        EXPECT_EQ(pill.verb()->width(), width);
        EXPECT_EQ(pill.verb()->pill()->width(), width);
        EXPECT_NEAR(pill.verb()->geometry().center().x(), wall.bridge->hover()->rect.center().x(), 1);
    };
    expectWhole(QStringLiteral("Add to Plex"));
    pill.verb()->pill()->click();
    expectWhole(QStringLiteral("Cancel"));
    // Cancels the job, so that it is not in flight when the worlds are torn down.
    pill.verb()->pill()->click();
}

TEST(PlaygroundWallMenu, EntriesFollowTheTitle) {
    VerbWorld w;
    w.inLibrary(QStringLiteral("tt100"));
    BrowseWorld wall(30);
    wall.feed();
    wall.rig.frames(30);
    const auto hoverOn = [&](const PlaygroundFilm& f) {
        // The menu reads the bridge's hover: point at the film's cell.
        for (float x = 10; x < 600; x += 150)
            for (float y = 10; y < 600; y += 225) {
                // The points are x 10, 160, 310, 460 by y 10, 235, 460, twelve in all. A film
                // outside the visible part is not found, as the search does not scroll.
                wall.rig.engine->postPointer({x, y});
                wall.step();
                if (wall.bridge->hover() && wall.bridge->hover()->film.id() == f.id()) return true;
            }
        return false;
    };
    MosaicGPUBridge& bridge = *wall.bridge;
    EXPECT_TRUE(plexVerb::menuActions(bridge, w.services).entries().isEmpty()); // no hover: empty

    ASSERT_TRUE(hoverOn(wall.store->wallFilms({}).back()));
    const QString notInPlex = bridge.hover()->film.id();
    EXPECT_EQ(texts(plexVerb::menuActions(bridge, w.services)),
              (QStringList{QStringLiteral("Add to Plex"), QStringLiteral("—"), QStringLiteral("Choose source…")}));
    // Being in a list hides the verb, so its entry goes, together with the divider that would
    // otherwise lead the menu.
    w.inList(notInPlex, CollectionSource::watchlist());
    EXPECT_EQ(texts(plexVerb::menuActions(bridge, w.services)), QStringList{QStringLiteral("Choose source…")});
    plexVerb::menuActions(bridge, w.services).onChooseSource();
    EXPECT_EQ(w.sources, QStringList{notInPlex});

    // A film in Plex: open, choose another source, subtitles, remove.
    BrowseWorld lib(1);
    // tt100 was put in the library at the start, so this film gets the menu of a title already in
    // Plex.
    lib.store->setFilms({film("tt100")});
    lib.feed();
    lib.rig.frames(30);
    lib.rig.engine->postPointer({10, 10});
    lib.step();
    ASSERT_TRUE(lib.bridge->hover());
    const auto actions = plexVerb::menuActions(*lib.bridge, w.services);
    EXPECT_EQ(texts(actions), (QStringList{QStringLiteral("Open in Plex"), QStringLiteral("—"),
                                          QStringLiteral("Choose another source…"), QStringLiteral("Add subtitles…"),
                                          QStringLiteral("—"), QStringLiteral("Remove from Plex")}));
    actions.onOpenInPlex();
    actions.onAddSubtitles();
    EXPECT_EQ(w.opened, QStringList{QStringLiteral("tt100")});
    EXPECT_EQ(w.subtitles.size(), 1);

    // A series: "Pick an episode…" copies the hover into picking.
    BrowseWorld shows(1, QStringLiteral("series"));
    shows.store->setFilms({film("tt777", "series")});
    shows.feed();
    shows.rig.frames(30);
    shows.rig.engine->postPointer({10, 10});
    shows.step();
    ASSERT_TRUE(shows.bridge->hover());
    // For a series the source entry gives way to the episode picker, while "Add to Plex" stays.
    const auto seriesActions = plexVerb::menuActions(*shows.bridge, w.services);
    EXPECT_EQ(texts(seriesActions),
              (QStringList{QStringLiteral("Add to Plex"), QStringLiteral("—"), QStringLiteral("Pick an episode…")}));
    seriesActions.onPickEpisode();
    ASSERT_TRUE(shows.bridge->picking());
    EXPECT_EQ(shows.bridge->picking()->rect, shows.bridge->hover()->rect);
}

} // namespace
} // namespace qm::test
