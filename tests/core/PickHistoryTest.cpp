/*
 * Checks the counts kept of a user's picks: release groups, and cells made of a row and a band.
 * The history keeps both tables in the shared settings store, so the tests write damaged tables
 * straight into the store and then read them through the history. Bad data must read as nothing
 * and must not stop later records.
 */
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QTemporaryDir>

#include "core/PickHistory.h"
#include "support/Printers.h"

namespace {

class PickHistoryTest : public ::testing::Test {
  protected:
    // The order of these members matters: the store needs the folder's path and the history needs
    // the store.
    QTemporaryDir dir;
    std::shared_ptr<qm::DefaultsStore> defaults =
        std::make_shared<qm::DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    qm::PickHistory history{defaults};
};

TEST_F(PickHistoryTest, GroupsCountUnderOneUpperCaseEntry) {
    history.recordRelease(QStringLiteral("Heat.1995.1080p.BluRay.x264-Grp.mkv"));
    history.recordRelease(QStringLiteral("Heat.1995.2160p.WEB-DL.x265-GRP.mkv"));
    history.recordRelease(QStringLiteral("Heat 1995")); // no group: nothing recorded
    // "Grp" and "GRP" fall under one key, giving 2.
    EXPECT_EQ(history.groupCounts(), (QHash<QString, qint64>{{QStringLiteral("GRP"), 2}}));
    // Persisted in the settings store, readable by a fresh history.
    EXPECT_EQ(qm::PickHistory(std::make_shared<qm::DefaultsStore>(defaults->filePath())).groupCounts(),
              history.groupCounts());
}

TEST_F(PickHistoryTest, ADamagedTableReadsEmptyAndIsReplacedByTheNextRecord) {
    defaults->setJson(qm::PickHistory::kGroupsKey,
                      QJsonObject{{QStringLiteral("GRP"), QStringLiteral("many")}});
    EXPECT_TRUE(history.groupCounts().isEmpty());
    history.recordRelease(QStringLiteral("Heat.1995.1080p.WEB.x264-OTHER.mkv"));
    EXPECT_EQ(history.groupCounts(), (QHash<QString, qint64>{{QStringLiteral("OTHER"), 1}}));

    defaults->setString(qm::PickHistory::kCellsKey, QStringLiteral("not a table"));
    EXPECT_FALSE(history.favouriteCell());
}

TEST_F(PickHistoryTest, FavouriteCellNeedsTwoPicksAndAWellFormedKey) {
    history.recordCell(QStringLiteral("1080p"), 1);
    EXPECT_FALSE(history.favouriteCell());
    history.recordCell(QStringLiteral("1080p"), 1);
    EXPECT_EQ(history.favouriteCell(), (qm::PickHistory::Cell{QStringLiteral("1080p"), 1}));

    // Equal counts: the smallest key wins.
    history.recordCell(QStringLiteral("4K"), 0);
    history.recordCell(QStringLiteral("4K"), 0);
    // Both cells now have two picks, and "1080p" sorts before "4K" as text.
    EXPECT_EQ(history.favouriteCell(), (qm::PickHistory::Cell{QStringLiteral("1080p"), 1}));

    // A row holding "|" splits into three pieces and never becomes the favourite.
    for (int i = 0; i < 3; ++i)
        history.recordCell(QStringLiteral("a|b"), 2);
    // "a|b" leads with three picks against two, yet the choice does not fall back to the
    // runner-up: a malformed leader means no favourite.
    EXPECT_FALSE(history.favouriteCell());
}

TEST_F(PickHistoryTest, BandMustBeADecimalInteger) {
    defaults->setJson(qm::PickHistory::kCellsKey, QJsonObject{{QStringLiteral("720p|x"), 5}});
    EXPECT_FALSE(history.favouriteCell());
    // Replaces the whole table, so the bad key from before is gone. A minus sign is allowed in the
    // band.
    defaults->setJson(qm::PickHistory::kCellsKey, QJsonObject{{QStringLiteral("720p|-2"), 5}});
    EXPECT_EQ(history.favouriteCell(), (qm::PickHistory::Cell{QStringLiteral("720p"), -2}));
}

} // namespace
