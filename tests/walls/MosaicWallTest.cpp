#include <gtest/gtest.h>

#include <cmath>

#include "walls/MosaicWall.h"

namespace qm {
namespace {

// Films keyed 1, 2, 3, ... in wall order, in chapters of the given sizes.
MosaicWall wallOf(std::vector<qint64> counts, float width, float target = 150, float aspect = 1.5f) {
    MosaicWall wall;
    wall.targetWidth = target;
    wall.aspect = aspect;
    qint64 first = 0;
    for (qint64 count : counts) {
        wall.chapters.push_back({count, first});
        for (qint64 i = 0; i < count; ++i)
            wall.films.push_back({quint64(first + i + 1), false});
        first += count;
    }
    wall.layout(width);
    return wall;
}

TEST(MosaicWallTest, KeysAreFnv1aOfTheUtf8Id) {
    EXPECT_EQ(mosaicKey(QString()), 0xcbf29ce484222325ULL);
    EXPECT_EQ(mosaicKey(QStringLiteral("a")), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(mosaicKey(QString::fromUtf8("é")), mosaicKey(QByteArray("\xc3\xa9")));
}

TEST(MosaicWallTest, LayoutFillsTheWidthWithOnePointGaps) {
    struct Case {
        float width, target, aspect;
        qint64 columns;
        float cellW, cellH;
    } cases[] = {
        {150, 150, 1.5f, 1, 150, 225},            // exactly the target: one full-width column
        {0, 150, 1.5f, 1, 1, 1.5f},               // no width: one column of 1 point, height not rounded
        {1280, 150, 1.5f, 9, 1272.0f / 9, 212},   // 8 gaps; height rounded
        {1280, 267.5445f, 1.15f, 5, 255.2f, 293}, // the collections wall
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const MosaicWall wall = wallOf({3}, c.width, c.target, c.aspect);
        EXPECT_EQ(wall.columns, c.columns);
        EXPECT_FLOAT_EQ(wall.cellW, c.cellW);
        EXPECT_FLOAT_EQ(wall.cellH, c.cellH);
        EXPECT_FLOAT_EQ(float(wall.columns) * wall.cellW + float(wall.columns - 1), std::max(c.width, 1.0f));
    }
}

// 4 columns of 150 × 225 over three chapters of 10, 0 and 7 films.
MosaicWall threeChapters() {
    return wallOf({10, 0, 7}, 603);
}

TEST(MosaicWallTest, ChaptersStackWithAGapAndAnEmptyChapterTakesOnePoint) {
    const MosaicWall wall = threeChapters();
    ASSERT_EQ(wall.columns, 4);
    ASSERT_FLOAT_EQ(wall.cellH, 225);
    EXPECT_EQ(wall.blockTop, (std::vector<float>{0, 678, 679}));
    EXPECT_FLOAT_EQ(wall.contentHeight, 1131);

    MosaicWall inset = threeChapters();
    inset.topInset = 40;
    inset.layout(603);
    EXPECT_EQ(inset.blockTop, (std::vector<float>{40, 718, 719}));
    EXPECT_FLOAT_EQ(inset.contentHeight, 1171);
}

TEST(MosaicWallTest, HitTestFindsCellsAndNothingInGapsOrPastTheFilms) {
    const MosaicWall wall = threeChapters();
    struct Case {
        float x, y;
        std::optional<MosaicCursor> hit;
    } cases[] = {
        {0, 0, MosaicCursor{0, 0}},
        {150, 225, MosaicCursor{0, 0}}, // the cell's own far edges
        {150.5f, 10, std::nullopt},     // column gap
        {151, 10, MosaicCursor{0, 1}},
        {10, 225.5f, std::nullopt}, // row gap
        {-1, 10, std::nullopt},
        {603.5f, 10, std::nullopt},                 // right of the width
        {2 * 151 + 10, 2 * 226 + 10, std::nullopt}, // past film 10 on chapter 0's last row
        {10, 678.5f, std::nullopt},                 // the empty chapter
        {10, 690, MosaicCursor{2, 0}},
        {160, 679 + 226 + 5, MosaicCursor{2, 5}},
        {10, 1200, std::nullopt}, // below the wall
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(wall.cursor(c.x, c.y), c.hit);
    }
}

TEST(MosaicWallTest, AnchorIsTheFirstFilmOfTheFirstRowAtOrBelowY) {
    const MosaicWall wall = threeChapters();
    EXPECT_EQ(wall.anchorKey(226), std::make_pair(quint64(5), 0.0f));    // a row's exact top
    EXPECT_EQ(wall.anchorKey(100), std::make_pair(quint64(5), 126.0f));  // inside row 0: the next row
    EXPECT_EQ(wall.anchorKey(462), std::make_pair(quint64(11), 217.0f)); // chapter 0's last row: next chapter
    EXPECT_EQ(wall.anchorKey(1130.5f), std::nullopt);                    // below the last row's top

    EXPECT_EQ(wall.rowTop(5), 226.0f);
    EXPECT_EQ(wall.rowTop(13), 679.0f);
    EXPECT_EQ(wall.rowTop(99), std::nullopt);
    MosaicWall twice = threeChapters();
    twice.films[12].key = 2; // the key of film 2 (row 0) again in chapter 2
    EXPECT_EQ(twice.rowTop(2), 0.0f);
}

TEST(MosaicWallTest, PlaceCellsAddsOneRowAboveAndBelowTheBand) {
    const MosaicWall wall = wallOf({40}, 603); // 10 rows of 4
    std::vector<MosaicPlaced> cells(3);
    wall.placeCells(452, 451, cells); // rows 2 and 3 in view
    ASSERT_EQ(cells.size(), 16u);     // rows 1 to 4
    EXPECT_EQ(cells.front().cursor, (MosaicCursor{0, 4}));
    EXPECT_EQ(cells.front().rect, (MosaicRect{0, 226, 150, 225}));
    EXPECT_EQ(cells.back().cursor, (MosaicCursor{0, 19}));
    EXPECT_EQ(cells.back().rect, (MosaicRect{453, 904, 150, 225}));
    EXPECT_EQ(cells.back().key, 20u);

    wall.placeCells(0, 226, cells); // top row: no row above exists
    EXPECT_EQ(cells.front().cursor, (MosaicCursor{0, 0}));
    EXPECT_EQ(cells.size(), 12u);

    std::vector<quint64> keys{99};
    wall.keys(452, 677, keys); // row 2 only, appended
    EXPECT_EQ(keys, (std::vector<quint64>{99, 9, 10, 11, 12}));
}

TEST(MosaicWallTest, FanGeometry) {
    const MosaicFanGeometry three = MosaicWall::fanGeometry(3, 200, 200);
    EXPECT_EQ(three.cardW, 104);
    EXPECT_EQ(three.cardH, 156);
    EXPECT_NEAR(three.spread, 30.16, 0.01);
    EXPECT_NEAR(three.rise, 18.08, 0.01);

    const MosaicFanGeometry one = MosaicWall::fanGeometry(1, 200, 200);
    EXPECT_EQ(one.cardH, 190);
    EXPECT_EQ(one.spread, 0);
    EXPECT_EQ(one.rise, 0);
}

} // namespace
} // namespace qm
