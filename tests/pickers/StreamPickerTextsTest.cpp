// The stream picker's words and figures: sizes, seeders, runtimes, names, badges, tags, the card's
// verdict and facts, the details panel, and where the card goes.
#include <gtest/gtest.h>

#include "pickers/StreamPickerTexts.h"

namespace qm::test {
namespace {

namespace text = pickers::pickerText;
using Choice = StreamPickerProcessor::Choice;

TEST(StreamPickerTexts, Figures) {
    // Sizes are in units of 10^9 bytes, with no unit written. Below ten there is one rounded
    // decimal, so 9.96 becomes "10.0"; from ten on the fraction is cut, so 12.9 becomes "12" and
    // not "13". Zero and negative sizes give no text.
    const struct {
        double bytes;
        const char* size;
    } sizes[] = {{0, ""}, {-5, ""}, {2'540'000'000, "2.5"}, {9'960'000'000, "10.0"}, {10'400'000'000, "10"}, {12'900'000'000, "12"}};
    for (const auto& s : sizes)
        EXPECT_EQ(text::sizeText(s.bytes), QString::fromLatin1(s.size)) << s.bytes;
    // Counts below 1000 are written out. Above that the same pattern as the sizes holds: 9999 is
    // 9.999 thousand and rounds to "10.0k", while 15,500 is cut to "15k".
    const struct {
        int n;
        const char* text;
    } seeders[] = {{0, "0"}, {999, "999"}, {1234, "1.2k"}, {9999, "10.0k"}, {15'500, "15k"}};
    for (const auto& s : seeders)
        EXPECT_EQ(text::seedersText(s.n), QString::fromLatin1(s.text)) << s.n;
    EXPECT_EQ(text::runtimeText(45), QStringLiteral("45m"));
    // 127 minutes are 2 × 60 + 7. Whole hours keep their "0m", under an hour the hours are left
    // out, and a runtime of zero gives no value instead of "0m".
    EXPECT_EQ(text::runtimeText(127), QStringLiteral("2h 7m"));
    EXPECT_EQ(text::runtimeText(120), QStringLiteral("2h 0m"));
    EXPECT_EQ(text::runtimeText(0), std::nullopt);
    EXPECT_EQ(text::readyText(1), QStringLiteral("1 source ready now"));
    EXPECT_EQ(text::readyText(0), QStringLiteral("0 sources ready now"));
    // The argument counts the copies besides the one shown, so 1 reads as ×2 and 0 needs no mark.
    EXPECT_EQ(text::copiesText(0), QString());
    EXPECT_EQ(text::copiesText(1), QStringLiteral("×2"));
}

TEST(StreamPickerTexts, NamesBadgesAndTags) {
    // One choice is filled in step by step, and later checks rely on the fields set before them.
    Choice c;
    EXPECT_EQ(text::summaryFirstLine(c), QStringLiteral("No name"));
    EXPECT_FALSE(text::sourceName(c.info).plain);
    c.info.source = QStringLiteral("WEB-DL");
    // The source type stands in for the name while there is no group; once the group is set below,
    // the summary starts with it.
    EXPECT_EQ(text::sourceName(c.info).text, QStringLiteral("WEB-DL"));
    c.info.group = QStringLiteral("NOVA");
    c.info.resolution = QStringLiteral("4K");
    c.info.hdr = QStringLiteral("Dolby Vision");
    c.candidate.size = QStringLiteral("18.2 GB");
    EXPECT_EQ(text::summaryFirstLine(c), QStringLiteral("NOVA · 4K DV · 18.2 GB"));
    EXPECT_EQ(text::pictureBadge(c.info), QStringLiteral("DV"));
    c.info.hdr = QStringLiteral("HDR10");
    EXPECT_EQ(text::qualityLabel(c.info), QStringLiteral("4K HDR"));
    // Remux and Dolby Vision are both set here, and the badge has room for one: remux wins.
    c.info.isRemux = true;
    c.info.hdr = QStringLiteral("Dolby Vision");
    EXPECT_EQ(text::pictureBadge(c.info), QStringLiteral("REMUX"));

    c.notes = {QStringLiteral("May pause on this link (40 Mbps)")};
    EXPECT_EQ(text::summarySecondLine(c, std::nullopt), c.notes.first());
    // A message passed in takes the place of the choice's own note, which is still set.
    EXPECT_EQ(text::summarySecondLine(c, QStringLiteral("That source didn't play")), QStringLiteral("That source didn't play"));

    Choice tagged;
    tagged.info.resolution = QStringLiteral("1080p");
    tagged.info.extended = true;
    // DUAL names no language and is left out of the tag, while the two real ones are joined with a
    // plus. With just ENG, MULTI and DUAL, as below, no language is worth a tag.
    tagged.info.languages = {QStringLiteral("DUAL"), QStringLiteral("ITA"), QStringLiteral("FRE")};
    EXPECT_EQ(text::otherTag(tagged), QStringLiteral("1080p EXT ITA+FRE"));
    tagged.info = {};
    tagged.info.languages = {QStringLiteral("ENG"), QStringLiteral("MULTI"), QStringLiteral("DUAL")};
    EXPECT_EQ(text::otherTag(tagged), QString());
}

TEST(StreamPickerTexts, TheCardsVerdictAndFacts) {
    // The verdicts are climbed from weakest to strongest without clearing what was set before, so
    // each step shows that the new reason outranks the earlier ones: ready, plays smoothly, may
    // pause, needs a download, suspect, and last a failure just now.
    Choice c;
    c.candidate.isCached = true;
    EXPECT_EQ(text::verdict(c, false).text, QStringLiteral("Ready now"));
    c.notes = {QStringLiteral("Plays without pausing")};
    EXPECT_EQ(text::verdict(c, false).text, QStringLiteral("Plays smoothly here"));
    c.notes.prepend(QStringLiteral("May pause on your 30 Mbps link"));
    EXPECT_EQ(text::verdict(c, false).text, QStringLiteral("May pause on your 30 Mbps link"));
    c.candidate.isCached = false;
    EXPECT_EQ(text::verdict(c, false).text, QStringLiteral("Real-Debrid downloads it first"));
    c.suspect = true;
    EXPECT_EQ(text::verdict(c, false).text, QStringLiteral("Probably a cinema recording"));
    EXPECT_EQ(text::verdict(c, true).text, QStringLiteral("Didn't play just now"));

    Choice bare;
    EXPECT_TRUE(text::cardFacts(bare).isEmpty());
    // An unset seeder count adds no fact, but a known zero does: it is listed as "0 people".
    bare.candidate.seeders = 1;
    EXPECT_EQ(text::cardFacts(bare), (QList<std::pair<QString, QString>>{{QStringLiteral("Shared"), QStringLiteral("1 person")}}));
    bare.candidate.seeders = 0;
    EXPECT_EQ(text::cardFacts(bare).first().second, QStringLiteral("0 people"));

    Choice full;
    full.info.hdr = QStringLiteral("HDR10");
    full.info.codec = QStringLiteral("H.265");
    full.info.bitDepth = 10;
    // Remux is given both as a flag and as the source, yet the facts mention it once, as
    // "untouched disc". No seeders are set, so just the picture and the sound remain.
    full.info.isRemux = true;
    full.info.source = QStringLiteral("REMUX");
    full.info.audio = QStringLiteral("TrueHD");
    full.info.languages = {QStringLiteral("ENG")};
    const auto facts = text::cardFacts(full);
    ASSERT_EQ(facts.size(), 2);
    EXPECT_EQ(facts[0].second, QStringLiteral("HDR10 · H.265 · 10-bit · untouched disc"));
    EXPECT_EQ(facts[1].second, QStringLiteral("TrueHD · English"));
    // Leading empty lines are skipped and the text after the first name line is dropped. The
    // hyphen becomes U+2011, at which a line cannot break.
    EXPECT_EQ(text::unbreakableName(QStringLiteral("\n\nFilm.2021-NOVA\nmore")), QStringLiteral("Film.2021\u2011NOVA"));
}

TEST(StreamPickerTexts, TheDetailsPanel) {
    Choice c;
    c.candidate.filename = QStringLiteral("\nFilm.2021.CAM-BAD");
    c.candidate.provider = StreamProviderKind::comet;
    c.candidate.seeders = 1;
    c.info.source = QStringLiteral("CAM");
    const auto rows = text::detailRows(c);
    // Looks a row up by its label. A label that is not there gives an empty string, which fails
    // the checks below because they all expect words.
    const auto value = [&](const char* label) {
        for (const auto& r : rows)
            if (r.first == QLatin1String(label)) return r.second;
        return QString();
    };
    // Unlike the card, the panel keeps a row for what is unknown and says so in words.
    EXPECT_EQ(value("Size"), QStringLiteral("Not listed"));
    EXPECT_EQ(value("Average bitrate"), QStringLiteral("Unknown"));
    EXPECT_EQ(value("HDR"), QStringLiteral("No"));
    EXPECT_EQ(value("Languages"), QStringLiteral("Not stated"));
    EXPECT_EQ(value("Source"), QStringLiteral("Cinema recording (CAM)"));
    EXPECT_EQ(value("Shared by"), QStringLiteral("1 person"));
    EXPECT_EQ(value("Listed by"), QStringLiteral("Comet"));
    EXPECT_EQ(value("Ready"), QStringLiteral("After Real-Debrid downloads it"));
    // The same first-line rule as for the card's name, but here the ordinary hyphen stays.
    EXPECT_EQ(text::firstNameLine(c.candidate.filename), QStringLiteral("Film.2021.CAM-BAD"));
    c.candidate.seeders.reset();
    c.mbps = 12.345;
    // The rows are built again because the earlier list was made before these changes. The bitrate
    // is taken by position, so a row inserted ahead of it would break this check.
    EXPECT_EQ(text::detailRows(c)[1].second, QStringLiteral("12.3 Mbps"));
}

TEST(StreamPickerTexts, TheCardStaysBesideThePointerInsideTheGrid) {
    const QSizeF card(264, 180), area(700, 500);
    // The card goes 14 right of the pointer and 20 below it. At x = 600 it would end at 878, past
    // 700, so it flips to 600 - 264 - 10 = 326; at y = 400 it would end at 600, past 500, so it
    // flips to 400 - 180 - 10 = 210. In the small area both flips turn negative, -74 and -40, and
    // are held at 4.
    EXPECT_EQ(text::cardPlacement({100, 100}, card, area), QPointF(114, 120));
    EXPECT_EQ(text::cardPlacement({600, 100}, card, area), QPointF(326, 120)) << "left of the pointer";
    EXPECT_EQ(text::cardPlacement({100, 400}, card, area), QPointF(114, 210)) << "above the pointer";
    EXPECT_EQ(text::cardPlacement({200, 150}, card, QSizeF(300, 250)), QPointF(4, 4)) << "held at 4";
}

} // namespace
} // namespace qm::test
