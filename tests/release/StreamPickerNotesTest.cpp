/*
 * Checks the functions that word a choice's audio tag, notes and headline, and the one that sorts
 * sizes into bands. Each is called directly on small hand-built values, without running the whole
 * picker. Most tests are tables whose rows pair an input with the exact expected text, so a change
 * of wording or of a threshold shows up here. The tests share no state and can run in any order.
 */
#include "release/StreamPickerProcessor.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qm;
namespace SPP = qm::StreamPickerProcessor;

namespace {

// Sets only the three fields that the audio tag tests vary; everything else keeps the ReleaseInfo
// defaults.
ReleaseInfo info(QStringList languages, bool dubbed = false, bool cyrillic = false) {
    ReleaseInfo i;
    i.languages = std::move(languages);
    i.dubbed = dubbed;
    i.cyrillic = cyrillic;
    return i;
}

// An empty text gives an empty list, which stands for a release whose name states no language.
QStringList codes(const char* text) {
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A null pointer means the original language is unknown, which the tag rules treat differently
// from a known one.
std::optional<QString> lang(const char* code) {
    if (!code) return std::nullopt;
    return QString::fromLatin1(code);
}

} // namespace

// An empty tag means there is no foreign audio to point out. A sole language equal to the original
// gives it, and so does ENG, DUAL or MULTI among the codes. Named languages win over both flags:
// UKR with cyrillic set stays UKR. With no codes, cyrillic gives RUS unless that is the original,
// and it comes before dubbed. A bare dubbed flag gives DUB only when the original language is
// known.
TEST(StreamPickerNotesTest, ForeignAudioTag) {
    struct Case {
        QStringList languages;
        bool dubbed, cyrillic;
        const char* original;
        const char* tag;
    };
    const Case cases[] = {
        {codes("ITA"), false, false, "ITA", ""},
        {codes("ITA"), false, false, "FRE", "ITA"},
        {codes("ITA"), false, false, nullptr, "ITA"},
        {codes("ENG ITA"), false, false, nullptr, ""},
        {codes("DUAL ITA"), false, false, nullptr, ""},
        {codes("MULTI"), false, false, "JPN", ""},
        {codes("ITA FRE"), false, false, nullptr, "ITA+FRE"},
        {codes(""), true, false, "JPN", "DUB"},
        {codes(""), true, false, nullptr, ""},
        {codes("ITA"), true, false, "JPN", "ITA"},
        {codes(""), false, true, "RUS", ""},
        {codes(""), false, true, nullptr, "RUS"},
        {codes(""), true, true, "FRE", "RUS"},
        {codes("UKR"), false, true, "RUS", "UKR"},
    };
    for (const auto& c : cases) {
        // Adding a null pointer to a std::string is undefined, so an unknown original is written
        // as "-". The two flags are not in the trace, so rows that differ only in them look the
        // same there.
        SCOPED_TRACE(c.languages.join(QLatin1Char(' ')).toStdString() + " / " +
                     (c.original ? c.original : "-"));
        EXPECT_EQ(SPP::foreignAudioTag(info(c.languages, c.dubbed, c.cyrillic), lang(c.original)),
                  QString::fromLatin1(c.tag));
    }
}

// The most frequent tag wins, and a tie goes to the tag that sorts first, whatever the order of
// the releases.
TEST(StreamPickerNotesTest, DominantAudioTag) {
    const auto infos = [](std::initializer_list<const char*> langs) {
        QList<ReleaseInfo> out;
        for (const char* l : langs)
            out << info(codes(l));
        return out;
    };
    // ITA alone occurs three times, and the other three releases have the empty tag, so it is 3 to
    // 3 and the empty tag sorts first.
    EXPECT_EQ(SPP::dominantAudioTag(infos({"", "ITA", "ENG", "ITA", "DUAL ITA", "ITA"}), std::nullopt),
              QString());
    // Two against two: FRE wins although ITA comes first in the list.
    EXPECT_EQ(SPP::dominantAudioTag(infos({"ITA", "FRE", "ITA", "FRE"}), std::nullopt),
              QStringLiteral("FRE"));
    EXPECT_EQ(SPP::dominantAudioTag(infos({"ITA", "ITA", ""}), std::nullopt), QStringLiteral("ITA"));
    // With the original language given, its releases count as original audio.
    EXPECT_EQ(SPP::dominantAudioTag(infos({"ITA", "ITA", "", "FRE"}), QStringLiteral("ITA")), QString());
    // No releases gives nullopt, which must stay distinct from the empty tag for original audio.
    EXPECT_EQ(SPP::dominantAudioTag({}, std::nullopt), std::nullopt);

    // Releases that are not the film, or 3D, do not count.
    ReleaseInfo trailer = info(codes("ITA"));
    trailer.notTheFilm = true;
    ReleaseInfo stereo = info(codes("ITA"));
    stereo.stereo3D = true;
    EXPECT_EQ(SPP::dominantAudioTag({trailer, stereo}, std::nullopt), std::nullopt);
    // Counting the skipped releases would make it ITA by three to one; without them the single FRE
    // release decides.
    EXPECT_EQ(SPP::dominantAudioTag({trailer, stereo, trailer, info(codes("FRE"))}, std::nullopt),
              QStringLiteral("FRE"));

    // A joined tag is a key of its own, so the ITA+FRE release does not add to the ITA group. The
    // third key is the empty tag.
    const auto groups = SPP::groupByAudioTag(infos({"ITA", "", "ITA FRE", "ITA"}), std::nullopt);
    EXPECT_EQ(groups.size(), 3);
    EXPECT_EQ(groups.value(QStringLiteral("ITA")).size(), 2);
    EXPECT_EQ(groups.value(QStringLiteral("ITA+FRE")).size(), 1);
}

// MULTI outweighs the languages named beside it, while DUAL gives way to them. With no language to
// name, the note falls back to "Two audio languages".
TEST(StreamPickerNotesTest, AudioNote) {
    const std::pair<const char*, const char*> cases[] = {
        {"MULTI ITA", "Several audio languages"},
        {"ITA", "Italian audio"},
        {"FRE ITA", "French and Italian audio"},
        {"LAT", "Latin American Spanish audio"},
        {"DUAL ENG JPN", "English and Japanese audio"},
        {"", "Two audio languages"},
        {"DUB", "Two audio languages"},
    };
    for (const auto& [langs, note] : cases)
        EXPECT_EQ(SPP::audioNote(codes(langs)), QString::fromUtf8(note)) << langs;
    // Pins the size of the name table, so adding or removing a language means changing this number
    // too.
    EXPECT_EQ(SPP::languageNames().size(), 19);
}

// Notes come in a fixed order: how it starts or plays, then an unknown origin, then the codec. The
// last two arguments are the runtime in minutes and the link speed in Mbps.
TEST(StreamPickerNotesTest, NotesOfAChoice) {
    const auto candidate = [](std::optional<QString> size, bool cached) {
        StreamCandidate c;
        c.filename = QStringLiteral("x");
        c.size = std::move(size);
        c.isCached = cached;
        return c;
    };
    ReleaseInfo bare;
    bare.codec = QStringLiteral("H.264");
    EXPECT_EQ(SPP::notes(candidate(std::nullopt, false), bare, 100, 50.0),
              (QStringList{QStringLiteral("Takes a few minutes to start"),
                           QStringLiteral("The name doesn't say where it's from"),
                           QStringLiteral("Plays directly on most TVs")}));

    ReleaseInfo hevc;
    hevc.codec = QStringLiteral("H.265");
    // A group alone is enough to drop the note about an unknown origin, as is a source alone
    // further down.
    hevc.group = QStringLiteral("GRP");
    // 15 GB over 100 minutes is 20 Mbps.
    const auto twentyMbps = candidate(QStringLiteral("15 GB"), true);
    // A stream may use 0.8 of the link: 0.8 x 24.6 is 19.68, just under the 20 Mbps needed. The
    // text shows the rounded speed, 25.
    EXPECT_EQ(SPP::notes(twentyMbps, hevc, 100, 24.6),
              (QStringList{QStringLiteral("May pause at 25 Mbps"),
                           QStringLiteral("Some TVs need Plex to convert it")}));
    // 0.8 x 25 is exactly 20, and a rate equal to the limit still plays without pausing.
    EXPECT_EQ(SPP::notes(twentyMbps, hevc, 100, 25.0),
              (QStringList{QStringLiteral("Plays without pausing"),
                           QStringLiteral("Some TVs need Plex to convert it")}));
    // The link speed is rounded half away from zero.
    EXPECT_EQ(SPP::notes(twentyMbps, hevc, 100, 24.5).first(), QStringLiteral("May pause at 25 Mbps"));
    EXPECT_EQ(SPP::notes(twentyMbps, hevc, 100, 24.4).first(), QStringLiteral("May pause at 24 Mbps"));
    // With no link speed there is nothing to compare the bit rate with, so only the codec note
    // remains.
    EXPECT_EQ(SPP::notes(twentyMbps, hevc, 100, std::nullopt),
              QStringList{QStringLiteral("Some TVs need Plex to convert it")});

    ReleaseInfo sourced; // a source but no group, and no codec
    sourced.source = QStringLiteral("WEB");
    EXPECT_EQ(SPP::notes(candidate(std::nullopt, true), sourced, 100, 50.0), QStringList());
}

// The headline names only what sets the version apart from the pick, cut first and audio second.
// "Theatrical cut" appears when the pick has a special cut and the version has none. Audio is
// compared by tag: ENG and no language both have the empty tag, so that row falls through to
// "Another version", while ENG ITA against ITA differs and is worded from its languages.
TEST(StreamPickerNotesTest, Headline) {
    const auto make = [](const char* langs, bool extended = false, bool directorsCut = false) {
        ReleaseInfo i = info(codes(langs));
        i.extended = extended;
        i.directorsCut = directorsCut;
        return i;
    };
    struct Case {
        ReleaseInfo version, pick;
        const char* headline;
    };
    const Case cases[] = {
        {make("ITA", true), make(""), "Extended cut \u00B7 Italian audio"},
        {make(""), make("", true), "Theatrical cut"},
        {make("", false, true), make("", true), "Director's cut"},
        {make("", true, true), make(""), "Extended cut \u00B7 Director's cut"},
        {make("ENG ITA"), make("ITA"), "Two audio languages"},
        {make(""), make("ITA"), "Original audio"},
        {make("FRE ITA"), make("ITA"), "French and Italian audio"},
        {make("ENG"), make(""), "Another version"},
        {make("ITA"), make("ITA"), "Another version"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SPP::headline(c.version, c.pick), QString::fromUtf8(c.headline));
}

// Bands start at 0, 3, 8 and 20 decimal gigabytes, and each lower bound above zero belongs to the
// higher band: 2'999'999'999 bytes is band 0 and 3'000'000'000 is band 1. The last band has no
// upper limit, but infinity is refused along with NaN, zero and negative sizes.
TEST(StreamPickerNotesTest, SizeBand) {
    const std::pair<double, std::optional<int>> cases[] = {
        {1, 0},
        {2'999'999'999, 0},
        {3'000'000'000, 1},
        {7'999'999'999, 1},
        {8'000'000'000, 2},
        {19'999'999'999, 2},
        {20'000'000'000, 3},
        {5e12, 3},
        {0, std::nullopt},
        {-5, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& [bytes, band] : cases)
        EXPECT_EQ(SPP::sizeBand(bytes), band) << bytes;
}
