#include <gtest/gtest.h>

#include "ResolveWorld.h"
#include "resolve/LibraryNames.h"

using namespace qm;
using qm::test::drive;

namespace {

// No name may add a folder or step out of one.
void expectSafePath(const QString& name, int folders) {
    const QStringList parts = name.split(QLatin1Char('/'));
    EXPECT_EQ(parts.size(), folders + 1) << name.toStdString();
    for (const QString& part : parts) {
        EXPECT_NE(part, QStringLiteral("..")) << name.toStdString();
        EXPECT_NE(part, QStringLiteral(".")) << name.toStdString();
        EXPECT_FALSE(part.isEmpty()) << name.toStdString();
    }
}

SeriesSkeleton show(const QString& id, const QString& title, const QString& year) {
    SeriesSkeleton s;
    s.seriesId = id;
    s.title = title;
    s.year = year;
    return s;
}

EpisodeMeta episode(int season, int number) {
    EpisodeMeta e;
    e.season = season;
    e.episode = number;
    return e;
}

StreamCandidate candidate(const QString& url, const QString& filename, bool cached = true,
                          StreamProviderKind provider = StreamProviderKind::torrentio) {
    StreamCandidate c;
    c.url = url;
    c.filename = filename;
    c.isCached = cached;
    c.provider = provider;
    return c;
}

} // namespace

TEST(LibraryNames, FilmNamesFromOutsideTextStayOneFile) {
    struct Case {
        const char* title;
        const char* year;
        const char* file;
        const char* name;
    };
    const Case cases[] = {
        {"Alpha: Beta", "2019", "Alpha.Beta.2019.1080p.WEB.mp4", "Alpha - Beta (2019) {imdb-tt0000001}.mp4"},
        {"Alpha", "2019", "Alpha.2019.HDTV.ts", "Alpha (2019) {imdb-tt0000001}.mkv"},
        {"Alpha", "2019", "Alpha 2019 1080p", "Alpha (2019) {imdb-tt0000001}.mkv"},
        {"A/B: C", "2019", "x.mkv", "A-B - C (2019) {imdb-tt0000001}.mkv"},
        {"... Dots", "2019", "x.mkv", "Dots (2019) {imdb-tt0000001}.mkv"},
        {". . .", "2019", "x.mkv", " (2019) {imdb-tt0000001}.mkv"},
        {"Alpha", "", "x.mkv", "Alpha () {imdb-tt0000001}.mkv"},
        {"Брат 2", "2000", "x.mkv", "Брат 2 (2000) {imdb-tt0000001}.mkv"},
        {"Alpha", "2019/2020", "x.mkv", "Alpha (2019-2020) {imdb-tt0000001}.mkv"},
        {"Alpha", "../..", "x.mkv", "Alpha (-..) {imdb-tt0000001}.mkv"},
        {"../../etc/passwd", "2019", "x.mkv", "-..-etc-passwd (2019) {imdb-tt0000001}.mkv"},
    };
    for (const auto& c : cases) {
        const auto name = filmLibraryName(QString::fromUtf8(c.title), QString::fromUtf8(c.year),
                                          QStringLiteral("tt0000001"), QString::fromUtf8(c.file));
        ASSERT_TRUE(name) << c.title;
        EXPECT_EQ(*name, QString::fromUtf8(c.name));
        expectSafePath(*name, 0);
    }
    for (const char* id : {"tt1/../x", "kitsu:1", "tt", "TT0000001", "tt12a"})
        EXPECT_EQ(filmLibraryName(QStringLiteral("A"), QStringLiteral("2019"), QString::fromLatin1(id), {}),
                  std::nullopt)
            << id;
}

TEST(LibraryNames, EpisodesAreAShowFolderASeasonFolderAndAFile) {
    EXPECT_EQ(
        episodeLibraryName(show(QStringLiteral("tt0000001"), QStringLiteral("Alpha"), QStringLiteral("2019")),
                           episode(1, 2)),
        QStringLiteral("Alpha (2019) {imdb-tt0000001}/Season 01/Alpha (2019) - s01e02.mkv"));
    EXPECT_EQ(
        episodeLibraryName(show(QStringLiteral("tt0000001"), QStringLiteral("Alpha"), QStringLiteral("2019")),
                           episode(10, 112)),
        QStringLiteral("Alpha (2019) {imdb-tt0000001}/Season 10/Alpha (2019) - s10e112.mkv"));
    const auto odd = episodeLibraryName(
        show(QStringLiteral("tt0000002"), QStringLiteral("../Up: Down/Left"), QStringLiteral("2019–/..")),
        episode(1, 1));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, QStringLiteral(
                        "-Up - Down-Left (2019–-..) {imdb-tt0000002}/Season 01/-Up - Down-Left (2019–-..) "
                        "- s01e01.mkv"));
    expectSafePath(*odd, 2);
    EXPECT_EQ(episodeLibraryName(show(QStringLiteral("../tt1"), QStringLiteral("A"), QStringLiteral("2019")),
                                 episode(1, 1)),
              std::nullopt);
}

TEST(LibraryNames, MirrorsAreOtherCachedLinksToTheSameFile) {
    const QString f = QStringLiteral("Film.2019.1080p.mkv");
    const StreamCandidate chosen = candidate(QStringLiteral("A"), f);
    const std::vector<StreamCandidate> all{
        chosen,
        candidate(QStringLiteral("B"), f),
        candidate(QStringLiteral("COMET"), f, true, StreamProviderKind::comet),
        candidate(QStringLiteral("UNCACHED"), f, false),
        candidate(QStringLiteral("OTHER"), QStringLiteral("Film.2019.720p.mkv")),
        candidate(QStringLiteral("B"), f),
        candidate(QStringLiteral("A"), f),
        candidate(QStringLiteral("C"), f),
        candidate(QStringLiteral("D"), f),
    };
    EXPECT_EQ(mirrorURLs(chosen, all), (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(mirrorURLs(chosen, {chosen, all[2], all[3], all[4]}), std::nullopt);
    // A nameless release mirrors nothing.
    const StreamCandidate nameless = candidate(QStringLiteral("A"), QString());
    EXPECT_EQ(mirrorURLs(nameless, {nameless, candidate(QStringLiteral("B"), QString())}), std::nullopt);
}

struct FinalizeTest : test::ResolveWorld {};

TEST_F(FinalizeTest, AnExistingEntryGetsItsLinkAndKeepsEverythingElse) {
    LibraryTitle existing;
    existing.name = QStringLiteral("Show (2019) {imdb-tt0000001}/Season 01/Show (2019) - s01e02.mkv");
    existing.source = QStringLiteral("stremio");
    existing.subtitlePath = QStringLiteral("subs/show.srt");
    existing.subtitleLang = QStringLiteral("en");
    existing.subtitleState = SubtitleState::Synced;
    existing.seriesImdbId = QStringLiteral("tt0000001");
    existing.season = 1;
    existing.episode = 2;
    existing.mirrorURLs = QStringList{QStringLiteral("https://old.example/m")};
    const QString link = video(QStringLiteral("/ep"), 900'000'000);

    const LibraryTitle t =
        drive(resolver().finalize(candidate(link, QStringLiteral("Show.S01E02.1080p.mkv")), existing), clock);
    LibraryTitle expected = existing;
    expected.url = link;
    expected.size = 900'000'000;
    expected.sizeVerified = true;
    expected.resolveURL = link;
    expected.rdFilename = QStringLiteral("Show.S01E02.1080p.mkv");
    expected.resolvedAt = clock.now();
    EXPECT_EQ(t, expected);
}
