// The sheet's widgets over a real load: arrow keys on the grid, a double click that picks, Return, and
// the hover card after the pointer rested on a source.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "PickerWorld.h"
#include "pickers/SourceCell.h"
#include "pickers/SourceHoverCard.h"
#include "pickers/StreamPickerSheet.h"
#include "ui/ImageLoader.h"
#include "ui/ShownAsItIs.h"

namespace qm::test {
namespace {

using pickers::SourceCell;
using pickers::StreamPickerSheet;

// Each test here starts with the sheet shown and its first load finished, so it can act on cells
// at once. The model's pick callback appends to `picked`, while the sheet's own callback counts in
// `dismissed`; a completed pick is expected to reach both.
class StreamPickerSheetTest : public PickerWorld {
  protected:
    // Held by pointer so that SetUp can build it after the world exists and TearDown can destroy
    // it before the world goes.
    std::unique_ptr<StreamPickerSheet> sheet;
    int dismissed = 0;

    void SetUp() override {
        // The base goes first: the services and the clock used below come from it.
        PickerWorld::SetUp();
        // The header's poster lives on a public service: nothing leaves 127.0.0.1.
        ui::ImageLoader::shared().setRequestFactory([](const QUrl&) { return std::optional<HttpRequest>(); });
        // The answers have to be in place before the load is driven to its end further down.
        // rows() is virtual and called here rather than in a constructor, so a derived fixture's
        // rows are the ones used.
        streams(rows());
        pickers::StreamPickerModel::Inputs in;
        in.imdbId = kFilm;
        in.movieTitle = QStringLiteral("Harbour Lights");
        in.movieYear = QStringLiteral("2021");
        in.onPick = [this](const LibraryTitle& t) { picked << t; };
        sheet = std::make_unique<StreamPickerSheet>(in, services(), [this] { ++dismissed; });
        sheet->show();
        // The load is waited for with the test's clock. The event pass after it lets queued widget
        // work run before a test looks for cells.
        drive(sheet->model().loadTask().wait(), clock);
        QCoreApplication::processEvents();
    }
    // Two sources share 1080p and one stands alone at 720p, which gives the arrow keys one step
    // sideways and one step down. Derived fixtures override this to change what the sheet loads.
    virtual QJsonArray rows() {
        return {torrentioRow(QStringLiteral("Harbour.Lights.2021.1080p.BluRay.x264-NOVA"), 9'000'000'000),
                torrentioRow(QStringLiteral("Harbour.Lights.2021.1080p.WEB-DL.x264-CMRG"), 6'000'000'000),
                torrentioRow(QStringLiteral("Harbour.Lights.2021.720p.WEB-DL.x264-LUMA"), 2'000'000'000)};
    }
    void TearDown() override {
        // The sheet was built over services() and holds callbacks that capture this fixture, so it
        // is destroyed before the base takes its world down.
        sheet.reset();
        ui::ImageLoader::shared().setRequestFactory(nullptr);
        PickerWorld::TearDown();
    }
    // Finds the widget that shows a given source, or null when no cell does. An empty id equals no
    // cell's id, so passing a model's empty selection also gives null.
    SourceCell* cellOf(const std::optional<QUuid>& id) const {
        for (SourceCell* c : sheet->cells())
            if (c->choice().id() == id) return c;
        return nullptr;
    }
};

TEST_F(StreamPickerSheetTest, ArrowKeysMoveTheSelectionAndReturnPicks) {
    auto& m = sheet->model();
    ASSERT_TRUE(m.selection());
    // Builds the full release name from its ending and asks the model for that source's id. The
    // result is dereferenced unchecked, so the ending must belong to one of the fixture's rows.
    const auto id = [&](const char* group) { return choiceNamed(QStringLiteral("Harbour.Lights.2021.") + QLatin1String(group), &m)->id(); };
    // A fixed starting point keeps the table below independent of the source the load selected by
    // itself.
    m.clickSource(id("1080p.WEB-DL.x264-CMRG"));
    // The steps form one walk, each starting where the last ended, so their order matters. From
    // CMRG, Right reaches NOVA and a second Right stays there, as the row has ended; Left goes
    // back, Down reaches LUMA, a second Down stays, and Up returns to CMRG.
    const struct {
        Qt::Key key;
        const char* lands;
    } steps[] = {{Qt::Key_Right, "1080p.BluRay.x264-NOVA"}, {Qt::Key_Right, "1080p.BluRay.x264-NOVA"},
                 {Qt::Key_Left, "1080p.WEB-DL.x264-CMRG"},  {Qt::Key_Down, "720p.WEB-DL.x264-LUMA"},
                 {Qt::Key_Down, "720p.WEB-DL.x264-LUMA"},   {Qt::Key_Up, "1080p.WEB-DL.x264-CMRG"}};
    for (const auto& step : steps) {
        QTest::keyClick(sheet->grid(), step.key);
        EXPECT_EQ(m.selection(), id(step.lands)) << step.lands;
    }

    EXPECT_TRUE(sheet->useButton()->isEnabled());
    QTest::keyClick(sheet->grid(), Qt::Key_Return);
    // No events run between the key and this check: Return must mark the pick as started at once,
    // and the button goes disabled while it runs.
    EXPECT_TRUE(m.pickingId());
    EXPECT_FALSE(sheet->useButton()->isEnabled());
    drive(m.pickTask().wait(), clock);
    EXPECT_EQ(picked.size(), 1);
    EXPECT_EQ(dismissed, 1);
}

// More sources than the sheet shows at once: four resolutions, and a 1080p cell of twelve expanded.
class TallStreamPickerSheetTest : public StreamPickerSheetTest {
  protected:
    // Replaces the three rows with 24, named apart by resolution and index. The two-argument arg()
    // fills %1 and %2 together and the next one fills %3, so the fourth 1080p source ends in
    // "1080p.WEB-DL.x264-G1080p3" and has a size of 4,030,000,000.
    QJsonArray rows() override {
        QJsonArray out;
        const auto add = [&](const char* resolution, int count, qint64 size) {
            for (int i = 0; i < count; ++i)
                out.append(torrentioRow(QStringLiteral("Harbour.Lights.2021.%1.WEB-DL.x264-G%2%3")
                                            .arg(QLatin1String(resolution), QLatin1String(resolution))
                                            .arg(i),
                                        size + i * 10'000'000));
        };
        add("2160p", 4, 4'000'000'000);
        add("1080p", 12, 4'000'000'000);
        add("720p", 4, 4'000'000'000);
        add("480p", 4, 4'000'000'000);
        return out;
    }
};

// Whatever the arrow keys select is scrolled into view, down to the last row and back to the first.
TEST_F(TallStreamPickerSheetTest, TheArrowKeysScrollTheSelectionIntoView) {
    auto& m = sheet->model();
    const auto& rows = m.result().rows;
    ASSERT_EQ(rows.size(), 4);
    // The cell is expanded so that its twelve sources can be walked one by one later. The events
    // then run so that the heights compared below belong to the new layout.
    m.expand(pickers::StreamPickerModel::cellKey(rows[1], 1));
    QCoreApplication::processEvents();
    pickers::SourceGridView* grid = sheet->grid();
    // With content that fits the viewport nothing would need to scroll, and the checks below would
    // prove nothing.
    ASSERT_GT(grid->widget()->height(), grid->viewport()->height());
    // Maps the selected cell into viewport coordinates and requires its whole rectangle to be
    // inside, so a cell cut off at an edge fails. A selection without a cell counts as out of
    // view.
    const auto inView = [&] {
        SourceCell* cell = cellOf(m.selection());
        if (!cell) return false;
        const QRect at(cell->mapTo(grid->viewport(), QPoint(0, 0)), cell->size());
        return grid->viewport()->rect().contains(at);
    };
    // From the first source of row 0, three Downs pass rows 1 and 2 and end on row 3, the last.
    m.clickSource(m.cellChoices(rows[0], 1).listed.first().id());
    int steps = 0;
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}) {
        QTest::keyClick(grid, key);
        EXPECT_TRUE(inView()) << ++steps;
    }
    EXPECT_EQ(m.selection(), m.cellChoices(rows[3], 1).listed.first().id());
    EXPECT_GT(grid->verticalScrollBar()->value(), 0);
    QTest::keyClick(grid, Qt::Key_Up);
    QTest::keyClick(grid, Qt::Key_Up); // into the twelve, then down through them
    EXPECT_EQ(m.selection(), m.cellChoices(rows[1], 1).listed.first().id());
    // Eleven steps from the first of twelve end on the last, index 11. The view is checked after
    // each one, since the expanded cell can be taller than what is visible.
    for (int i = 0; i < 11; ++i) {
        QTest::keyClick(grid, Qt::Key_Right);
        EXPECT_TRUE(inView()) << i;
    }
    EXPECT_EQ(m.selection(), m.cellChoices(rows[1], 1).listed.last().id());
    // Up leaves the expanded cell altogether: from its last source the selection goes to row 0,
    // not to a source higher in the same cell.
    QTest::keyClick(grid, Qt::Key_Up);
    EXPECT_TRUE(inView());
    EXPECT_EQ(m.selection(), m.cellChoices(rows[0], 1).listed.first().id());
}

// Release names come from the addons: the cells' tooltips, the summary, the details and the hover card
// show them as they are, never read as markup.
class MarkupStreamPickerSheetTest : public StreamPickerSheetTest {
  protected:
    QJsonArray rows() override {
        return {torrentioRow(QStringLiteral("<b>Harbour</b>.Lights.2021.1080p.BluRay.x264-NOVA"), 9'000'000'000),
                torrentioRow(QStringLiteral("Harbour.Lights.2021.720p.WEB-DL.x264-LUMA"), 2'000'000'000)};
    }
};

TEST_F(MarkupStreamPickerSheetTest, ReleaseNamesAreShownAsTheyAre) {
    auto& m = sheet->model();
    SourceCell* cell = nullptr;
    for (SourceCell* c : sheet->cells())
        if (c->choice().candidate.filename.startsWith(u'<')) cell = c;
    ASSERT_TRUE(cell);
    // Selecting the source brings its name into the summary and the details before the sheet is
    // searched.
    m.clickSource(cell->choice().id());
    QCoreApplication::processEvents();
    QTest::mouseMove(cell, QPoint(20, 5));
    QCoreApplication::processEvents();
    clock.inner.advance(Millis(400));
    QCoreApplication::processEvents();
    ASSERT_TRUE(sheet->grid()->hoverLayer()->card());
    expectShownAsItIs(*sheet, QStringLiteral("<b>Harbour</b>"));
    expectShownAsItIs(*sheet->grid()->hoverLayer()->card(), QStringLiteral("<b>Harbour</b>"));
}

TEST_F(StreamPickerSheetTest, ADoubleClickSelectsAndPicks) {
    auto& m = sheet->model();
    SourceCell* target = nullptr;
    // Looks for a source that is not selected yet; otherwise the selection check after the double
    // click would pass without the click doing anything.
    for (SourceCell* c : sheet->cells())
        if (c->choice().id() != m.selection()) target = c;
    ASSERT_TRUE(target);
    const QUuid id = target->choice().id();
    QTest::mouseDClick(target, Qt::LeftButton);
    EXPECT_EQ(m.selection(), id);
    EXPECT_EQ(m.pickingId(), id);
    drive(m.pickTask().wait(), clock);
    ASSERT_EQ(picked.size(), 1);
}

TEST_F(StreamPickerSheetTest, TheCardShowsAfterThePointerRestsOnASource) {
    auto& m = sheet->model();
    SourceCell* cell = cellOf(m.selection());
    ASSERT_TRUE(cell);
    QTest::mouseMove(cell, QPoint(20, 5));
    // The model knows the hovered source and the pointer's place at once, while the card waits.
    // The place is in the grid's coordinates, not the cell's.
    EXPECT_EQ(m.hover().hovered(), cell->choice().id());
    EXPECT_EQ(m.hover().pointer(), QPointF(cell->mapTo(sheet->grid(), QPoint(20, 5))));
    auto* layer = sheet->grid()->hoverLayer();
    // Before the wait the card may be absent or merely hidden; either is accepted.
    EXPECT_FALSE(layer->card() && layer->card()->isVisible());
    // Queued events run first, so that work started by the mouse move can be waiting on the clock
    // when it jumps 400 ms. The second pass lets the card appear.
    QCoreApplication::processEvents();
    clock.inner.advance(Millis(400));
    QCoreApplication::processEvents();
    ASSERT_TRUE(layer->card());
    EXPECT_TRUE(layer->card()->isVisible());
}

} // namespace
} // namespace qm::test
