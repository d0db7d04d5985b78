// The loading train's cars and the still shelf's rows: geometry only.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browse/StillShelf.h"
#include "browse/WallLoadingTrain.h"
#include "browse/StillsModel.h"

namespace qm::test {
namespace {

// 5 columns of 150 × 225 and 4 rows: 754 points wide (4 gaps of 1), 4 × 226 high.
const QSizeF kGrid(754, 904);

std::vector<qint64> cells(const std::vector<TrainCar>& cars) {
    const TrainGrid g = trainGrid(kGrid.width());
    std::vector<qint64> out;
    for (const TrainCar& c : cars)
        out.push_back(qint64(std::lround(c.rect.y() / g.rowStride())) * g.columns +
                      qint64(std::lround(c.rect.x() / g.columnStride())));
    return out;
}

TEST(WallLoadingTrain, CarsRunThroughTheEmptyCellsAtAScreenPerSweep) {
    const TrainGrid g = trainGrid(kGrid.width());
    ASSERT_EQ(g.columns, 5);
    ASSERT_EQ(g.cellH, 225);
    struct Case {
        qint64 results;
        double elapsed;
        TrainKnobs knobs;
        std::vector<qint64> cells;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {0, 0, {}, {0, 19, 18}},          // the head on the first cell, the others wrapped behind it
        {0, 0.31, {}, {2, 1, 0}},         // 20 cells in 3 s: 6.7 a second
        {0, 3.01, {}, {0, 19, 18}},       // back at the first cell after one sweep
        {18, 0, {}, {18, 19}},            // two empty cells: two cars
        {18, 0.16, {}, {19, 18}},         // alternating at the same pace
        {20, 1, {}, {}},                  // a full grid: nothing
        {25, 1, {}, {}},
        {0, 0.155, {0, 3, 0.6}, {15, 14, 13}},  // sweep 0 runs as 0.2 s: 100 cells a second
        {0, 0.155, {-1, 3, 0.6}, {15, 14, 13}},
        {0, 0, {3, 0, 0.6}, {0}},         // at least one car
        {16, 0, {3, 10, 0.6}, {16, 19, 18, 17}}, // never more cars than empty cells
        {0, 1, {inf, 3, 0.6}, {}},        // a knob that is not finite draws nothing
        {0, 1, {3, inf, 0.6}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "results " << c.results << " at " << c.elapsed);
        EXPECT_EQ(cells(trainCars(kGrid, c.results, c.elapsed, c.knobs)), c.cells);
    }
    const auto cars = trainCars(kGrid, 0, 0, {});
    EXPECT_DOUBLE_EQ(cars[0].opacity, 0.6);
    EXPECT_DOUBLE_EQ(cars[1].opacity, 0.42);
    EXPECT_NEAR(cars[2].opacity, 0.24, 1e-9);
}

TEST(WallLoadingTrain, APartlyVisibleRowCounts) {
    // 300 points high with 225-point cells: two rows, so cell 9 of 5 columns is on screen.
    const auto cars = trainCars(QSizeF(754, 300), 9, 0, {3, 1, 0.6});
    ASSERT_EQ(cars.size(), 1u);
    EXPECT_EQ(cars[0].rect.topLeft(), QPointF(4 * 151, 226));
    EXPECT_TRUE(trainCars(QSizeF(754, 300), 10, 0, {}).empty());
}

std::vector<qsizetype> sizes(const std::vector<stillShelf::Row>& rows) {
    std::vector<qsizetype> out;
    for (const auto& r : rows)
        out.push_back(r.second - r.first);
    return out;
}

TEST(StillShelf, RowsComeClosestToTheTarget) {
    struct Case {
        std::vector<double> aspects;
        double width, target;
        std::vector<qsizetype> rows;
        double gap = 8;
    };
    const double w = 16.0 / 9;
    const std::vector<Case> cases{
        {{}, 1000, 150, {}},
        {std::vector<double>(9, w), 1000, 150, {4, 4, 1}},
        {std::vector<double>(5, w), 0, 150, {5}},   // no width: one last row at the target
        {{10, w, w}, 1000, 150, {1, 2}},             // a very wide first item stands alone
        {{2, 2, 2}, 608, 150, {2, 1}},               // 1 item at 304, 2 at 150: exactly the target
        {{1, 1, 1}, 400, 300, {2, 1}, 0},            // 100 over or 100 under: a tie joins the item
        {{1, 1, 1}, 400, 301, {1, 1, 1}, 0},         // 99 over beats 101 under
    };
    for (const Case& c : cases) {
        const auto rows = stillShelf::rows(c.aspects, c.width, c.target, c.gap);
        EXPECT_EQ(sizes(rows), c.rows);
        qsizetype next = 0;
        for (const auto& r : rows) {
            EXPECT_EQ(r.first, next);
            next = r.second;
        }
        EXPECT_EQ(next, qsizetype(c.aspects.size()));
    }
}

TEST(StillShelf, FullRowsSpanTheWidthAndTheLastIsHeldToTheTarget) {
    const std::vector<double> aspects(9, 16.0 / 9);
    double height = 0;
    const auto cells = stillShelf::layout(aspects, 1000, 150, 8, &height);
    ASSERT_EQ(cells.size(), 9u);
    EXPECT_NEAR(cells[3].rect.right() - cells[0].rect.left(), 1000, 1e-6);
    EXPECT_NEAR(cells[0].rect.height(), 976 / (4 * 16.0 / 9), 1e-6);
    EXPECT_DOUBLE_EQ(cells[8].rect.height(), 150);                          // 562.5 capped
    EXPECT_NEAR(cells[8].rect.center().x(), 500, 1e-6);                     // centred
    EXPECT_NEAR(height, 2 * cells[0].rect.height() + 150 + 16, 1e-6);
    EXPECT_TRUE(std::isinf(stillShelf::heightFor(3, 5, 0, 8)));
}

TEST(StillsModel, TheGalleryAreaAndItsRowHeight) {
    EXPECT_NEAR(StillsModel::targetRowHeight(484), 156, 1e-9);
    EXPECT_NEAR(StillsModel::targetRowHeight(500), (500 - 16) / 3.0, 1e-9); // 161.3
    EXPECT_EQ(StillsModel::targetRowHeight(300), 130);
    EXPECT_EQ(StillsModel::targetRowHeight(800), 165);
    EXPECT_FALSE(StillsModel::contentSize({1000, 127}));
    EXPECT_TRUE(StillsModel::contentSize({1000, 128}));
    EXPECT_FALSE(StillsModel::contentSize({89, 800}));
    EXPECT_EQ(*StillsModel::contentSize({1088, 626}), QSizeF(1000, 500));
}

} // namespace
} // namespace qm::test
