/*
 * Checks how library paths are built from untrusted titles, years, ids and release names, how
 * spare links for a chosen release are picked, and how a finished resolve is written into an
 * existing library entry. The naming tests call the functions directly with small hand-made shows,
 * episodes and candidates, and compare whole strings, so a change of spacing or order fails. A
 * shared helper then checks that the result has the expected number of folders. The last test
 * needs a simulated clock and a served video, so it runs in a fixture of its own.
 */
#include <gtest/gtest.h>

#include "ResolveWorld.h"
#include "resolve/LibraryNames.h"

using namespace qm;
using qm::test::drive;

namespace {

// No name may add a folder or step out of one.
void expectSafePath(const QString& name, int folders) {
    // The split keeps empty parts, so a leading, trailing or doubled slash shows up both in the
    // count and as an empty part. Two folders and a file make three parts.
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

// The defaults make a cached Torrentio candidate, so a call spells out only what sets its row
// apart.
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
    // A colon becomes a spaced dash and a slash a plain one, then leading dots and blanks go:
    // "../../etc/passwd" turns into "..-..-etc-passwd" and ends as "-..-etc-passwd". A title of
    // dots alone leaves nothing before the year, yet the name still stands. Of the release's
    // extension, .mp4 is kept, while .ts or no extension at all gives .mkv.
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
        // An assertion rather than an expectation, because the next line dereferences the
        // optional.
        ASSERT_TRUE(name) << c.title;
        EXPECT_EQ(*name, QString::fromUtf8(c.name));
        expectSafePath(*name, 0);
    }
    // An id must be lower-case "tt" followed by digits and nothing else. A bad one gives no name
    // at all, where a bad title is cleaned, since the id goes into the tag that identifies the
    // film.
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
    // Two digits are a minimum width, not a limit: season 1 is padded to 01, while episode 112
    // keeps its three digits.
    EXPECT_EQ(
        episodeLibraryName(show(QStringLiteral("tt0000001"), QStringLiteral("Alpha"), QStringLiteral("2019")),
                           episode(10, 112)),
        QStringLiteral("Alpha (2019) {imdb-tt0000001}/Season 10/Alpha (2019) - s10e112.mkv"));
    // Title and year are cleaned apart. The title goes from "..-Up - Down-Left" to "-Up -
    // Down-Left" by losing its leading dots; the year keeps the dots it has at its end, which are
    // harmless once the slash before them is a dash.
    const auto odd = episodeLibraryName(
        show(QStringLiteral("tt0000002"), QStringLiteral("../Up: Down/Left"), QStringLiteral("2019–/..")),
        episode(1, 1));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, QStringLiteral(
                        "-Up - Down-Left (2019–-..) {imdb-tt0000002}/Season 01/-Up - Down-Left (2019–-..) "
                        "- s01e01.mkv"));
    expectSafePath(*odd, 2);
    // A show's id is held to the same form as a film's.
    EXPECT_EQ(episodeLibraryName(show(QStringLiteral("../tt1"), QStringLiteral("A"), QStringLiteral("2019")),
                                 episode(1, 1)),
              std::nullopt);
}

