/*
 * Runs the resolver against fake addon, metadata, file and Real-Debrid servers, and checks which
 * verdict comes out for films and episodes. Tests publish rows and metadata, run a resolve under a
 * fake clock, then look at the outcome and at the requests the servers received. Rows are cached
 * per title, so a test that changes the rows of a title it has already resolved empties that cache
 * entry first. The last tests need no servers: they check how errors turn into verdicts and how
 * the delay between requests adapts.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "ResolveWorld.h"
#include "core/LibraryStore.h"
#include "release/QualityLevel.h"
#include "resolve/StreamResolver.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using qm::test::FakeStremioAddon;
using Reply = qm::test::FakeHttpServer::Reply;
using namespace qm::StreamResolver;
using Error = StremioResolver::ResolveError;

namespace {

const QString kFilm = QStringLiteral("tt0200001");
constexpr qint64 kGB = 1'000'000'000;

// Turns an outcome into text for failure messages. Each alternative with data returns from its own
// branch, so the last return is reached for Transient alone.
std::string describe(const ResolveOutcome& o) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Resolved>) return "resolved " + v.title.name.toStdString();
            if constexpr (std::is_same_v<V, NoStream>) return "noStream " + std::to_string(v.streamsSeen);
            if constexpr (std::is_same_v<V, Unreleased>)
                return "unreleased " + v.released.value_or(QStringLiteral("-")).toStdString() + " " +
                       v.year.toStdString();
            return "transient";
        },
        o);
}

// The fixture shared by the film and episode tests. GoogleTest builds a new one for each test, so
// a test may change the ranker without affecting the next.
struct ResolverTest : test::ResolveWorld {
    StreamRanker ranker{QualityLevel(QualityLevel::best).preference(), {}};

    void SetUp() override {
        ResolveWorld::SetUp();
        // The colon in the title is deliberate input for the naming checks: file names show it as
        // " - ".
        film(kFilm, QStringLiteral("Alpha: Beta"), QStringLiteral("2019"), QStringLiteral("2h"));
    }
    ResolveOutcome movie(bool allowTS = false, bool retryUncached = false) {
        return drive(resolveMovie(kFilm, addon(), ranker, allowTS, retryUncached, env()), clock);
    }
    // Replaces the film's rows at the addon. After an earlier resolve in the same test this shows
    // only once the "movie/" cache entry has been emptied.
    void rows(QJsonArray list) { torrentio.setStreams(QStringLiteral("movie"), kFilm, std::move(list)); }
    // A cached release of equal rank to its siblings (same size, same seeders, unknown group).
    QJsonObject release(const QString& group, qint64 linkSize,
                        const QString& resolution = QStringLiteral("1080p")) {
        // linkSize is the size behind the link and does not change the rank, so a test can make
        // one release unplayable with 1000 bytes and still know the order in which releases are
        // tried.
        return torrentioRow(QStringLiteral("Alpha.Beta.2019.%1.WEB-DL.x264-%2.mkv").arg(resolution, group),
                            linkSize, true, resolution);
    }
    // Counts the probes a release received. The path must spell the file name exactly as release()
    // does, or the count is 0 whatever the resolver did.
    int heads(const QString& group, const QString& resolution = QStringLiteral("1080p")) {
        return cdn.count("HEAD",
                         QStringLiteral("/resolve/realdebrid/%1/Alpha.Beta.2019.%2.WEB-DL.x264-%3.mkv")
                             .arg(kKey, resolution, group));
    }
    // An uncached Torrentio row whose link carries its torrent's hash.
    static QJsonObject uncachedRow(int n) {
        // Pads the number on the left with "a" to 40 characters: 1 becomes 39 times "a" and then
        // "1". As "a" is a hex digit, the result has the form of a torrent hash and differs for
        // each row.
        const QString hash = QStringLiteral("%1").arg(n, 40, 10, QLatin1Char('a'));
        return FakeStremioAddon::torrentioRow(
            QStringLiteral("Alpha.Beta.2019.1080p.WEB-DL.x264-U%1.mkv").arg(n), QStringLiteral("1080p"),
            QStringLiteral("2 GB"), 5, false,
            QStringLiteral("http://cdn.example/resolve/realdebrid/%1/%2/null/0/f.mkv").arg(kKey, hash));
    }
};

} // namespace

TEST_F(ResolverTest, AFilmResolvesToItsBestPlayableReleaseWithMirrors) {
    QJsonObject mirror = release(QStringLiteral("GRP"), 3 * kGB);
    // The same release under a second address. It becomes a mirror of the winner, while the
    // equally ranked OTHER release is a different file and must not appear among the mirrors.
    mirror[QStringLiteral("url")] = video(QStringLiteral("/mirror"), 3 * kGB);
    rows({release(QStringLiteral("GRP"), 3 * kGB), mirror, release(QStringLiteral("OTHER"), 3 * kGB)});

    const ResolveOutcome o = movie();
    ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
    const LibraryTitle& t = std::get<Resolved>(o).title;
    EXPECT_EQ(t.name, QStringLiteral("Alpha - Beta (2019) {imdb-tt0200001}.mkv"));
    // Releases of equal rank keep the order of the rows, so the first GRP row wins and its own
    // link is the main address.
    EXPECT_EQ(
        t.url,
        QStringLiteral(
            "http://cdn.example/resolve/realdebrid/RDTESTKEY/Alpha.Beta.2019.1080p.WEB-DL.x264-GRP.mkv"));
    EXPECT_EQ(t.size, 3 * kGB);
    EXPECT_EQ(t.rdFilename, QStringLiteral("Alpha.Beta.2019.1080p.WEB-DL.x264-GRP.mkv"));
    EXPECT_EQ(t.mirrorURLs, QStringList{QStringLiteral("http://cdn.example/mirror")});
    EXPECT_EQ(t.altVersion, std::nullopt); // a 1080p winner has no companion

    // Stored in the library, its addresses hold no Real-Debrid key; the key of the moment goes back in.
    LibraryStore library(dir.filePath(QStringLiteral("library.json")));
    const LibraryTitle stored = library.upsert(t);
    // The library file is read from disk below, so the write has to be finished first.
    library.waitForPendingWrites();
    QFile file(library.fileURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains(kKey.toUtf8()));
    // Putting the key back must restore the title exactly, addresses included; otherwise a stored
    // title could not be played later.
    EXPECT_EQ(stored.withKey(kKey), t);
}

TEST_F(ResolverTest, A4KWinnerKeepsTheFirst1080pOfTheWholeRankingAsItsCompanion) {
    // Six 2160p releases come before the 1080p one. A resolve tries at most four candidates, so
    // the companion can only be found by searching the whole ranking and not just the candidates.
    QJsonArray list{release(QStringLiteral("UHD"), 20 * kGB, QStringLiteral("2160p"))};
    for (int i = 0; i < 5; ++i)
        list.append(release(QStringLiteral("Q%1").arg(i), 8 * kGB, QStringLiteral("2160p")));
    // The size text "big" cannot be read as a number, which forces the estimated size for the
    // companion.
    QJsonObject hd = test::FakeStremioAddon::torrentioRow(
        QStringLiteral("Alpha Beta 2019 1080p WEB-DL x264 HD"), QStringLiteral("1080p"),
        QStringLiteral("big"), 42, true, QStringLiteral("http://cdn.example/hd"));
    list.append(hd);
    rows(list);

    const ResolveOutcome o = movie();
    ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
    const auto& alt = std::get<Resolved>(o).title.altVersion;
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->name, QStringLiteral("Alpha - Beta (2019) {imdb-tt0200001} - 1080p.mkv"));
    EXPECT_EQ(alt->resolveURL, QStringLiteral("http://cdn.example/hd"));
    EXPECT_EQ(alt->size, AltStreamVersion::kEstimatedSize); // "big" is no size
    EXPECT_EQ(alt->sizeVerified, false);
    EXPECT_EQ(alt->resolvedAt, clock.now());
    EXPECT_EQ(cdn.count("HEAD", QStringLiteral("/hd")), 0); // offered as it is, never probed

    // The companion alone, for a film already in the library; nothing beside a 1080p best.
    const auto companion = drive(resolveCompanion(kFilm, addon(), ranker, false, env()), clock);
    ASSERT_TRUE(companion);
    EXPECT_EQ(companion->name, alt->name);
    // With this preference the best release is the 1080p one itself, so there is nothing to offer
    // beside it.
    ranker.preference = QualityLevel(QualityLevel::balanced).preference();
    EXPECT_EQ(drive(resolveCompanion(kFilm, addon(), ranker, false, env()), clock), std::nullopt);
    // No rows were published for this id, and a film without streams gives no companion instead of
    // an error.
    EXPECT_EQ(drive(resolveCompanion(QStringLiteral("tt0299999"), addon(), ranker, false, env()), clock),
              std::nullopt);
}

// Runs one film through a table of situations. The number in NoStream is how many streams were
// seen: 0 when nothing but junk came back, 2 when ranking dropped two real rows, and -1 when the
// verdict comes with no count.
TEST_F(ResolverTest, EveryOutcomeOfAFilm) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        ResolveOutcome expected;
        bool allowTS = false;
    };
    // Rows whose file name ends in .exe, which do not count as streams of the film.
    const auto junk = [&](int n) {
        QJsonArray list;
        for (int i = 0; i < n; ++i)
            list.append(torrentioRow(QStringLiteral("Alpha.2019.%1.exe").arg(i), 1000));
        return list;
    };
    const Case cases[] = {
        {"only junk files", [&] { rows(junk(2)); }, NoStream{0}},
        {"rows, none of them usable",
         [&] {
             // One junk row and one row that looks like a release but has a magnet link in place
             // of a playable address. Compared with junk alone this changes the verdict from
             // NoStream{0} to Transient, so the film is not written off.
             QJsonArray list = junk(1);
             list.append(test::FakeStremioAddon::torrentioRow(QStringLiteral("A"), QStringLiteral("1080p"),
                                                              QStringLiteral("1 GB"), 1, true,
                                                              QStringLiteral("magnet:?x")));
             rows(list);
         },
         Transient{}},
        {"only camera recordings",
         [&] { rows({torrentioRow(QStringLiteral("Alpha.Beta.2019.CAM.x264-REC.mkv"), 2 * kGB)}); },
         Unreleased{std::nullopt, QStringLiteral("2019")}},
        {"ranking keeps nothing (uncached only)",
         [&] {
             // movie() leaves retryUncached off here, so ranking drops both rows but still reports
             // that it saw two.
             rows({uncachedRow(1), uncachedRow(2)});
         },
         NoStream{2}},
        {"every candidate unplayable",
         [&] {
             // Both links answer, but with 1000 bytes, far too little for a film of two hours.
             rows({release(QStringLiteral("A"), 1000), release(QStringLiteral("B"), 1000)});
         },
         NoStream{-1}},
        {"not released yet",
         [&] {
             // The date lies after the fake clock's present. The date and year reported are those
             // of this metadata, not those set by film().
             cinemeta.setMeta(QStringLiteral("movie"), kFilm,
                              {{QStringLiteral("name"), QStringLiteral("Alpha")},
                               {QStringLiteral("year"), QStringLiteral("2026")},
                               {QStringLiteral("released"), QStringLiteral("2026-05-01T00:00:00.000Z")}});
         },
         Unreleased{QStringLiteral("2026-05-01T00:00:00.000Z"), QStringLiteral("2026")}},
        {"unknown to Cinemeta", [&] { cinemeta.setMeta(QStringLiteral("movie"), kFilm, {}); }, NoStream{-1}},
        {"every provider down",
         [&] {
             // A provider that fails says nothing about the film, so this must not end as
             // NoStream.
             torrentio.server().onRegex("GET", QStringLiteral(".*/stream/.*")).reply(Reply::withStatus(503));
         },
         Transient{}},
        // A page Cinemeta did not mean (a proxy's, a cut-off one) says nothing about the film.
        {"Cinemeta's reply does not decode",
         [&] {
             cinemeta.server()
                 .on("GET", QStringLiteral("/meta/movie/") + kFilm + QStringLiteral(".json"))
                 .reply(Reply::text("<html>busy</html>"));
         },
         Transient{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the resolver would go on using the rows cached by the case before.
        cache->store({}, QStringLiteral("movie/") + kFilm);
        // Restores the usual metadata, since some cases replace it. The rows at the addon are not
        // reset, so a case that depends on its rows has to publish them itself.
        film(kFilm, QStringLiteral("Alpha: Beta"), QStringLiteral("2019"), QStringLiteral("2h"));
        c.setUp();
        const ResolveOutcome o = movie(c.allowTS);
        EXPECT_EQ(o, c.expected) << describe(o);
    }
}

