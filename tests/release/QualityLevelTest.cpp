/*
 * Checks the four quality levels, fast to best, against tables of literal values. One table fixes
 * what a level carries; others fix the two ways a level is derived, from a link speed and from the
 * JSON of an earlier setting. The two differ on bad input: unreadable JSON gives no level, so the
 * caller must choose, while an unusable speed still gives fast.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "release/QualityLevel.h"
#include "support/Printers.h"

namespace qm {
namespace {

// Empty parts are dropped, so a doubled space adds no empty label: "4K 1080p" gives two entries.
QStringList list(const char* labels) {
    return QString::fromUtf8(labels).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(QualityLevelTest, LevelsCarryTheirOrderCapAndPreference) {
    struct Case {
        QualityLevel level;
        int raw;
        const char* order;
        std::optional<double> cap;
        bool prefers4K;
    } const cases[] = {
        {QualityLevel::fast, 0, "1080p 720p", 8.0, false},
        // 4K in second place is not a 4K preference.
        {QualityLevel::balanced, 1, "1080p 4K 720p", 15.0, false},
        {QualityLevel::high, 2, "4K 1080p 720p", 25.0, true},
        {QualityLevel::best, 3, "4K 1080p 720p", std::nullopt, true},
    };
    // Has to stop the test on a mismatch, since the loop indexes allCases with the table's own
    // indices. A new level needs a row here, in the order of allCases.
    ASSERT_EQ(QualityLevel::allCases.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(QualityLevel(QualityLevel::allCases[i]), c.level);
        EXPECT_EQ(c.level.rawValue(), c.raw);
        EXPECT_EQ(QualityLevel::fromRawValue(c.raw), c.level);
        EXPECT_EQ(c.level.resolutionOrder(), list(c.order));
        EXPECT_EQ(c.level.maxMbps(), c.cap);
        EXPECT_EQ(c.level.prefers4K(), c.prefers4K);
        // Both flags are true at all four levels, so the preferences differ only in cap and order.
        EXPECT_EQ(c.level.preference(), (StreamPreference{c.cap, list(c.order), true, true}));
    }
    // 4 and -1 lie just outside the raw values 0 to 3; they give no level rather than the nearest
    // one.
    EXPECT_EQ(QualityLevel::fromRawValue(4), std::nullopt);
    EXPECT_EQ(QualityLevel::fromRawValue(-1), std::nullopt);
}

TEST(QualityLevelTest, PreferencesDifferInAnyField) {
    const StreamPreference base = QualityLevel(QualityLevel::high).preference();
    StreamPreference other = base;
    other.allowHDR = false;
    EXPECT_NE(base, other);
    // Starting again from base leaves one difference per check; otherwise the HDR change would
    // hide a comparison that ignores preferH264.
    other = base;
    other.preferH264 = false;
    EXPECT_NE(base, other);
    other = base;
    other.maxMbps.reset();
    EXPECT_NE(base, other); // a cap and no cap
    EXPECT_EQ(base, QualityLevel(QualityLevel::high).preference());
    EXPECT_NE(base, QualityLevel(QualityLevel::best).preference()); // only the cap differs
}

// Four fifths of the speed must reach a level's cap: 31.25 x 0.8 = 25 gives high, 31.2 x 0.8 =
// 24.96 only balanced. Under 15 the answer is fast, as it is for zero, negative speeds and NaN.
TEST(QualityLevelTest, RecommendsALevelForALinkSpeed) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double mbps;
        QualityLevel expected;
    } const cases[] = {
        {18.75, QualityLevel::balanced}, // 18.75 x 0.8 = 15: the bound is inclusive
        {18.7, QualityLevel::fast},
        {31.25, QualityLevel::high},
        {31.2, QualityLevel::balanced},
        {1000, QualityLevel::high},
        {std::numeric_limits<double>::max(), QualityLevel::high}, // only an unlimited link earns best
        {inf, QualityLevel::best},
        {-inf, QualityLevel::fast},
        {0, QualityLevel::fast},
        {-50, QualityLevel::fast},
        {std::nan(""), QualityLevel::fast},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QualityLevel::recommended(c.mbps), c.expected) << c.mbps;
}

// The order and the size limit decide together. With 4K, a limit gives high, be it 2 or 80, and no
// limit gives best. Without 4K, a limit up to 5 gives fast, and a larger or missing one balanced.
// Null counts as missing, but a limit of the wrong type rejects the whole setting.
TEST(QualityLevelTest, MigratesTheLegacySetting) {
    struct Case {
        const char* json;
        std::optional<QualityLevel> expected;
    } const cases[] = {
        {R"({"maxSizeGB": 5, "resolutionOrder": ["1080p", "720p"]})", QualityLevel::fast},
        {R"({"maxSizeGB": 5.0, "resolutionOrder": ["1080p"]})", QualityLevel::fast},
        {R"({"maxSizeGB": 0.5, "resolutionOrder": ["720p"]})", QualityLevel::fast},
        {R"({"maxSizeGB": 5.01, "resolutionOrder": ["1080p", "720p"]})", QualityLevel::balanced},
        {R"({"maxSizeGB": null, "resolutionOrder": ["1080p"]})", QualityLevel::balanced},
        {R"({"resolutionOrder": ["4K", "1080p"]})", QualityLevel::best},
        {R"({"maxSizeGB": 2, "resolutionOrder": ["4K"]})", QualityLevel::high},
        {R"({"maxSizeGB": 80, "resolutionOrder": ["4K"], "preferH264": false})", QualityLevel::high},
        {R"({"resolutionOrder": []})", QualityLevel::balanced},
        {R"({"maxSizeGB": 3, "resolutionOrder": []})", QualityLevel::fast},
        // Letter case counts: "4k" is not "4K".
        {R"({"resolutionOrder": ["4k", "1080p"]})", QualityLevel::balanced},
        {R"({"maxSizeGB": 2, "resolutionOrder": ["4k"]})", QualityLevel::fast},
        {R"({"maxSizeGB": 10})", std::nullopt},
        {R"({"maxSizeGB": "10", "resolutionOrder": ["1080p"]})", std::nullopt},
        {R"({"resolutionOrder": ["1080p", 720]})", std::nullopt},
        {R"({"resolutionOrder": "1080p"})", std::nullopt},
        {R"(["1080p"])", std::nullopt},
        {"", std::nullopt},
        {"{not json", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QualityLevel::fromLegacyJSON(QByteArray(c.json)), c.expected) << c.json;
}

} // namespace
} // namespace qm
