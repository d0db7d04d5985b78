/*
 * Exercises LibraryTitle as plain data: decoding from JSON, encoding back, field-by-field equality
 * and the rule for keeping a second version of a film. Single titles go through fromJson and
 * toJson, whole files through encodeList and decodeList, and the round trips compare the decoded
 * result with the value that went in. Bad input must throw JsonError instead of giving a partial
 * list. The last test depends on release names being readable for their resolution.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "core/LibraryTitle.h"
#include "platform/Json.h"
#include "support/Printers.h"

namespace {

using qm::LibraryTitle;

// Text that fails to parse gives an empty object here, since QJsonDocument then holds nothing. A
// typing slip in a literal therefore shows up later as a missing key, not as a syntax error.
QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

TEST(LibraryTitle, MinimalObjectDecodesAndEncodesBackToItsFourKeys) {
    const auto t = LibraryTitle::fromJson(
        object(R"({"name":"Heat (1995) {imdb-tt0113277}.mkv","url":"","size":0,"source":"stremio",
                   "subtitleLang2":null,"poster":"https://x/p.jpg"})"));
    EXPECT_EQ(t.name, QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv"));
    EXPECT_EQ(t.id(), t.name);
    // A null subtitleLang2 reads as absent, the same as the optional keys the input leaves out
    // altogether.
    EXPECT_FALSE(t.subtitleLang2 || t.sizeVerified || t.resolvedAt || t.altVersion || t.mirrorURLs ||
                 t.season);
    // The input has six keys. The unknown poster is dropped and the null subtitleLang2 is not
    // written back, which leaves four.
    QStringList keys = t.toJson().keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("name"), QStringLiteral("size"), QStringLiteral("source"),
                                 QStringLiteral("url")}));
}

TEST(LibraryTitle, EveryFieldSurvivesARoundTrip) {
    // The size is above what 32 bits hold, and resolvedAt carries 123 ms, so a narrower integer or
    // a time rounded to whole seconds would fail the comparison below.
    LibraryTitle t{
        .name = QStringLiteral("Show (2008) {imdb-tt0903747}/Season 01/Show (2008) - s01e02.mkv"),
        .url = QStringLiteral("https://abc.download.real-debrid.com/d/XYZ/file.mkv"),
        .size = 8'000'000'000,
        .sizeVerified = true,
        .rdLink = QStringLiteral("https://real-debrid.com/d/ABC"),
        .resolveURL = QStringLiteral("https://addon.example/resolve/realdebrid/KEY/1"),
        .source = QStringLiteral("stremio"),
        .rdFilename = QStringLiteral("Show.S01E02.2160p.WEB.x265-GRP.mkv"),
        .subtitlePath = QStringLiteral("/data/subs/a.srt"),
        .subtitleLang = QStringLiteral("en"),
        .subtitleLang2 = QStringLiteral("fr"),
        .subtitleState = qm::SubtitleState::Synced,
        .resolvedAt = QDateTime::fromMSecsSinceEpoch(1767225600123, Qt::UTC),
        .seriesImdbId = QStringLiteral("tt0903747"),
        .season = 1,
        .episode = 2,
        .altVersion = qm::AltStreamVersion{QStringLiteral("alt - 1080p.mkv"), QStringLiteral("https://r/2"),
                                           qm::AltStreamVersion::kEstimatedSize, false,
                                           QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC)},
        .mirrorURLs = QStringList{QStringLiteral("https://m/1"), QStringLiteral("https://m/2")},
    };
    const QByteArray bytes = LibraryTitle::encodeList({t});
    // These two searches work on the raw bytes, so no value in the title above may itself contain
    // a colon followed by a space, or the word null.
    EXPECT_FALSE(bytes.contains(": ")) << "compact output";
    EXPECT_FALSE(bytes.contains("null"));
    const auto back = LibraryTitle::decodeList(bytes);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back.first(), t);
    // The state is stored as a lower-case word, not as a number, so renaming the word would make
    // files already saved unreadable.
    EXPECT_EQ(back.first().toJson().value(QStringLiteral("subtitleState")).toString(),
              QStringLiteral("synced"));
}

// A release name cut inside an emoji keeps half of a surrogate pair. Written as its escape, which the
// store's reader refuses, it made the whole library unreadable at the next start; it is written as
// U+FFFD. A library.json an older build wrote with the escape (through QJsonDocument) reads the same way
// rather than being set aside.
TEST(LibraryTitle, AReleaseNameWithHalfAnEmojiSurvivesASaveAndALoad) {
    // 0xD83C is the first half of a surrogate pair; with nothing after it, the string is not valid
    // Unicode.
    LibraryTitle t{.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv"),
                   .url = QStringLiteral("https://x/1"),
                   .source = QStringLiteral("stremio"),
                   .rdFilename = QStringLiteral("Heat.1995.1080p ") + QChar(0xD83C)};
    QJsonObject older = t.toJson();
    // Puts the raw half pair back over whatever toJson made of it, so that the second file below
    // really carries the escape.
    older.insert(QStringLiteral("rdFilename"), *t.rdFilename);
    for (const QByteArray& file :
         {LibraryTitle::encodeList({t}), QJsonDocument(QJsonArray{older}).toJson(QJsonDocument::Compact)}) {
        const auto back = LibraryTitle::decodeList(file);
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(back.first().rdFilename, QStringLiteral("Heat.1995.1080p \uFFFD"));
    }
}

TEST(LibraryTitle, BadObjectsFailTheWholeList) {
    // Apart from the last two, the cases are a list of one title with a single thing wrong: a
    // missing key, a wrong type, an unknown word, a fraction, or a date out of range. The last two
    // are an object where a list belongs and text that is not JSON.
    const char* cases[] = {
        R"([{"name":"a","url":"","size":1}])", // no source
        R"([{"name":"a","url":"","size":1,"source":"stremio","subtitleState":"manual"}])",
        R"([{"name":"a","url":"","size":1,"source":"stremio","season":1.5}])",
        R"([{"name":"a","url":"","size":"1","source":"stremio"}])",
        R"([{"name":null,"url":"","size":1,"source":"stremio"}])",
        R"([{"name":"a","url":"","size":1,"source":"stremio","altVersion":{"name":"b","size":1}}])",
        R"([{"name":"a","url":"","size":1,"source":"stremio","mirrorURLs":["x",3]}])",
        R"([{"name":"a","url":"","size":1,"source":"stremio","resolvedAt":1e300}])", // no date that far
        R"([{"name":"a","url":"","size":1,"source":"stremio","resolvedAt":-1e300}])",
        R"({"name":"a"})",
        R"(not json)",
    };
    for (const char* c : cases)
        EXPECT_THROW(LibraryTitle::decodeList(c), qm::json::JsonError) << c;
    // One good title beside a bad one does not rescue the file.
    EXPECT_THROW(LibraryTitle::decodeList(R"([{"name":"a","url":"","size":1,"source":"s"},{"name":"b"}])"),
                 qm::json::JsonError);
}

// The optional fields take part in equality with their presence as well as their value, so an
// unset field and one set to its default are different titles.
TEST(LibraryTitle, EqualityIsFieldByFieldAndMirrorOrderMatters) {
    LibraryTitle a{.name = QStringLiteral("a"),
                   .source = QStringLiteral("stremio"),
                   .mirrorURLs = QStringList{QStringLiteral("1"), QStringLiteral("2")}};
    LibraryTitle b = a;
    EXPECT_EQ(a, b);
    b.mirrorURLs = QStringList{QStringLiteral("2"), QStringLiteral("1")};
    EXPECT_NE(a, b);
    // Starts again from an equal copy, so that sizeVerified is the only difference left.
    b = a;
    b.sizeVerified = false; // absent differs from false
    EXPECT_NE(a, b);
}

// A companion is dropped when the primary resolves to the same URL, or when its release name does
// not say 2160p. With no release name there is nothing to judge by, so it stays. The second and
// third cases differ only in resolveURL, which shows that a matching URL is enough by itself,
// while "F.2020.WEB.x264-GRP.mkv" shows that a name silent about resolution counts as not 4K.
TEST(LibraryTitle, KeepsAltVersionOnlyBesideADifferent4KPrimary) {
    const qm::AltStreamVersion alt{QStringLiteral("F (2020) {imdb-tt1} - 1080p.mkv"),
                                   QStringLiteral("https://r/alt"), 1};
    struct Case {
        const char* what;
        std::optional<QString> resolveURL;
        std::optional<QString> rdFilename;
        bool hasAlt;
        bool keeps;
    } cases[] = {
        {"no companion", std::nullopt, QStringLiteral("F.2020.1080p.mkv"), false, true},
        {"no release name", QStringLiteral("https://r/main"), std::nullopt, true, true},
        {"same release as the companion", QStringLiteral("https://r/alt"), std::nullopt, true, false},
        {"1080p primary", QStringLiteral("https://r/main"),
         QStringLiteral("F.2020.1080p.BluRay.x264-GRP.mkv"), true, false},
        {"2160p primary", QStringLiteral("https://r/main"),
         QStringLiteral("F.2020.2160p.WEB-DL.x265-GRP.mkv"), true, true},
        {"no resolution named", std::nullopt, QStringLiteral("F.2020.WEB.x264-GRP.mkv"), true, false},
    };
    for (const auto& c : cases) {
        LibraryTitle t{.name = QStringLiteral("F (2020) {imdb-tt1}.mkv"),
                       .resolveURL = c.resolveURL,
                       .source = QStringLiteral("stremio"),
                       .rdFilename = c.rdFilename};
        if (c.hasAlt) t.altVersion = alt;
        EXPECT_EQ(t.keepsAltVersion(), c.keeps) << c.what;
    }
}

} // namespace
