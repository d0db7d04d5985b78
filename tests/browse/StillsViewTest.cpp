#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "browse/BrowseWorld.h"
#include "browse/FakeImageHost.h"
#include "browse/PlaygroundStillsView.h"
#include "browse/StillShelf.h"
#include "platform/desktop/UrlOpener.h"
#include "ui/PlexVerbPill.h"
#include "ui/ShownAsItIs.h"

namespace qm::test {
namespace {

struct RecordingOpener final : UrlOpener {
    QList<QUrl> opened;
    bool launch(const QUrl& url) override {
        opened << url;
        return true;
    }
};

// Two films: tt100 has a background and one trailer, tt101 has nothing; the metadata of tt100 waits
// until the test lets it go.
struct StillsViewWorld {
    FakeImageHost host;
    BrowseWorld wall{2};
    std::map<QString, std::optional<StremioCatalogClient::Stills>> replies;
    std::unique_ptr<FilmStills> stills;
    int metaCalls = 0;
    bool hold = false;
    Event release;

    StillsViewWorld() {
        host.serve(QStringLiteral("/bg.jpg"), FakeImageHost::pattern(1, 1280, 720));
        host.serve(QStringLiteral("/vi/abc/hq1.jpg"), FakeImageHost::pattern(2));
        replies[QStringLiteral("tt100")] =
            StremioCatalogClient::Stills{host.url(QStringLiteral("/bg.jpg")).toString(), {QStringLiteral("abc")}};
        FilmStills::Setup setup;
        setup.meta = [this](QString, QString id) { return answer(id); };
        setup.thumbnailBase = host.base();
        setup.watchBase = QStringLiteral("https://trailers.example");
        stills = std::make_unique<FilmStills>(setup);
    }
    QCoro::Task<std::optional<StremioCatalogClient::Stills>> answer(QString id) {
        ++metaCalls;
        if (hold) co_await release.wait();
        co_return replies[id];
    }
};

TEST(PlaygroundStillsView, ATrailerOpensItsLinkAndKeepsThePanelWhileTheBackgroundClosesIt) {
    StillsViewWorld w;
    RecordingOpener opener;
    UrlOpener::setShared(&opener);
    PlaygroundStillsView view(*w.wall.store, {}, w.stills.get());
    view.resize(1088, 626);
    w.wall.store->setStillsOpen(true);
    w.wall.store->setFocusedFilmID(QStringLiteral("tt100"));
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    view.show();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(view.model().stills().size(), 2u);
    ASSERT_EQ(view.shelf()->cells().size(), 2u);
    QWidget* background = view.shelf()->cells()[0];
    QWidget* trailer = view.shelf()->cells()[1];
    EXPECT_EQ(trailer->toolTip(), QStringLiteral("Watch the trailer"));
    EXPECT_EQ(trailer->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(background->toolTip().isEmpty());

    QTest::mouseClick(trailer, Qt::LeftButton);
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://trailers.example/watch?v=abc"))});
    EXPECT_TRUE(w.wall.store->stillsOpen());
    // The background takes no click: it reaches the panel, which closes.
    const QPoint onBackground = background->mapTo(&view, background->rect().center());
    QTest::mouseClick(view.childAt(onBackground), Qt::LeftButton, {},
                      view.childAt(onBackground)->mapFrom(&view, onBackground));
    EXPECT_TRUE(opener.opened.size() == 1);
    EXPECT_FALSE(w.wall.store->stillsOpen());
    UrlOpener::setShared(nullptr);
}

// The film's name comes from the catalog: it is shown as it is, never read as markup.
TEST(PlaygroundStillsView, TheFilmsNameIsShownAsItIs) {
    StillsViewWorld w;
    PlaygroundFilm::Fields loud;
    loud.id = QStringLiteral("tt100");
    loud.name = QStringLiteral("<h1>Loud</h1> & Clear");
    loud.stamp = 20200101;
    loud.year = 2020;
    loud.mediaType = QStringLiteral("movie");
    w.wall.store->setFilms({PlaygroundFilm(std::move(loud))});
    w.wall.store->rebuildFilmIndex();
    PlaygroundStillsView view(*w.wall.store, {}, w.stills.get());
    view.resize(1088, 626);
    w.wall.store->setStillsOpen(true);
    w.wall.store->setFocusedFilmID(QStringLiteral("tt100"));
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    view.show();
    QCoreApplication::processEvents();
    expectShownAsItIs(view, QStringLiteral("<h1>Loud</h1> & Clear"));
}

TEST(PlaygroundStillsView, SteppingAcrossFilmsShowsOnlyTheLastOnesStills) {
    StillsViewWorld w;
    w.hold = true;
    PlaygroundStillsView view(*w.wall.store, {}, w.stills.get());
    view.resize(1088, 626);
    w.wall.store->setStillsOpen(true);
    w.wall.store->setFocusedFilmID(QStringLiteral("tt100")); // held
    w.wall.store->setFocusedFilmID(QStringLiteral("tt101"));
    EXPECT_FALSE(view.model().settled());
    w.release.set();
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.model().stills().empty()); // tt101's, not tt100's
    EXPECT_FALSE(view.note()->isHidden());
    EXPECT_EQ(view.note()->text(), QStringLiteral("No trailer for this one."));
    EXPECT_EQ(view.shelf()->cells().size(), 9u); // the placeholders
    // The title row holds the verb's whole pill, above the panel's foot.
    EXPECT_GE(view.titleRow()->height(), ui::PlexVerbPill::kHeight);
    EXPECT_LE(view.titleRow()->geometry().bottom(), view.height() - 14);
    // tt100's gallery finished meanwhile and is kept: stepping back shows it without asking again.
    ASSERT_TRUE(spinUntil([&] { return w.stills->memo().contains(QStringLiteral("tt100")); }));
    w.wall.store->setFocusedFilmID(QStringLiteral("tt100"));
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    EXPECT_EQ(view.model().stills().size(), 2u);
    EXPECT_EQ(w.metaCalls, 2);
}

TEST(PlaygroundStillsView, TheGalleryLoadsOnlyWhileThePanelIsOpen) {
    StillsViewWorld w;
    PlaygroundStillsView view(*w.wall.store, {}, w.stills.get());
    view.resize(1088, 626);
    // The pointer resting on poster after poster moves the focus; a closed panel asks for nothing.
    for (int i = 0; i < 20; ++i)
        w.wall.store->setFocusedFilmID(QStringLiteral("tt10%1").arg(i % 2));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.metaCalls, 0);

    w.wall.store->setFocusedFilmID(QStringLiteral("tt100"));
    w.hold = true;
    w.wall.store->setStillsOpen(true);
    EXPECT_EQ(w.metaCalls, 1);
    EXPECT_FALSE(view.model().settled());
    // Closing stops the load: its late answer is dropped, and stepping on asks for nothing.
    w.wall.store->setStillsOpen(false);
    w.release.set();
    w.wall.store->setFocusedFilmID(QStringLiteral("tt101"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.model().settled());
    EXPECT_EQ(w.metaCalls, 1);

    // Opened again, it loads the film focused now.
    w.wall.store->setStillsOpen(true);
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    EXPECT_TRUE(view.model().stills().empty());
    EXPECT_EQ(w.metaCalls, 2);
}

} // namespace
} // namespace qm::test
