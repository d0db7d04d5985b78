/*
 * Checks how an IMDb id and an episode key are read from a library path, and how keys are built
 * and parsed. A key is the id, season and episode joined by colons, such as tt1:1:2. A table fixes
 * the rules one by one, then random names compare the hand-written readers with the regular
 * expressions they must agree with. The last tests guard against different episodes sharing a key
 * and against malformed keys or numbers cut to 32 bits.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/ImdbIds.h"
#include "support/Printers.h"

namespace {

using qm::EpisodeKeyParts;

struct NameCase {
    const char* name;
    const char* id;  // nullptr: no id
    const char* key; // nullptr: no episode key
};

class NameReading : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameReading, IdAndEpisodeKey) {
    const auto& c = GetParam();
    const QString name = QString::fromUtf8(c.name);
    const auto id = qm::imdbId(name);
    const auto key = qm::episodeKey(name);
    if (c.id)
        EXPECT_EQ(id, std::optional(QString::fromUtf8(c.id)));
    else
        EXPECT_FALSE(id.has_value()) << id->toStdString();
    if (c.key)
        EXPECT_EQ(key, std::optional(QString::fromUtf8(c.key)));
    else
        EXPECT_FALSE(key.has_value()) << key->toStdString();
}

// The rows show the limits. Season and episode take two to four digits, so S1E2 and E10000 give no
// key, and leading zeros are dropped: S001E002 becomes 1:2. The extension must follow the tag
// directly. The id needs lower-case "imdb-", "tt" and a closing brace, and without an id there is
// no key even if the tag is good. With two ids in a path the first wins, as in the last row.
INSTANTIATE_TEST_SUITE_P(
    Names, NameReading,
    ::testing::Values(NameCase{"Breaking Bad {imdb-tt0903747}/Season 01/Breaking Bad S01E02.mkv", "tt0903747",
                               "tt0903747:1:2"},
                      NameCase{"Breaking Bad {imdb-tt0903747}/Season 01/Breaking Bad s01e02.mkv", "tt0903747",
                               "tt0903747:1:2"},
                      // Episode numbers of three and four digits are written as such ("%02d").
                      NameCase{"One Piece {imdb-tt0388629}/Season 01/One Piece S01E100.mkv", "tt0388629",
                               "tt0388629:1:100"},
                      NameCase{"One Piece {imdb-tt0388629}/Season 01/One Piece S01E1000.mkv", "tt0388629",
                               "tt0388629:1:1000"},
                      NameCase{"Show {imdb-tt1}/Season 2010/Show S2010E05.mkv", "tt1", "tt1:2010:5"},
                      NameCase{"Show {imdb-tt1}/Season 01/Show S001E002.mkv", "tt1", "tt1:1:2"},
                      NameCase{"Show {imdb-tt1}/Season 01/Show S01E10000.mkv", "tt1", nullptr},
                      NameCase{"Show {imdb-tt1}/Season 01/Show S1E2.mkv", "tt1", nullptr},
                      NameCase{"Show {imdb-tt1}/Season 01/Show S01E02 extra.mkv", "tt1", nullptr},
                      NameCase{"Show {imdb-tt1}/Season 01/Show S01E02", "tt1", nullptr},
                      // The episode tag counts only in the file name, not in a folder.
                      NameCase{"Show {imdb-tt1}/S01E02.d/episode.mkv", "tt1", nullptr},
                      NameCase{"Heat (1995) {imdb-tt0113277}/Heat (1995) {imdb-tt0113277}.mkv", "tt0113277",
                               nullptr},
                      NameCase{"Heat {IMDB-tt123}/Heat S01E01.mkv", nullptr, nullptr},
                      NameCase{"Heat {imdb-123}/Heat S01E01.mkv", nullptr, nullptr},
                      NameCase{"Heat {imdb-tt12/Heat S01E01.mkv", nullptr, nullptr},
                      NameCase{"A {imdb-tt111}/B {imdb-tt222} S03E04.mkv", "tt111", "tt111:3:4"}));

// The names are read by hand for speed; on names built from the pieces that matter to either pattern,
// the readings equal what the patterns themselves find.
TEST(NameReading, AgreesWithThePatterns) {
    // Whole tags sit beside broken parts of them, so joining pieces at random gives valid names as
    // well as near misses: an unclosed brace, too many digits, a slash or line break in the
    // middle.
    const char* pieces[] = {"{imdb-", "tt", "7", "42", "}",  "{imdb-tt42}", "S",
                            "s",      "E",  "e", "0",  "12", "345",         ".",
                            ".mkv",   "/",  " ", "\n", "x",  "S01E02",      "s123e4567"};
    // The seed is fixed and the standard defines this generator's output, so a failing name comes
    // up again on every run.
    std::mt19937 random(20260501);
    int keys = 0;
    for (int n = 0; n < 20000; ++n) {
        QString name;
        // Joins 1 to 16 pieces.
        for (int i = 1 + int(random() % 16); i > 0; --i)
            name += QString::fromUtf8(pieces[random() % std::size(pieces)]);
        std::optional<QString> id, key;
        // The whole match is compared with the id, so the pattern must match the id alone and not
        // the braces around it.
        if (const auto tag = qm::imdbTagRegex().match(name); tag.hasMatch()) id = tag.captured(0);
        // Only the part after the last slash is searched. Without a slash lastIndexOf gives -1,
        // and adding 1 makes it start at 0, the whole name.
        const auto episode = qm::seasonEpisodeRegex().match(name.mid(name.lastIndexOf(u'/') + 1));
        if (id && episode.hasMatch())
            key = qm::episodeKey(*id, episode.captured(1).toLongLong(), episode.captured(2).toLongLong());
        ASSERT_EQ(qm::imdbId(name), id) << name.toStdString();
        ASSERT_EQ(qm::episodeKey(name), key) << name.toStdString();
        keys += key ? 1 : 0;
    }
    EXPECT_GT(keys, 100); // the names reach the episode reading often enough to mean something
}

// Episodes 100 and 1000 of one series must not share a key, or later upserts replace each other.
TEST(EpisodeKey, LongEpisodeNumbersStayDistinct) {
    const QString folder = QStringLiteral("Show {imdb-tt5}/Season 01/Show ");
    // If reading stopped after two digits, both names would give tt5:1:10.
    EXPECT_NE(qm::episodeKey(folder + QStringLiteral("S01E100.mkv")),
              qm::episodeKey(folder + QStringLiteral("S01E10.mkv")));
    EXPECT_NE(qm::episodeKey(folder + QStringLiteral("S01E1000.mkv")),
              qm::episodeKey(folder + QStringLiteral("S01E100.mkv")));
}

TEST(EpisodeKey, ParsesOnlyWellFormedKeys) {
    // Leading zeros and a sign are accepted, spaces and empty parts are not. 4294967297 is 2^32 +
    // 1 and would turn into 1 if cut to 32 bits; 9223372036854775808 is 2^63, one more than qint64
    // holds, and is refused instead of wrapping round.
    const std::pair<const char*, std::optional<EpisodeKeyParts>> cases[] = {
        {"tt1:1:2", EpisodeKeyParts{QStringLiteral("tt1"), 1, 2}},
        {"tt1:01:002", EpisodeKeyParts{QStringLiteral("tt1"), 1, 2}},
        {"tt1:+1:2", EpisodeKeyParts{QStringLiteral("tt1"), 1, 2}},
        {"tt1:-1:2", EpisodeKeyParts{QStringLiteral("tt1"), -1, 2}},
        {"tt1:1", std::nullopt},
        {"tt1:1:2:3", std::nullopt},
        {"tt1::2", std::nullopt},
        {":tt1:2", std::nullopt},
        {"nm1:1:2", std::nullopt},
        {"tt1:x:2", std::nullopt},
        {"tt1: 1:2", std::nullopt},
        {"tt1:1:2 ", std::nullopt},
        {"tt1:+:2", std::nullopt},
        {"tt1:4294967297:99999999999", EpisodeKeyParts{QStringLiteral("tt1"), 4294967297LL, 99999999999LL}},
        {"tt1:1:9223372036854775808", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        const auto parsed = qm::parseEpisodeKey(QString::fromUtf8(key));
        EXPECT_EQ(parsed.has_value(), expected.has_value()) << key;
        // The parts are compared only when both sides have a value, as reading an empty optional
        // is undefined.
        if (parsed && expected) {
            EXPECT_TRUE(*parsed == *expected) << key;
        }
    }
}

TEST(EpisodeKey, BuildsAndParsesBack) {
    // 4294967301 is 2^32 + 5, so a 32-bit step anywhere would give it the same key as episode 5.
    // Season 0 must survive as a number of its own.
    for (const qint64 episode : {qint64(5), qint64(4294967301LL)}) {
        const QString key = qm::episodeKey(QStringLiteral("tt1"), 0, episode);
        EXPECT_EQ(key, QStringLiteral("tt1:0:") + QString::number(episode));
        const auto parts = qm::parseEpisodeKey(key);
        ASSERT_TRUE(parts.has_value());
        EXPECT_TRUE((*parts == EpisodeKeyParts{QStringLiteral("tt1"), 0, episode}));
    }
}

} // namespace
