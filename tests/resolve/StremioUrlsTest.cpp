/*
 * Checks the addresses built for addon requests by comparing their encoded text. The builders
 * append segments to a base that may itself hold a configuration segment with a key. The base is
 * therefore kept as given, apart from a trailing slash, and a type, id, genre or query must not
 * add segments or step upwards. Encoding depends on the place: an id keeps its colon, while a
 * genre has it encoded.
 */
#include <gtest/gtest.h>

#include "resolve/StremioUrls.h"

using namespace qm;

namespace {
QUrl url(const char* text) {
    return QUrl(QString::fromUtf8(text));
}
// toString without FullyEncoded decodes for display and shows %20 as a space, which would hide the
// encoding under test.
std::string wire(const QUrl& u) {
    return u.toString(QUrl::FullyEncoded).toStdString();
}
} // namespace

TEST(StremioUrls, PathAppendKeepsIdsAndConfigurationSegments) {
    struct Case {
        QUrl got;
        const char* want;
    };
    // The id "a b?#%" becomes a%20b%3F%23%25, since a bare ? or # would end the path there. A %7C
    // already in the base stays as it is and does not turn into %257C. In ../../../other/x only
    // the slashes are encoded, which is enough: without them the dots are plain characters in a
    // longer segment.
    const Case cases[] = {
        {stremioUrls::manifest(url("https://v3.example")), "https://v3.example/manifest.json"},
        {stremioUrls::meta(url("https://v3.example/"), QStringLiteral("movie"), QStringLiteral("tt0110912")),
         "https://v3.example/meta/movie/tt0110912.json"},
        {stremioUrls::streams(url("https://t.example/realdebrid=KEY"), QStringLiteral("series"),
                              QStringLiteral("tt0944947:1:2")),
         "https://t.example/realdebrid=KEY/stream/series/tt0944947:1:2.json"},
        {stremioUrls::streams(url("https://t.example/sort=size%7Crealdebrid=KEY/"), QStringLiteral("movie"),
                              QStringLiteral("tt1")),
         "https://t.example/sort=size%7Crealdebrid=KEY/stream/movie/tt1.json"},
        {stremioUrls::streams(url("https://comet.example/eyJjYWNoZWRPbmx5Ijp0cnVlfQ==/"),
                              QStringLiteral("movie"), QStringLiteral("tt1")),
         "https://comet.example/eyJjYWNoZWRPbmx5Ijp0cnVlfQ==/stream/movie/tt1.json"},
        {stremioUrls::meta(url("http://127.0.0.1:8080"), QStringLiteral("movie"), QStringLiteral("a b?#%")),
         "http://127.0.0.1:8080/meta/movie/a%20b%3F%23%25.json"},
        {stremioUrls::meta(url("https://v3.example"), QStringLiteral("anime"), QStringLiteral("kitsu:42")),
         "https://v3.example/meta/anime/kitsu:42.json"},
        // An id from outside stays in its segment, below the configuration that holds the key.
        {stremioUrls::streams(url("https://t.example/realdebrid=KEY/"), QStringLiteral("movie"),
                              QStringLiteral("../../../other/x")),
         "https://t.example/realdebrid=KEY/stream/movie/..%2F..%2F..%2Fother%2Fx.json"},
        {stremioUrls::meta(url("https://t.example/realdebrid=KEY/"), QStringLiteral("movie"),
                           QStringLiteral("..\\x")),
         "https://t.example/realdebrid=KEY/meta/movie/..%5Cx.json"},
        {stremioUrls::meta(url("https://t.example/realdebrid=KEY/"), QStringLiteral("../.."),
                           QStringLiteral("tt1")),
         "https://t.example/realdebrid=KEY/meta/..%2F../tt1.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire(c.got), c.want);

    // A step up cannot be one segment: no address at all, so nothing is sent.
    const auto base = url("https://t.example/realdebrid=KEY/");
    // Escaping is no way out here, because %2E means the same as a dot in an address.
    for (const char* step : {".", ".."}) {
        const QString s = QString::fromLatin1(step);
        EXPECT_FALSE(stremioUrls::meta(base, s, QStringLiteral("tt1")).isValid()) << step;
        EXPECT_FALSE(stremioUrls::streams(base, s, QStringLiteral("tt1")).isValid()) << step;
        EXPECT_FALSE(stremioUrls::catalogPage(base, s, QStringLiteral("top"), std::nullopt, 0).isValid());
        // The genre matters in this call: with an extra the id is a whole segment, as in
        // catalog/movie/top/genre=x.json, whereas without one the id is followed by .json.
        EXPECT_FALSE(
            stremioUrls::catalogPage(base, QStringLiteral("movie"), s, QStringLiteral("x"), 0).isValid());
        EXPECT_FALSE(stremioUrls::search(base, s, QStringLiteral("x")).isValid()) << step;
    }
}

TEST(StremioUrls, CatalogPageExtrasJoinedAsText) {
    const auto base = url("https://v3.example/");
    struct Case {
        // nullopt leaves the genre out, while a present but empty string still writes "genre=".
        std::optional<QString> genre;
        int skip;
        const char* want;
    };
    // The extras share one segment, genre first, joined by a literal &, and a skip of 0 or less is
    // left out. Inside the genre & and = are encoded, so A&B=C/D:E cannot be read as a second
    // extra.
    const Case cases[] = {
        {std::nullopt, 0, "https://v3.example/catalog/movie/top.json"},
        {std::nullopt, -5, "https://v3.example/catalog/movie/top.json"},
        {QStringLiteral("Sci-Fi"), 100, "https://v3.example/catalog/movie/top/genre=Sci-Fi&skip=100.json"},
        {QStringLiteral("Talk Show"), 50,
         "https://v3.example/catalog/movie/top/genre=Talk%20Show&skip=50.json"},
        {QString(), 0, "https://v3.example/catalog/movie/top/genre=.json"},
        {std::nullopt, 1, "https://v3.example/catalog/movie/top/skip=1.json"},
        {QStringLiteral("A&B=C/D:E"), 0, "https://v3.example/catalog/movie/top/genre=A%26B%3DC%2FD%3AE.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire(stremioUrls::catalogPage(base, QStringLiteral("movie"), QStringLiteral("top"), c.genre,
                                                c.skip)),
                  c.want);
    // With no extras the id itself carries .json, and the space in it is encoded.
    EXPECT_EQ(wire(stremioUrls::catalogPage(url("https://a.example/addon"), QStringLiteral("series"),
                                            QStringLiteral("my list"), std::nullopt, 0)),
              "https://a.example/addon/catalog/series/my%20list.json");
}

TEST(StremioUrls, SearchTrimsAndEncodesTheQuery) {
    // A trailing "/" of the base is dropped, as for a catalog page.
    for (const char* base : {"https://v3.example", "https://v3.example/"})
        EXPECT_EQ(
            wire(stremioUrls::search(url(base), QStringLiteral("series"), QStringLiteral("  The Office \n"))),
            "https://v3.example/catalog/series/top/search=The%20Office.json");
    // The base's own cfg segment stays in front, and a search goes to the catalog id top for
    // either type.
    EXPECT_EQ(wire(stremioUrls::search(url("https://a.example/cfg/"), QStringLiteral("movie"),
                                       QStringLiteral("x"))),
              "https://a.example/cfg/catalog/movie/top/search=x.json");
    // Letters outside ASCII stay letters (the URL layer sends them as UTF-8).
    EXPECT_EQ(stremioUrls::encodeComponent(QStringLiteral("Amélie & co")),
              QStringLiteral("Amélie%20%26%20co"));
    // In the fully encoded address é appears as its two UTF-8 bytes, C3 A9.
    EXPECT_EQ(wire(stremioUrls::search(url("https://v3.example"), QStringLiteral("movie"),
                                       QStringLiteral("Amélie"))),
              "https://v3.example/catalog/movie/top/search=Am%C3%A9lie.json");
    // The emoji is no letter and takes two UTF-16 units, which must be encoded together to give
    // the four bytes F0 9F 98 80; half a pair has no valid UTF-8 form.
    EXPECT_EQ(stremioUrls::encodeComponent(QStringLiteral("a~b.c_d-e😀")),
              QStringLiteral("a~b.c_d-e%F0%9F%98%80"));
}