TEST_F(ResolverTest, AtMostFourCandidatesAndOnlyUnplayableOnesAreSkipped) {
    QJsonArray list;
    for (const char* g : {"A", "B", "C", "D", "E", "F"})
        list.append(release(QString::fromLatin1(g), 1000)); // all too small to be the film
    rows(list);
    EXPECT_EQ(movie(), ResolveOutcome(NoStream{-1}));
    // Each of the first four is probed exactly once, and then the resolve gives up although E and
    // F are left.
    for (const char* g : {"A", "B", "C", "D"})
        EXPECT_EQ(heads(QString::fromLatin1(g)), 1) << g;
    EXPECT_EQ(heads(QStringLiteral("E")) + heads(QStringLiteral("F")), 0);

    // A passing failure of the second ends the resolve: the third is never tried.
    cache->store({}, QStringLiteral("movie/") + kFilm);
    rows({release(QStringLiteral("G"), 1000), release(QStringLiteral("H"), 3 * kGB),
          release(QStringLiteral("I"), 3 * kGB)});
    cdn.fail(QStringLiteral("/resolve/realdebrid/RDTESTKEY/Alpha.Beta.2019.1080p.WEB-DL.x264-H.mkv"), 503);
    EXPECT_EQ(movie(), ResolveOutcome(Transient{}));
    EXPECT_EQ(heads(QStringLiteral("I")), 0);
}

