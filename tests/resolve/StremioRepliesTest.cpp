/*
 * Runs addon replies through the static decode functions and checks the result, first with
 * recorded JSON and then with short inline bodies. A wrong type or a missing required key throws
 * json::JsonError for the whole reply. Not every oddity is an error, though: a year of an
 * unexpected type gives way to releaseInfo, and a link that is neither http nor https becomes
 * absent. The toCatalogMeta and toCatalogMetas steps follow decoding, and their output shows the
 * name and year fallbacks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/Json.h"
#include "resolve/StremioReplies.h"
#include "support/TestData.h"

using namespace qm;
using namespace qm::stremio;
using qm::test::testData;

namespace {
QByteArray ref(const char* name) {
    return testData(QStringLiteral("stremio/") + QString::fromUtf8(name));
}
} // namespace

TEST(StremioReplies, RecordedPayloadsDecode) {
    const auto manifest = StremioManifest::decode(ref("manifest-catalog-addon.json"));
    ASSERT_EQ(manifest.catalogs.size(), 4u);
    EXPECT_EQ(manifest.catalogs[0].type, QStringLiteral("movie"));
    ASSERT_TRUE(manifest.catalogs[0].extra);
    EXPECT_EQ(manifest.catalogs[0].extra->at(0).name, QStringLiteral("genre"));
    EXPECT_TRUE(manifest.catalogs[0].extra->at(0).options.has_value());
    EXPECT_TRUE(StremioManifest::decode(ref("manifest-stream-addon.json")).catalogs.empty());

    const auto page =
        CatalogResponse::decode(ref("catalog-series-search.json")).toCatalogMetas(QStringLiteral("series"));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].year, QStringLiteral("2021–2024")); // a range stays a range
    EXPECT_EQ(page[0].mediaType, QStringLiteral("series"));
    EXPECT_FALSE(page[0].onlyInCinemasAt);
    EXPECT_EQ(CatalogResponse::decode(ref("catalog-movie-top.json")).metas.size(), 2u);

    const auto single =
        SingleMetaResponse::decode(ref("meta-movie.json")).toCatalogMeta(QStringLiteral("movie"));
    EXPECT_EQ(single.name, QStringLiteral("The Lantern Keeper"));
    EXPECT_EQ(single.year, QStringLiteral("2024"));

    // Three decoders in this test read meta-movie.json, each taking its own fields from the same
    // bytes, so a change to that recording touches all three blocks.
    const auto stills = StillsMetaResponse::decode(ref("meta-movie.json"));
    EXPECT_TRUE(stills.background);
    EXPECT_EQ(stills.trailerIds, (QStringList{QStringLiteral("aB3dE5fG7hI"), QStringLiteral("Zx9Yw8Vu7Ts")}));

    const auto cinemeta = CinemetaResp::decode(ref("meta-movie.json"));
    ASSERT_TRUE(cinemeta.meta);
    EXPECT_EQ(cinemeta.meta->runtime, QStringLiteral("118 min"));
    EXPECT_EQ(cinemeta.meta->country, QStringLiteral("United Kingdom, Ireland"));

    const auto series = CinemetaSeriesResp::decode(ref("meta-series.json"));
    ASSERT_TRUE(series.meta && series.meta->videos);
    EXPECT_EQ(series.meta->videos->size(), 4u);
    EXPECT_EQ(CinemetaSeriesResp::decode(ref("meta-series-other-addon.json")).meta->videos->size(), 3u);

    // The rd-error and exception recordings are held to the same rule as the others: they decode
    // without throwing and give at least one stream.
    for (const char* name : {"streams-comet.json", "streams-torrentio-p2p.json",
                             "streams-torrentio-realdebrid.json", "streams-torrentio-rd-error.json",
                             "streams-mediafusion.json", "streams-mediafusion-exception.json"})
        EXPECT_FALSE(StremioStreamsResp::decode(ref(name)).streams.empty()) << name;
    const auto comet = StremioStreamsResp::decode(ref("streams-comet.json"));
    ASSERT_TRUE(comet.streams[1].behaviorHints);
    // This size is above 2147483647, the largest 32-bit int, so videoSize needs a 64-bit type.
    EXPECT_EQ(comet.streams[1].behaviorHints->videoSize, 62599583744LL);
    EXPECT_FALSE(comet.streams[1].title);
    EXPECT_TRUE(comet.streams[1].description);
}

TEST(StremioReplies, WrongTypesAndMissingRequiredKeysFailTheWholeReply) {
    // Each row pairs a body with the decoder that must refuse it. One bad item is enough: in the
    // metas row tt1 is well formed, but the numeric released of tt2 fails both. An integer field
    // takes no fraction (season 1.5), and a number field takes no digits in a string (videoSize
    // "123"). Text that is not JSON at all raises the same exception type.
    const std::pair<const char*, std::function<void(const QByteArray&)>> cases[] = {
        {R"({"catalogs":[{"type":"movie"}]})", [](auto& b) { StremioManifest::decode(b); }},
        {R"({"catalogs":[{"type":"movie","id":"top","extra":[{"name":"genre","options":[1]}]}]})",
         [](auto& b) { StremioManifest::decode(b); }},
        {R"({})", [](auto& b) { CatalogResponse::decode(b); }},
        {R"({"metas":[{"id":"tt1","year":"2001"},{"id":"tt2","released":2002}]})",
         [](auto& b) { CatalogResponse::decode(b); }},
        {R"({"metas":[{"name":"no id"}]})", [](auto& b) { CatalogResponse::decode(b); }},
        {R"({"meta":{"name":"x"}})", [](auto& b) { SingleMetaResponse::decode(b); }},
        {R"({"meta":{"trailerStreams":{"ytId":"x"}}})", [](auto& b) { StillsMetaResponse::decode(b); }},
        {R"({"meta":{"name":7}})", [](auto& b) { CinemetaResp::decode(b); }},
        {R"({"meta":{"name":"x","videos":[{"season":1.5,"episode":1}]}})",
         [](auto& b) { CinemetaSeriesResp::decode(b); }},
        {R"({"cacheMaxAge":60})", [](auto& b) { StremioStreamsResp::decode(b); }},
        {R"({"streams":[{"behaviorHints":{"videoSize":"123"}}]})",
         [](auto& b) { StremioStreamsResp::decode(b); }},
        {R"([])", [](auto& b) { StremioStreamsResp::decode(b); }},
        {R"(not json)", [](auto& b) { CatalogResponse::decode(b); }},
    };
    for (const auto& [body, decode] : cases)
        EXPECT_THROW(decode(QByteArray(body)), json::JsonError) << body;
}

TEST(StremioReplies, EmptyListsAndAbsentOptionals) {
    EXPECT_TRUE(CatalogResponse::decode(R"({"metas":[]})").metas.empty());
    EXPECT_TRUE(StremioStreamsResp::decode(R"({"streams":[]})").streams.empty());
    // A reply without meta decodes, unlike one without metas or streams, and an explicit null
    // counts the same as a missing key.
    EXPECT_FALSE(CinemetaResp::decode(R"({})").meta);
    EXPECT_FALSE(CinemetaSeriesResp::decode(R"({"meta":null})").meta);
    EXPECT_TRUE(StillsMetaResponse::decode(R"({"meta":{}})").trailerIds.isEmpty());

    // The first item has no name, so its id stands in. The second has a null name, treated like a
    // missing one, and takes its year from releaseInfo. The third has both year "1999" and
    // releaseInfo "x", and year wins.
    const auto metas = CatalogResponse::decode(
                           R"({"metas":[{"id":"tt1"},{"id":"tt2","releaseInfo":"2008–2013","name":null},
                                        {"id":"tt1","name":"Again","year":"1999","releaseInfo":"x"}]})")
                           .toCatalogMetas(QStringLiteral("movie"));
    ASSERT_EQ(metas.size(), 3u); // duplicates are kept
    EXPECT_EQ(metas[0].name, QStringLiteral("tt1"));
    EXPECT_EQ(metas[0].year, QString());
    EXPECT_EQ(metas[1].name, QStringLiteral("tt2"));
    EXPECT_EQ(metas[1].year, QStringLiteral("2008–2013"));
    EXPECT_EQ(metas[2].year, QStringLiteral("1999"));
}

TEST(StremioReplies, YearIsTextOrANumberInEveryMetaReply) {
    // Addons built with the SDK send "year" as text or as a number; neither fails the reply.
    const std::pair<const char*, std::function<QString(const QByteArray& meta)>> readers[] = {
        {"catalog item",
         [](const QByteArray& m) {
             return CatalogResponse::decode("{\"metas\":[" + m + "]}")
                 .toCatalogMetas(QStringLiteral("movie"))[0]
                 .year;
         }},
        {"single meta",
         [](const QByteArray& m) {
             return SingleMetaResponse::decode("{\"meta\":" + m + "}")
                 .toCatalogMeta(QStringLiteral("movie"))
                 .year;
         }},
        {"film meta",
         [](const QByteArray& m) {
             // auto makes an object of its own here; a reference into the temporary reply would
             // dangle after this statement.
             const auto meta = *CinemetaResp::decode("{\"meta\":" + m + "}").meta;
             return yearText(meta.year, meta.releaseInfo);
         }},
        {"series meta",
         [](const QByteArray& m) {
             const auto meta = *CinemetaSeriesResp::decode("{\"meta\":" + m + "}").meta;
             return yearText(meta.year, meta.releaseInfo);
         }},
    };
    // The left side is raw JSON spliced into the body, hence the inner quotes around 2011–. A
    // whole number becomes its digits and text stays as it is; true, null, a fraction, an array
    // and 1e300, far beyond a 64-bit integer, give "R" from releaseInfo.
    const std::pair<const char*, const char*> cases[] = {
        {"2010", "2010"}, {"\"2011–\"", "2011–"}, {"true", "R"}, {"null", "R"},
        {"2010.5", "R"},  {"[1]", "R"},           {"1e300", "R"}};
    for (const auto& [reader, read] : readers)
        for (const auto& [year, want] : cases) {
            // The id has to be there, because catalog items and single metas without one are
            // refused.
            const QByteArray meta =
                QByteArray(R"({"id":"tt9","name":"N","year":)") + year + R"(,"releaseInfo":"R"})";
            EXPECT_EQ(read(meta), QString::fromUtf8(want)) << reader << " " << year;
        }
    // The id is the one in the reply.
    EXPECT_EQ(
        SingleMetaResponse::decode(R"({"meta":{"id":"tt7"}})").toCatalogMeta(QStringLiteral("movie")).id,
        QStringLiteral("tt7"));
}

TEST(StremioReplies, OnlyWebLinksAreKept) {
    // The raw string needs its J delimiter: the text alert(1)" contains )" and would end a plain
    // R"( literal early.
    const auto streams = StremioStreamsResp::decode(R"J({"streams":[
        {"url":"https://a.example/x.mkv"},{"url":"file:///etc/passwd"},{"url":"javascript:alert(1)"},
        {"url":"http://b.example/y"},{"url":"magnet:?xt=urn:btih:abc"}]})J");
    // A dropped link leaves its row in place, so all five streams remain and the indexes below
    // match the input.
    ASSERT_EQ(streams.streams.size(), 5u);
    EXPECT_TRUE(streams.streams[0].url);
    EXPECT_FALSE(streams.streams[1].url);
    EXPECT_FALSE(streams.streams[2].url);
    EXPECT_TRUE(streams.streams[3].url);
    EXPECT_FALSE(streams.streams[4].url);

    // Poster, background and thumbnail follow the same rule: another scheme empties that one field
    // and the reply still decodes.
    const auto page = CatalogResponse::decode(R"({"metas":[{"id":"tt1","poster":"ftp://x/p.jpg"}]})");
    EXPECT_FALSE(page.metas[0].poster);
    EXPECT_FALSE(StillsMetaResponse::decode(R"({"meta":{"background":"file:///x.png"}})").background);
    EXPECT_FALSE(
        CinemetaSeriesResp::decode(R"({"meta":{"videos":[{"thumbnail":"data:image/png;base64,AA"}]}})")
            .meta->videos->at(0)
            .thumbnail);
}