// The engine serves no name with a control character or of more than 255 bytes: such a title would be
// left out of the library without a word. Control characters go; a long title is cut on a character
// boundary, and the year, the id tag and the extension stay.
TEST(LibraryNames, EveryNameIsOneTheFileSystemCanHold) {
    // The limit is on the UTF-8 bytes of one path part, not on characters or on the whole path.
    // The round trip finds a split emoji: half a surrogate pair does not survive conversion to
    // UTF-8 and back, so the strings would differ.
    const auto fits = [](const QString& name) {
        for (const QString& part : name.split(u'/')) {
            const QByteArray bytes = part.toUtf8();
            EXPECT_LE(bytes.size(), 255) << part.toStdString();
            EXPECT_EQ(QString::fromUtf8(bytes), part) << "cut inside a character";
            for (const QChar c : part)
                EXPECT_NE(c.category(), QChar::Other_Control) << part.toStdString();
        }
    };
    const QString id = QStringLiteral("tt0000001");
    // All ASCII, so its 28 characters are also 28 bytes, and 255 - 28 = 227 bytes are left for the
    // title.
    const QString tag = QStringLiteral(" (2019) {imdb-tt0000001}.mkv");
    struct Case {
        const char* what;
        QString title;
        QString expectedStart; // of the name
        qsizetype bytes;       // of the name
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xAC"); // 4 bytes, a surrogate pair
    // With 227 bytes for the title, two-byte letters fit 113 times (226 bytes, 254 in all) and
    // four-byte emoji 56 times (224, 252 in all); the odd bytes stay unused rather than hold part
    // of a character. In the last case the cut falls just after the blank, which is dropped too,
    // so the name ends at 254. The zero character is added apart because a C string would end at
    // it.
    const Case cases[] = {
        {"controls", QString::fromUtf8("Alpha\nBeta\t\x7f\xc2\x85") + QChar(0) + QStringLiteral("!"),
         QStringLiteral("AlphaBeta!") + tag, 10 + tag.size()},
        {"ASCII", QString(300, u'a'), QString(255 - tag.size(), u'a') + tag, 255},
        {"two-byte letters", QString(200, QChar(0xe9)), QString((255 - tag.size()) / 2, QChar(0xe9)) + tag,
         (255 - tag.size()) / 2 * 2 + tag.size()},
        {"emoji", emoji.repeated(70), emoji.repeated((255 - tag.size()) / 4) + tag,
         (255 - tag.size()) / 4 * 4 + tag.size()},
        {"blank at the cut", QString(255 - tag.size() - 1, u'a') + QStringLiteral(" bcd"),
         QString(255 - tag.size() - 1, u'a') + tag, 255 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = filmLibraryName(c.title, QStringLiteral("2019"), id, QStringLiteral("x.mkv"));
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, c.expectedStart);
        EXPECT_EQ(name->toUtf8().size(), c.bytes);
        fits(*name);
    }

    // A 1080p companion, an episode's folder and file, a year that is no year.
    const auto companion =
        filmName(QString(300, u'b'), QStringLiteral("2019"), id, QStringLiteral(" - 1080p.mp4"));
    ASSERT_TRUE(companion);
    // The caller's ending, label and extension together, survives the cut; only the title gives
    // way.
    EXPECT_TRUE(companion->endsWith(QStringLiteral("b (2019) {imdb-tt0000001} - 1080p.mp4")));
    fits(*companion);
    const auto longYear =
        filmLibraryName(QStringLiteral("Alpha"), QString(400, u'9'), id, QStringLiteral("x.mkv"));
    ASSERT_TRUE(longYear);
    // The year has a limit of its own, 32 characters. Without one, 400 digits would fill the part
    // by themselves and no cut of the title could make room.
    EXPECT_EQ(*longYear,
              QStringLiteral("Alpha (") + QString(32, u'9') + QStringLiteral(") {imdb-tt0000001}.mkv"));
    const auto ep =
        episodeLibraryName(show(QStringLiteral("tt0000002"), QString(300, u'c') + QStringLiteral("\r\n"),
                                QStringLiteral("2021")),
                           episode(3, 4));
    ASSERT_TRUE(ep);
    fits(*ep);
    const QStringList parts = ep->split(u'/');
    ASSERT_EQ(parts.size(), 3);
    EXPECT_TRUE(parts[0].endsWith(QStringLiteral("c (2021) {imdb-tt0000002}")));
    EXPECT_EQ(parts[1], QStringLiteral("Season 03"));
    EXPECT_TRUE(parts[2].endsWith(QStringLiteral("c (2021) - s03e04.mkv")));
    // Folder and file are cut separately, as their endings differ. The file's ending takes 20
    // bytes and leaves 235 for the title; with the folder's 24-byte ending the same title would
    // make 259.
    EXPECT_EQ(parts[2].toUtf8().size(), 255);
    // An id no name can hold is no IMDb id.
    EXPECT_EQ(filmLibraryName(QStringLiteral("A"), QStringLiteral("2019"),
                              QStringLiteral("tt") + QString(260, u'1'), QStringLiteral("x.mkv")),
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
    // B is listed once though it is offered twice, the chosen link is not its own mirror, and the
    // Comet, uncached and differently named rows are left out. D would qualify, but two mirrors
    // are the most, taken in list order.
    EXPECT_EQ(mirrorURLs(chosen, all), (QStringList{QStringLiteral("B"), QStringLiteral("C")}));
    // With nothing left the result is an absent value, not an empty list.
    EXPECT_EQ(mirrorURLs(chosen, {chosen, all[2], all[3], all[4]}), std::nullopt);
    // A nameless release mirrors nothing.
    const StreamCandidate nameless = candidate(QStringLiteral("A"), QString());
    // Two empty names compare equal, so without a rule for them unrelated releases would count as
    // the same file.
    EXPECT_EQ(mirrorURLs(nameless, {nameless, candidate(QStringLiteral("B"), QString())}), std::nullopt);
}

// Gives these tests a suite name of their own on top of the shared world.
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
    // Starts from a copy and changes six fields, so the comparison also fails if finalize touches
    // the subtitles, the episode numbers or the old mirror list.
    LibraryTitle expected = existing;
    expected.url = link;
    expected.size = 900'000'000;
    expected.sizeVerified = true;
    expected.resolveURL = link;
    expected.rdFilename = QStringLiteral("Show.S01E02.1080p.mkv");
    expected.resolvedAt = clock.now();
    EXPECT_EQ(t, expected);
}