TEST_F(ResolverTest, TheUncachedRetryTriesOnlyTheBestAndRefusalsMeanNoStream) {
    // The two rows differ only in number and hash, so the first one ranks best and is the one sent
    // to Real-Debrid.
    rows({uncachedRow(1), uncachedRow(2)});
    rd.failWith(404);
    EXPECT_EQ(movie(false, true), ResolveOutcome(NoStream{-1}));
    // A single addMagnet request shows that the second row was not tried after the first was
    // refused.
    EXPECT_EQ(rd.server().requestsTo(QStringLiteral("/rest/1.0/torrents/addMagnet")).size(), 1);
    EXPECT_TRUE(loggedPart(QStringLiteral("[resolve] RD refused Alpha.Beta.2019.1080p.WEB-DL.x264-U1.mkv")));

    // Real-Debrid has it: the direct link.
    rd.failWith(std::nullopt);
    const ResolveOutcome o = movie(false, true);
    ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
    EXPECT_TRUE(std::get<Resolved>(o).title.url.contains(QLatin1String("download.real-debrid.com")));
}

// MediaFusion's film rows (and Comet's uncached ones) name no file of their torrent, which may be a
// collection whose largest video is another film: the film is the video named for it, and a collection
// none of whose videos is named for it holds nothing of it, so the next candidate is tried. Alike by the
// uncached path and by Real-Debrid after the addon's link failed (a placeholder, or no answer).
TEST_F(ResolverTest, AFilmOutOfACollectionIsTheVideoNamedForItOrNone) {
    publishExtras(false, true);
    // One torrent with several videos, and the film that is wanted from it.
    struct Collection {
        const char* title;
        const char* year;
        const char* release;
        QJsonArray files;
        // Counted from 1, as in Real-Debrid's file selection: 4 is the fourth entry of files.
        // Empty when no video is named for the film.
        std::optional<int> film; // the file that plays it
    };
    const QString mi = QStringLiteral("/Mission.Impossible.1-8.1996-2025.1080p.BluRay.x264-Grp/");
    const QString ko = QStringLiteral("/Knives Out Trilogy (2019-2025) 1080p/");
    // In the collections that hold the film, its file is never the largest, so choosing by size
    // would fail. For the first film the largest video is Dead Reckoning with 6.1 GB, while the
    // right one is file 4 with 5.2 GB.
    const Collection collections[] = {
        {"Mission: Impossible \u2013 The Final Reckoning", "2025",
         "Mission.Impossible.1-8.1996-2025.1080p.BluRay.x264-Grp",
         torrentFiles(
             {{mi + QStringLiteral("Mission.Impossible.1996.1080p.BluRay.x264-Grp.mkv"), 2'200'000'000},
              {mi + QStringLiteral("Mission.Impossible.Fallout.2018.1080p.BluRay.x264-Grp.mkv"),
               4'400'000'000},
              {mi + QStringLiteral("Mission.Impossible.Dead.Reckoning.Part.One.2023.1080p.BluRay.x264-"
                                   "Grp.mkv"),
               6'100'000'000},
              {mi + QStringLiteral("Mission.Impossible.The.Final.Reckoning.2025.1080p.WEB-DL.x264-Grp.mkv"),
               5'200'000'000},
              {mi + QStringLiteral("Sample/sample.mkv"), 50'000'000}}),
         4},
        {"Wake Up Dead Man: A Knives Out Mystery", "2025", "Knives Out Trilogy (2019-2025) 1080p",
         torrentFiles(
             {{ko + QStringLiteral("Knives Out (2019) 1080p.mkv"), 3'900'000'000},
              {ko + QStringLiteral("Glass Onion - A Knives Out Mystery (2022) 1080p.mkv"), 5'000'000'000},
              {ko + QStringLiteral("Wake Up Dead Man (2025) 1080p.mkv"), 4'200'000'000}}),
         3},
        // The film's file goes without its year, the other film's has one a year before.
        {"Wicked: For Good", "2025", "Wicked Duology 2024-2025 1080p",
         torrentFiles({{QStringLiteral("/Wicked/Wicked.2024.1080p.BluRay.x264-Grp.mkv"), 9'000'000'000},
                       {QStringLiteral("/Wicked/Wicked.For.Good.1080p.WEB-DL.x264-Grp.mkv"), 7'000'000'000}}),
         2},
        // The sequel goes without its year and the film's own file is named otherwise.
        {"Frozen", "2013", "Frozen Duology 1080p",
         torrentFiles({{QStringLiteral("/Frozen/Frozen.II.1080p.WEB-DL.x264-Grp.mkv"), 6'000'000'000},
                       {QStringLiteral("/Frozen/gckfz-1080p.mkv"), 5'000'000'000}}),
         std::nullopt},
        {"Alpha: Beta", "2019", "Alpha Trilogy 2019 1080p",
         torrentFiles({{QStringLiteral("/Alpha Trilogy/Part1.mkv"), 4'000'000'000},
                       {QStringLiteral("/Alpha Trilogy/Part2.mkv"), 5'000'000'000}}),
         std::nullopt},
    };
    // The three ways to reach Real-Debrid: the uncached retry, a link that serves a placeholder,
    // and a link that does not answer. Each collection goes through all three and must give the
    // same choice of file.
    enum class Path { uncached, placeholderLink, deadLink };
    const QString hash = QStringLiteral("c011ec7101c011ec7101c011ec7101c011ec7101");
    const QString single = video(QStringLiteral("/single"), 3 * kGB);
    // At 1000 bytes this cannot be the film, so the link counts as a placeholder.
    video(QStringLiteral("/playback/%1/placeholder").arg(hash), 1000);
    // Unlike the 503 in the test of the four candidates, this one does not end the resolve:
    // Real-Debrid is asked for the torrent next.
    cdn.fail(QStringLiteral("/playback/%1/dead").arg(hash), 503);
    int run = 0;
    for (const Collection& c : collections) {
        for (const Path path : {Path::uncached, Path::placeholderLink, Path::deadLink}) {
            SCOPED_TRACE(std::string(c.title) + " by path " + std::to_string(int(path)));
            // A new id for each run, from tt0200101 to tt0200115, keeps rows cached for one run
            // from being used by the next.
            const QString id = QStringLiteral("tt02001%1").arg(++run, 2, 10, QLatin1Char('0'));
            film(id, QString::fromUtf8(c.title), QString::fromLatin1(c.year), QStringLiteral("2h"));
            const QString link = path == Path::placeholderLink ? QStringLiteral("/placeholder")
                                 : path == Path::deadLink      ? QStringLiteral("/dead")
                                                               : QStringLiteral("/uncached");
            // The row names the collection and not the file, so the resolver learns about the
            // videos only from Real-Debrid's file list.
            QJsonArray list{FakeStremioAddon::mediafusionRow(
                QString::fromUtf8(c.release), QStringLiteral("1080p"), 20 * kGB, 50, path != Path::uncached,
                QStringLiteral("http://cdn.example/playback/%1%2").arg(hash, link))};
            // The next candidate: a lesser release of the film alone, whose link plays.
            if (path != Path::uncached)
                list.append(FakeStremioAddon::mediafusionRow(
                    QStringLiteral("%1 %2 720p WEB")
                        .arg(QString::fromUtf8(c.title), QString::fromLatin1(c.year)),
                    QStringLiteral("720p"), 3 * kGB, 5, true, single));
            mediafusion.setStreams(QStringLiteral("movie"), id, list);
            rd.nextTorrentId = QStringLiteral("T%1").arg(run);
            // Real-Debrid first waits for a choice of files and then reports the torrent as
            // downloaded, so the choice has to be made between the two states.
            rd.scriptTorrent(rd.nextTorrentId,
                             {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                             c.files);
            // The fake server collects selections across runs, and the checks below must see only
            // those of this run.
            rd.selections.clear();

            const ResolveOutcome o =
                drive(resolveMovie(id, addon(), ranker, false, path == Path::uncached, env()), clock);
            if (c.film) {
                ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
                EXPECT_TRUE(
                    std::get<Resolved>(o).title.url.contains(QLatin1String("download.real-debrid.com")));
                // Comparing the whole list proves that one file was selected, once, and that it
                // was the right one.
                EXPECT_EQ(rd.selections, QStringList{QString::number(*c.film)});
            } else if (path == Path::uncached) {
                EXPECT_EQ(o, ResolveOutcome(NoStream{-1})) << describe(o); // the uncached retry tries one
                // Nothing may be selected when no video fits; a selection here would mean that
                // another film was about to be played.
                EXPECT_TRUE(rd.selections.isEmpty());
            } else {
                ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
                // The collection was given up and the 720p release played from its own link,
                // without a detour through Real-Debrid.
                EXPECT_EQ(std::get<Resolved>(o).title.url, single);
                EXPECT_TRUE(rd.selections.isEmpty());
            }
        }
    }
}

// Resolves one episode in changing situations. The steps share one show and one stream id, so the
// "series/" cache entry is emptied before each change of rows or replies.
TEST_F(ResolverTest, EveryOutcomeOfAnEpisode) {
    SeriesSkeleton show;
    show.seriesId = QStringLiteral("tt0300001");
    show.title = QStringLiteral("Harbor");
    // The open dash marks a series that is still running. It is kept in folder and file names,
    // which lets the naming checks below tell this year from a plain "2021".
    show.year = QStringLiteral("2021–");
    EpisodeMeta aired;
    aired.season = 1;
    aired.episode = 2;
    aired.released = QStringLiteral("2025-01-01T00:00:00.000Z");
    // Copies the aired episode and changes only number and date. The fake clock stands between the
    // two dates, so one is out and the other is not.
    EpisodeMeta coming = aired;
    coming.episode = 3;
    coming.released = QStringLiteral("2026-02-01T00:00:00.000Z");
    // Series streams are looked up by show id, season and episode, here season 1, episode 2.
    const QString id = QStringLiteral("tt0300001:1:2");
    // An existing library entry can be passed along; without one the title is named from the show
    // alone.
    const auto episode = [&](const EpisodeMeta& e, std::optional<LibraryTitle> existing = std::nullopt) {
        return drive(StreamResolver::resolveEpisode(show, e, existing, addon(), ranker, false, env()), clock);
    };
    const QJsonObject good = torrentioRow(QStringLiteral("Harbor.S01E02.1080p.WEB-DL.x264-GRP.mkv"), kGB);

    torrentio.setStreams(QStringLiteral("series"), id, {good});
    ResolveOutcome o = episode(aired);
    ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
    LibraryTitle t = std::get<Resolved>(o).title;
    // Season and episode are padded to two digits, and the path is show folder, season folder,
    // file.
    EXPECT_EQ(t.name,
              QStringLiteral("Harbor (2021–) {imdb-tt0300001}/Season 01/Harbor (2021–) - s01e02.mkv"));
    EXPECT_EQ(t.seriesImdbId, QStringLiteral("tt0300001"));
    EXPECT_EQ(t.season, 1);
    EXPECT_EQ(t.episode, 2);
    EXPECT_EQ(t.size, kGB);

    // An entry waiting for its link keeps its name; one that has a link is named from the skeleton.
    LibraryTitle waiting;
    // Has "2021" without the dash, so the result shows whether the name came from this entry or
    // from the skeleton.
    waiting.name = QStringLiteral("Harbor (2021) {imdb-tt0300001}/Season 01/Harbor (2021) - s01e02.mkv");
    waiting.subtitleLang = QStringLiteral("en");
    o = episode(aired, waiting);
    ASSERT_TRUE(std::holds_alternative<Resolved>(o)) << describe(o);
    EXPECT_EQ(std::get<Resolved>(o).title.name, waiting.name);
    EXPECT_EQ(std::get<Resolved>(o).title.subtitleLang, QStringLiteral("en"));
    // With an address the entry no longer counts as waiting, so the same call now gives the
    // skeleton's name.
    waiting.url = QStringLiteral("https://old.example/x");
    EXPECT_EQ(std::get<Resolved>(episode(aired, waiting)).title.name, t.name);

    // No rows were published for episode 3: the release date alone settles this verdict.
    EXPECT_EQ(episode(coming), ResolveOutcome(Unreleased{coming.released, QStringLiteral("2021–")}));

    cache->store({}, QStringLiteral("series/") + id);
    torrentio.setStreams(QStringLiteral("series"), id, {});
    EXPECT_EQ(episode(aired), ResolveOutcome(NoStream{0}));
    cache->store({}, QStringLiteral("series/") + id);
    torrentio.setStreams(QStringLiteral("series"), id,
                         {torrentioRow(QStringLiteral("Harbor.S01E02.CAM.x264-REC.mkv"), kGB)});
    EXPECT_EQ(episode(aired), ResolveOutcome(Transient{})); // episodes have no recordings rule
    cache->store({}, QStringLiteral("series/") + id);
    // The link holds 10 bytes, so the only candidate is unplayable, which is a verdict about the
    // episode and not a passing fault.
    torrentio.setStreams(QStringLiteral("series"), id,
                         {torrentioRow(QStringLiteral("Harbor.S01E02.1080p.x264-A.mkv"), 10)});
    EXPECT_EQ(episode(aired), ResolveOutcome(NoStream{-1}));
    cache->store({}, QStringLiteral("series/") + id);
    torrentio.server().onRegex("GET", QStringLiteral(".*/stream/.*")).reply(Reply::withStatus(503));
    EXPECT_EQ(episode(aired), ResolveOutcome(Transient{}));
}

// Errors that say something about the title become NoStream, while network trouble and unfinished
// downloads become Transient and leave the question open. The count is -1 because an error does
// not carry the number of streams seen.
TEST(StreamResolverVerdicts, ErrorsMapToVerdicts) {
    using C = Error::Case;
    const std::pair<C, ResolveOutcome> cases[] = {
        {C::badLink, NoStream{-1}},
        {C::episodeRequired, NoStream{-1}},
        {C::noMeta, NoStream{-1}},
        {C::noPlayableStream, NoStream{-1}},
        {C::onlyRecordings, NoStream{-1}},
        {C::metaNetworkError, Transient{}},
        {C::catalogUnavailable, Transient{}},
        {C::cdnUnavailable, Transient{}},
        {C::stillDownloading, Transient{}},
    };
    for (const auto& [c, verdict] : cases)
        EXPECT_EQ(outcome(Error(c)), verdict) << Error::description(c).toStdString();
    // This error carries a date and a year, and both must reach the verdict unchanged.
    EXPECT_EQ(outcome(Error::notReleasedYet(QStringLiteral("2030-01-01"), QStringLiteral("2030"))),
              ResolveOutcome(Unreleased{QStringLiteral("2030-01-01"), QStringLiteral("2030")}));
    // An unknown exception proves nothing about the title, so it counts as passing trouble.
    EXPECT_EQ(outcome(std::make_exception_ptr(std::runtime_error("x"))), ResolveOutcome(Transient{}));
    // A cancellation is no verdict at all. It is thrown on, so the caller stops instead of
    // recording a result.
    EXPECT_THROW(outcome(std::make_exception_ptr(Cancelled())), Cancelled);
}

TEST(StreamResolverVerdicts, PaceShrinksOnAnswersAndDoublesOnTrouble) {
    ResolvePace pace;
    EXPECT_DOUBLE_EQ(pace.delay, 0.7);
    pace.answered();
    // An answer multiplies the delay by 0.92: 0.7 becomes 0.644, and after three answers it is
    // about 0.545.
    EXPECT_NEAR(pace.delay, 0.644, 1e-9);
    pace.answered();
    pace.answered();
    EXPECT_NEAR(pace.delay, 0.545, 1e-3);
    pace.backOff();
    // Trouble doubles the current delay, not the starting one: 0.545 becomes about 1.09.
    EXPECT_NEAR(pace.delay, 1.09, 1e-2);
    for (int i = 0; i < 10; ++i)
        pace.backOff();
    // The upper limit. From 1.09 the delay goes to 2.18 and 4.36, and the third doubling would
    // pass 8, so it stays there however often backOff() is called.
    EXPECT_DOUBLE_EQ(pace.delay, 8);
    for (int i = 0; i < 100; ++i)
        pace.answered();
    // The lower limit. From 8 it takes 35 answers to get there, and the others change nothing.
    EXPECT_DOUBLE_EQ(pace.delay, 0.45);
}
