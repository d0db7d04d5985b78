/*
 * Runs the stored quality setting through program starts, level changes and ranking, on real
 * settings files in a temporary directory. Each start() builds a new config over the same defaults
 * store, so a test can write a value, start, and see what the program would read. The level is the
 * single source: the stream preference and the companion versions flag are both expected to follow
 * it.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QJsonObject>
#include <QTemporaryDir>

#include <climits>

#include "release/QualitySettings.h"
#include "support/Printers.h"

namespace qm {
namespace {

using Keys = AppConfig::Keys;

class QualitySettingsTest : public ::testing::Test {
  protected:
    QualitySettingsTest() { installQualityLevels(); }
    // The reader is static state of AppConfig, so it is cleared here to keep it from outliving the
    // test.
    ~QualitySettingsTest() override { AppConfig::setLegacyQualityReader(nullptr); }

    // The settings as the next start of the program reads them.
    std::unique_ptr<AppConfig> start() {
        secrets = std::make_unique<SecretStore>(nullptr, tmp.filePath(QStringLiteral("secrets.json")));
        return std::make_unique<AppConfig>(defaults, *secrets);
    }

    // Declared before the stores because their paths come from it; members are destroyed in
    // reverse order, so the directory also goes last.
    QTemporaryDir tmp;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(tmp.filePath(QStringLiteral("settings.json")));
    std::unique_ptr<SecretStore> secrets;
};

TEST_F(QualitySettingsTest, MigratesTheEarlierSettingAtStart) {
    struct Case {
        const char* legacy; // stored under "streamPreference"; null: nothing stored
        QualityLevel expected;
    } const cases[] = {
        {R"({"maxSizeGB":5,"resolutionOrder":["1080p","720p"]})", QualityLevel::fast},
        {R"({"maxSizeGB":2,"resolutionOrder":["4K"]})", QualityLevel::high},
        {R"({"maxSizeGB":null,"resolutionOrder":["4K","1080p"]})", QualityLevel::best},
        {R"({"maxSizeGB":10})", QualityLevel::balanced},
        {nullptr, QualityLevel::balanced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy ? c.legacy : "nothing");
        // Wipes the level the previous case stored, which would otherwise be there at the next
        // start beside the legacy value.
        defaults->clear();
        if (c.legacy) defaults->setBytes(Keys::legacyStreamPreference, QByteArray(c.legacy));
        const auto config = start();
        EXPECT_EQ(qualityLevel(*config), c.expected);
        EXPECT_EQ(defaults->intValue(Keys::quality), c.expected.rawValue());
        // The legacy key goes even when its value can't be read, as with the row that has no
        // resolutionOrder; that row ends at balanced, stored as 1.
        EXPECT_FALSE(defaults->contains(Keys::legacyStreamPreference));
        EXPECT_EQ(streamPreference(*config), c.expected.preference());
        EXPECT_EQ(config->companionVersions(), c.expected.prefers4K());
    }
}

TEST_F(QualitySettingsTest, PreferenceFollowsEveryChangeOfTheLevel) {
    const auto config = start();
    // Attached after the start, so only changes made by the loop are counted.
    QSignalSpy changes(config.get(), &AppConfig::qualityChanged);
    for (QualityLevel level : QualityLevel::allCases) {
        config->setQuality(level.rawValue());
        EXPECT_EQ(streamPreference(*config), level.preference());
        EXPECT_EQ(config->companionVersions(), level.prefers4K());
    }
    EXPECT_EQ(changes.size(), 4); // from balanced: fast, balanced, high, best
    // A second start reads the level back from the store, which shows that setQuality saved it.
    EXPECT_EQ(qualityLevel(*start()), QualityLevel::best);
}

// The ranking in force: the level's preference and the groups picked before; a count past the range of
// the ranker's counts is read as the largest, never wrapped into a negative one.
TEST_F(QualitySettingsTest, TheCurrentRankerCarriesThePickedGroups) {
    const auto config = start();
    config->setQuality(QualityLevel::high);
    PickHistory picks(defaults);
    // Stored after picks was built, so the ranker's counts can't come from anything picks read at
    // construction. 1e15 is far above INT_MAX, 2147483647.
    defaults->setJson(PickHistory::kGroupsKey,
                      QJsonObject{{QStringLiteral("GRP"), 2}, {QStringLiteral("HUGE"), 1e15}});
    const StreamRanker ranker = currentRanker(*config, picks);
    EXPECT_EQ(ranker.preference, QualityLevel(QualityLevel::high).preference());
    EXPECT_EQ(ranker.chosenGroups,
              (QHash<QString, int>{{QStringLiteral("GRP"), 2}, {QStringLiteral("HUGE"), INT_MAX}}));
}

} // namespace
} // namespace qm
