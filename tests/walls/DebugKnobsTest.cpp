/*
 * Checks knobs that read their start values from a shared settings store under a "debug." prefix,
 * fall back to defaults, and write back only when set.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>

#include "walls/DebugKnobs.h"

namespace qm {
namespace {

class DebugKnobsTest : public testing::Test {
  protected:
    // Declared before the store, whose initialiser needs its path; it is also destroyed after the
    // fixture's store pointer.
    QTemporaryDir dir;
    std::shared_ptr<DefaultsStore> store =
        std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("s.json")));
};

TEST_F(DebugKnobsTest, AnEmptyStoreGivesTheDefaults) {
    DebugKnobs knobs(store);
    EXPECT_TRUE(knobs.trainOn());
    EXPECT_EQ(knobs.sweep(), 3.0);
    EXPECT_EQ(knobs.cars(), 3.0);
    EXPECT_EQ(knobs.trainPeak(), 0.6);
    EXPECT_TRUE(store->keys().isEmpty()); // defaults are not written back
}

TEST_F(DebugKnobsTest, StoredValuesOfTheRightKindAreRead) {
    store->setInt(QStringLiteral("debug.train.cars"), 5);
    store->setString(QStringLiteral("debug.train.sweep"), QStringLiteral("fast"));
    store->setBool(QStringLiteral("debug.train.on"), false);
    // Numeric text is not parsed: a string "0.9" still leaves the peak at its default 0.6.
    store->setString(QStringLiteral("debug.train.peak"), QStringLiteral("0.9"));
    DebugKnobs knobs(store);
    EXPECT_EQ(knobs.cars(), 5.0);
    EXPECT_EQ(knobs.sweep(), 3.0);
    EXPECT_FALSE(knobs.trainOn());
    EXPECT_EQ(knobs.trainPeak(), 0.6);
    // The name goes in without "debug."; the stored 5 wins over the fallback 1.
    EXPECT_EQ(knobs.storedValue(QStringLiteral("train.cars"), 1), 5.0);
}

TEST_F(DebugKnobsTest, SettingAValueWritesItAndNotifiesOnlyAChange) {
    DebugKnobs knobs(store);
    QSignalSpy sweeps(&knobs, &DebugKnobs::sweepChanged);
    knobs.setSweep(3.0);
    // Setting 3.0 over the default 3.0 emits nothing, yet the value is now stored.
    EXPECT_EQ(sweeps.count(), 0);
    EXPECT_EQ(store->doubleValue(QStringLiteral("debug.train.sweep")), 3.0);
    knobs.setSweep(1.5);
    EXPECT_EQ(sweeps.count(), 1);
    knobs.setTrainOn(false);
    // New instances see these values only through the store.
    EXPECT_EQ(DebugKnobs(store).trainOn(), false);
    EXPECT_EQ(DebugKnobs(store).sweep(), 1.5);
}

} // namespace
} // namespace qm
