/*
 * Checks how cached addon rows become stream candidates and which of those go on to ranking. The
 * tests write rows by hand, run them through buildCandidates on a resolver made for that one call,
 * and read the resulting set: the kept streams, the counts of fakes and recordings, and the
 * early-release flag. Some go further and put streams into a Resolution, whose rankableStreams
 * leaves out releases by what the whole pool looks like.
 */
#include <gtest/gtest.h>

#include "resolve/StremioResolver.h"

using namespace qm;

namespace {

CachedStream row(const QString& provider, const QString& name, const std::optional<QString>& filename,
                 const std::optional<QString>& title = std::nullopt,
                 std::optional<qint64> bytes = std::nullopt) {
    CachedStream r;
    r.provider = provider;
    r.name = name;
    // A row without a file name still gets an address, ending in x, so the tests can dereference
    // url on every row made here.
    r.url = QStringLiteral("https://cdn.example/") + filename.value_or(QStringLiteral("x"));
    r.filename = filename;
    r.title = title;
    r.bytes = bytes;
    return r;
}

// A cached Torrentio row of the given release.
CachedStream cached(const QString& release) {
    return row(QStringLiteral("torrentio"), QStringLiteral("[RD+] Torrentio\n1080p"), release);
}

// With the defaults, recordings are dropped, no year filter runs and no bit rate can be judged; a
// test passes only what its rule needs.
StremioResolver::CandidateSet build(const std::vector<CachedStream>& rows, bool allowTS = false,
                                    std::optional<QString> year = std::nullopt, const QString& title = {},
                                    std::optional<int> runtimeMinutes = std::nullopt) {
    const StremioResolver resolver(QUrl(QStringLiteral("https://t.example/")), allowTS);
    return resolver.buildCandidates(rows, year, title, runtimeMinutes);
}

// Keeps the order of the list, so comparing the result also checks the sorting. As a template it
// accepts whichever container buildCandidates and rankableStreams return.
template <typename List> QStringList filenames(const List& candidates) {
    QStringList out;
    for (const auto& c : candidates)
        out << c.filename;
    return out;
}

} // namespace

TEST(CandidateBuilding, EachRowByItsAddonsMarkers) {
    struct Case {
        const char* what;
        CachedStream row;
        bool candidate;
        bool isCached = false;
        int fakes = 0;
        std::optional<QString> size = std::nullopt;
        std::optional<int> seeders = std::nullopt;
        // Empty means the candidate keeps the row's own file name; it is set where the name has to
        // come from elsewhere.
        QString filename = {};
    };
    const QString tor = QStringLiteral("torrentio"), com = QStringLiteral("comet"),
                  mf = QStringLiteral("mediafusion");
    // Without a file name a Comet row is dropped, while a MediaFusion row becomes "stream". Sizes
    // end as decimal gigabytes: 2147483648 bytes are 2.147 × 10⁹, so 2.15 GB, and 2.3 × 1.0737
    // gives 2.47 GB. A byte count of 0 counts as unknown and leaves the title to supply the size.
    // Executables and archives count as fakes even with a cached marker, in a folder or with the
    // extension in capitals.
    const Case cases[] = {
        {"torrentio, no debrid marker", row(tor, QStringLiteral("Torrentio\n1080p"), QStringLiteral("A.mkv")),
         false},
        {"torrentio, download", row(tor, QStringLiteral("[RD download] Torrentio"), QStringLiteral("A.mkv")),
         true, false},
        {"torrentio, cached", row(tor, QStringLiteral("[RD+] Torrentio"), QStringLiteral("A.mkv")), true,
         true},
        {"comet without a file name", row(com, QStringLiteral("[RD⚡] Comet"), std::nullopt), false},
        {"comet, not cached", row(com, QStringLiteral("[RD⬇️] Comet"), QStringLiteral("A.mkv")), true,
         false},
        {"mediafusion with nothing to name it", row(mf, QStringLiteral("MediaFusion ⚡️"), std::nullopt),
         true, true, 0, std::nullopt, std::nullopt, QStringLiteral("stream")},
        {"mediafusion waiting", row(mf, QStringLiteral("MediaFusion ⏳"), QStringLiteral("A.mkv")), true,
         false},
        {"unknown provider reads as torrentio",
         row(QStringLiteral("other"), QStringLiteral("[RD+]"), QStringLiteral("A.mkv")), true, true},
        {"an executable", row(tor, QStringLiteral("[RD+]"), QStringLiteral("Film.2019.1080p.exe")), false,
         false, 1},
        {"an archive in a folder", row(tor, QStringLiteral("[RD+]"), QStringLiteral("Pack/Film.ZIP")), false,
         false, 1},
        {"bytes as decimal gigabytes",
         row(tor, QStringLiteral("[RD+]"), QStringLiteral("A.mkv"), std::nullopt, 2147483648LL), true, true,
         0, QStringLiteral("2.15 GB")},
        // Torrentio writes binary multiples under "GB": 2.3 × 1024³ bytes.
        {"no bytes: the size and seeders in the title",
         row(tor, QStringLiteral("[RD+]"), QStringLiteral("A.mkv"),
             QStringLiteral("A\n👤 57 💾 2.3 GB ⚙️ X"), 0),
         true, true, 0, QStringLiteral("2.47 GB"), 57},
        {"a lower-case unit is no size",
         row(tor, QStringLiteral("[RD+]"), QStringLiteral("A.mkv"), QStringLiteral("💾 2.3 gb")), true, true},
        {"the title's first line names the file",
         row(tor, QStringLiteral("[RD+]"), std::nullopt, QStringLiteral("\nFilm.2019.mkv\n👤 3")), true, true,
         0, std::nullopt, 3, QStringLiteral("Film.2019.mkv")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto set = build({c.row});
        EXPECT_EQ(set.fakes, c.fakes);
        EXPECT_EQ(set.recordings, 0);
        ASSERT_EQ(set.streams.size(), c.candidate ? 1u : 0u);
        if (!c.candidate) continue;
        const StreamCandidate& s = set.streams[0];
        EXPECT_EQ(s.isCached, c.isCached);
        EXPECT_EQ(s.size, c.size);
        EXPECT_EQ(s.seeders, c.seeders);
        EXPECT_EQ(s.filename, c.filename.isEmpty() ? c.row.filename.value_or(QString()) : c.filename);
        EXPECT_EQ(s.url, *c.row.url);
    }
    // Every candidate is a new one, even from the same row.
    const auto twice = build({cached(QStringLiteral("A.mkv")), cached(QStringLiteral("A.mkv"))});
    EXPECT_NE(twice.streams[0].id, twice.streams[1].id);
}

// MediaFusion gives the torrent's size for every file of it (hints and 📦 line): a row that names its file
// of the torrent, the first one included, has a pack's size, unless its own numbers give the file's ("💾
// file / 💾 torrent", or a byte count below the torrent's), or the torrent's size over the episode's
// runtime is a rate one file can have (it names file 0 of a torrent of one file too).
TEST(CandidateBuilding, MediaFusionRowsOfAPackHaveThePacksSize) {
    const QString file = QStringLiteral("Show.S01E01.1080p.WEB-DL.H.264-Grp.mkv");
    // The second title line is the part that varies. It holds emoji in UTF-8, so it needs
    // fromUtf8; fromLatin1 would split each symbol into several characters.
    const auto mediafusion = [&](std::optional<qint64> fileIdx, std::optional<qint64> bytes,
                                 const char* line) {
        CachedStream r =
            row(QStringLiteral("mediafusion"), QStringLiteral("MediaFusion 🧲 RD ⚡️ 1080p"), file,
                QStringLiteral("📺 WEB-DL 🎞️ avc\n") + QString::fromUtf8(line) +
                    QStringLiteral(" 👤 9\n🌐 English"),
                bytes);
        r.fileIdx = fileIdx;
        return r;
    };
    struct Case {
        const char* what;
        CachedStream row;
        const char* size;
        bool pack;
        std::optional<int> runtime = std::nullopt;
    };
    // The byte counts are 20 and 2 times 1024³, shown as 21.47 GB and 2.15 GB. In the last two
    // rows only the runtime differs: 2147483648 bytes × 8 over 3000 seconds is 5.7 Mbps, which one
    // file can have, so the size is the file's; without a runtime nothing rules out a pack and the
    // flag stays set.
    const Case cases[] = {
        {"the first file", mediafusion(0, 21'474'836'480, "📦 20.00 GB"), "21.47 GB", true},
        {"a later file", mediafusion(4, 21'474'836'480, "📦 20.00 GB"), "21.47 GB", true},
        {"no file named: a torrent of one", mediafusion(std::nullopt, 2'147'483'648, "📦 2.00 GB"), "2.15 GB",
         false},
        {"the file's size beside the torrent's", mediafusion(0, std::nullopt, "💾 2.00 GB / 💾 20.00 GB"),
         "2.15 GB", false},
        {"a byte count below the torrent's", mediafusion(0, 2'147'483'648, "📦 20.00 GB"), "2.15 GB", false},
        // 57 Mbps over 50 minutes, eight times what a lean 1080p H.264 file runs at.
        {"the first file, runtime known", mediafusion(0, 21'474'836'480, "📦 20.00 GB"), "21.47 GB", true, 50},
        // 5.7 Mbps.
        {"one file, runtime known", mediafusion(0, 2'147'483'648, "📦 2.00 GB"), "2.15 GB", false, 50},
        {"one file, no runtime", mediafusion(0, 2'147'483'648, "📦 2.00 GB"), "2.15 GB", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto set = build({c.row}, false, std::nullopt, {}, c.runtime);
        ASSERT_EQ(set.streams.size(), 1u);
        EXPECT_EQ(set.streams[0].size, QString::fromLatin1(c.size));
        EXPECT_EQ(set.streams[0].packSize, c.pack);
    }
}

TEST(CandidateBuilding, RecordingsAreCountedAndKeptOnlyWhenAllowed) {
    const std::vector<CachedStream> rows{
        cached(QStringLiteral("Film.2019.CAM.x264-RecGrp.mkv")),
        row(QStringLiteral("torrentio"), QStringLiteral("[RD download] Torrentio"),
            QStringLiteral("Film.2019.HDTS.x264-Other.mkv")),
        cached(QStringLiteral("Film.2019.1080p.WEB-DL.x264-Good.mkv")),
    };
    // The count and the groups come from both recordings, cached or not, although both are
    // dropped. Groups are stored in capitals, so RecGrp has to be looked up as RECGRP.
    const auto off = build(rows);
    EXPECT_EQ(off.recordings, 2);
    EXPECT_EQ(off.recordingGroups, (QSet<QString>{QStringLiteral("RECGRP"), QStringLiteral("OTHER")}));
    ASSERT_EQ(off.droppedRecordings.size(), 1u); // the cached one only
    EXPECT_EQ(off.droppedRecordings[0].source, QStringLiteral("CAM"));
    EXPECT_EQ(filenames(off.streams), QStringList{QStringLiteral("Film.2019.1080p.WEB-DL.x264-Good.mkv")});

    const auto on = build(rows, true);
    EXPECT_EQ(on.recordings, 2);
    EXPECT_EQ(on.recordingGroups, off.recordingGroups);
    EXPECT_TRUE(on.droppedRecordings.empty());
    EXPECT_EQ(on.streams.size(), 3u);
}

TEST(CandidateBuilding, EarlyReleaseWhenRecordingsOutnumberOtherReleasesFourToOne) {
    struct Case {
        int recordings, others;
        bool early;
    };
    // The cases fit two conditions: at least three recordings, and at least four for each other
    // release. 8 against 2 is just enough (4 × 2 = 8), 8 against 3 would need 12, and 2 against
    // none are too few.
    for (const Case c : {Case{3, 0, true}, Case{8, 2, true}, Case{8, 3, false}, Case{2, 0, false}}) {
        std::vector<CachedStream> rows;
        for (int i = 0; i < c.recordings; ++i)
            rows.push_back(cached(QStringLiteral("Film.2019.CAM.%1-G.mkv").arg(i)));
        for (int i = 0; i < c.others; ++i)
            rows.push_back(cached(QStringLiteral("Film.2019.1080p.WEB-DL.%1-G.mkv").arg(i)));
        // Were this row counted as another release, 3 to 0 would become 3 to 1 and 8 to 2 would
        // become 8 to 3, and both early cases would fail.
        rows.push_back(
            cached(QStringLiteral("Film.2019.1080p.%1.mkv").arg(99))); // no source: counts for neither
        EXPECT_EQ(build(rows).earlyRelease, c.early) << c.recordings << " vs " << c.others;
    }
}

TEST(CandidateBuilding, OtherYearFilterAndH264First) {
    // With 2019 wanted, 1994 goes, while 2020 stays as a year next to it. 2049 stays because the
    // title contains it, and the HEVC file names no year at all. The x264 and AVC files then move
    // to the front, and within both groups the row order is kept.
    const std::vector<CachedStream> rows{
        cached(QStringLiteral("Film.1994.1080p.BluRay.mkv")),
        cached(QStringLiteral("Film.2020.1080p.WEB.mkv")),
        cached(QStringLiteral("Film.2019.1080p.WEB.x264.mkv")),
        cached(QStringLiteral("Film.2049.1080p.AVC.mkv")),
        cached(QStringLiteral("Film.2160p.HEVC.mkv")),
    };
    // The title's own number does not count against a file; 2160 is a resolution, not a year.
    EXPECT_EQ(filenames(build(rows, false, QStringLiteral("2019"), QStringLiteral("Film 2049")).streams),
              (QStringList{
                  QStringLiteral("Film.2019.1080p.WEB.x264.mkv"), QStringLiteral("Film.2049.1080p.AVC.mkv"),
                  QStringLiteral("Film.2020.1080p.WEB.mkv"), QStringLiteral("Film.2160p.HEVC.mkv")}));
    // Every file names another year: all stay. No year (an episode): no filter.
    EXPECT_EQ(build({rows[0], rows[1]}, false, QStringLiteral("1970")).streams.size(), 2u);
    EXPECT_EQ(build(rows).streams.size(), 5u);

    // A wanted year that is no number cannot contradict a file.
    EXPECT_FALSE(StremioResolver::namesOtherYear(QStringLiteral("Film.1994.mkv"), QStringLiteral("x"), {}));
    // 2010 is part of a longer word here, so it is not read as a year.
    EXPECT_FALSE(
        StremioResolver::namesOtherYear(QStringLiteral("Film.x2010.mkv"), QStringLiteral("2019"), {}));
    // A span of years can be compared too; 1994 lies well before 2019.
    EXPECT_TRUE(
        StremioResolver::namesOtherYear(QStringLiteral("1994 Film"), QStringLiteral("2019–2021"), {}));
}

TEST(CandidateBuilding, RankableStreamsLeaveOutRecordingGroupsAndForeignMinorities) {
    StremioResolver::Resolution r;
    const auto candidate = [](const char* name, bool isCached = true) {
        StreamCandidate c;
        c.filename = QString::fromLatin1(name);
        c.url = QStringLiteral("https://cdn.example/") + c.filename;
        c.isCached = isCached;
        return c;
    };
    // The first file looks like an ordinary web release, but its group is among those that issued
    // a recording; the third names neither a source nor a group. During an early release both are
    // left out, and only FLUX remains.
    r.streams = {candidate("Film.2019.1080p.WEB-DL.x264-RecGrp.mkv"),
                 candidate("Film.2019.1080p.WEB-DL.x264-FLUX.mkv"), candidate("Film 2019 1080p")};
    r.earlyRelease = true;
    r.recordingGroups = {QStringLiteral("RECGRP")};
    EXPECT_EQ(filenames(r.rankableStreams()),
              QStringList{QStringLiteral("Film.2019.1080p.WEB-DL.x264-FLUX.mkv")});

    // Most cached releases are Italian dubs: only those remain.
    r = {};
    // Two of the three cached files carry ITA, so C goes, and the uncached D, which has no such
    // tag, goes with it. The vote is taken among cached files: once isCached is cleared below, the
    // same four names give no majority.
    r.streams = {candidate("Film.2019.1080p.WEB-DL.ITA.x264-A.mkv"),
                 candidate("Film.2019.1080p.WEB-DL.ITA.x264-B.mkv"),
                 candidate("Film.2019.1080p.WEB-DL.x264-C.mkv"),
                 candidate("Film.2019.2160p.WEB-DL.x265-D.mkv", false)};
    EXPECT_EQ(filenames(r.rankableStreams()),
              (QStringList{QStringLiteral("Film.2019.1080p.WEB-DL.ITA.x264-A.mkv"),
                           QStringLiteral("Film.2019.1080p.WEB-DL.ITA.x264-B.mkv")}));
    // Nothing cached and nothing dropped: no tag, the pool whole.
    for (auto& c : r.streams)
        c.isCached = false;
    EXPECT_EQ(r.rankableStreams().size(), 4);
}

namespace {

// A Torrentio debrid row as the addon writes it: a quality line under its name, the torrent's name, the
// seeders, size and tracker, and an optional last line of flags or audio words.
CachedStream torrentio(const QString& quality, const QString& torrent, const QString& file,
                       const QString& tracker = QStringLiteral("TorrentGalaxy"), const QString& last = {}) {
    // An empty last adds no line break, so rows without flags end at the tracker. The default
    // tracker must be one that implies no language, since the final language test counts such rows
    // as original audio.
    CachedStream r = row(QStringLiteral("torrentio"), QStringLiteral("[RD+] Torrentio\n") + quality, file,
                         torrent + QStringLiteral("\n👤 40 💾 2.6 GB ⚙️ ") + tracker +
                             (last.isEmpty() ? QString() : QStringLiteral("\n") + last));
    return r;
}

} // namespace

// A cinema recording is read from every line the row gives: the quality line under the addon's name
// ("CAM", "TeleSync") and the torrent's name, even when the file's name carries no mark.
TEST(CandidateBuilding, RecordingMarksFromEveryLineOfTheRow) {
    // The file name says nothing of a recording, so the mark has to come from another line: the
    // quality line in the first and third rows, the torrent's name in the second.
    const QString file = QStringLiteral("Film.2024.1080p.x264-Grp.mkv");
    const std::vector<CachedStream> rows{
        torrentio(QStringLiteral("CAM"), QStringLiteral("Film 2024 1080p x264-Grp"), file),
        torrentio(QStringLiteral("1080p"), QStringLiteral("Film.2024.TeleSync.1080p.x264-Grp"), file),
        torrentio(QStringLiteral("TeleSync"), QStringLiteral("Film 2024 1080p"), file),
    };
    // Three recordings and no other release reach the minimum for an early release, so the flag is
    // set although no stream is left.
    const auto off = build(rows);
    EXPECT_EQ(off.recordings, 3);
    EXPECT_TRUE(off.streams.empty());
    EXPECT_TRUE(off.earlyRelease);
    // With recordings allowed, the mark has to survive into the candidate: releaseInfo reports CAM
    // and, for the spelling TeleSync, the short form TS, neither of which the file name could
    // give.
    const auto on = build(rows, true);
    ASSERT_EQ(on.streams.size(), 3u);
    EXPECT_EQ(releaseInfo(on.streams[0]).source, QStringLiteral("CAM"));
    EXPECT_EQ(releaseInfo(on.streams[1]).source, QStringLiteral("TS"));
    // A clean quality line and torrent name leave the release as its file name says.
    EXPECT_EQ(build({torrentio(QStringLiteral("1080p"), QStringLiteral("Film 2024 1080p WEB-DL"), file)})
                  .recordings,
              0);
}

// Audio languages from the row's flags ("🇷🇺", "🇬🇧 / 🇮🇹", Comet's "🌎 🇬🇧/🇫🇷"), its audio words and
// MediaFusion's language line, and the language of a tracker that publishes only dubs when nothing else
// names one. A Russian dub so read is left out where most releases have the original audio.
TEST(CandidateBuilding, LanguagesFromFlagsAudioWordsAndTrackers) {
    // Neither name holds a language, so one in the result was read from the flags, the audio words
    // or the tracker, unless a case puts it in a name.
    const QString plain = QStringLiteral("Film.2019.1080p.WEB-DL.x264-Grp.mkv");
    const QString torrent = QStringLiteral("Film 2019 1080p WEB-DL");
    struct Case {
        const char* what;
        CachedStream row;
        // Codes separated by spaces, in the order releaseInfo gives them and not the row's: a
        // British flag before an Italian one is expected as ITA ENG, and French + English as ENG
        // FRE.
        const char* languages;
        bool dubbed = false;
    };
    CachedStream mediafusion =
        row(QStringLiteral("mediafusion"), QStringLiteral("MediaFusion 🧲 RD ⚡️ 1080p"), plain,
            QStringLiteral(
                "📺 WEB-DL 🎞️ avc\n📦 2.60 GB 👤 40\n🌐 French + English\n🔗 Torrent9"));
    CachedStream comet = row(QStringLiteral("comet"), QStringLiteral("[RD⚡] Comet 1080p"), plain,
                             QStringLiteral("📄 ") + plain +
                                 QStringLiteral("\n⭐ WEB-DL\n👤 41 💾 2.6 GB 🔎 ThePirateBay\n🌎 🇬🇧/🇫🇷"));
    // Explicit marks outrank a guess from the tracker: the same tracker gives RUS when nothing
    // names a language, but ENG when the file name has ENG. The Dutch flag has no code here and
    // adds nothing. The Indian flag is narrowed by words in the torrent's name and falls back to
    // HIN when there are none. The word Dubbed sets the flag but adds no language.
    const Case cases[] = {
        {"a flag",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("Rutor"), QStringLiteral("🇷🇺")),
         "RUS"},
        {"two flags",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("ilCorSaRoNeRo"),
                   QStringLiteral("🇬🇧 / 🇮🇹")),
         "ITA ENG"},
        {"a flag of no language named",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("X"), QStringLiteral("🇳🇱")), ""},
        {"multi audio",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("Torrent9"),
                   QStringLiteral("Multi Audio")),
         "MULTI"},
        {"dual audio and a flag",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("X"),
                   QStringLiteral("Dual Audio / 🇲🇽")),
         "DUAL LAT"},
        {"dubbed",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("X"), QStringLiteral("Dubbed")),
         "", true},
        {"a dubbing tracker", torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("Rutor")),
         "RUS"},
        {"a dubbing tracker, the name says otherwise",
         torrentio(QStringLiteral("1080p"), torrent, QStringLiteral("Film.2019.1080p.ENG.x264-Grp.mkv"),
                   QStringLiteral("Rutor")),
         "ENG"},
        {"MediaFusion's language line", mediafusion, "ENG FRE"},
        {"Comet's flags", comet, "ENG FRE"},
        // India's one flag stands for Hindi, Tamil and Telugu: the torrent's name says which.
        {"a folded flag, the language in the torrent's name",
         torrentio(QStringLiteral("1080p"), QStringLiteral("Film (2019) Tamil 1080p WEB-DL"), plain,
                   QStringLiteral("X"), QStringLiteral("🇮🇳")),
         "TAM"},
        {"a folded flag, two languages in the torrent's name",
         torrentio(QStringLiteral("1080p"), QStringLiteral("Film 2019 1080p WEB-DL Telugu + Tamil"), plain,
                   QStringLiteral("X"), QStringLiteral("🇮🇳 / 🇬🇧")),
         "ENG TAM TEL"},
        {"a folded flag alone",
         torrentio(QStringLiteral("1080p"), torrent, plain, QStringLiteral("X"), QStringLiteral("🇮🇳")),
         "HIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto set = build({c.row});
        ASSERT_EQ(set.streams.size(), 1u);
        const ReleaseInfo info = releaseInfo(set.streams[0]);
        // Skipping empty parts turns "" into an empty list; otherwise it would be a list holding
        // one empty string, and the cases without a language would fail.
        EXPECT_EQ(info.languages, QString::fromLatin1(c.languages).split(u' ', Qt::SkipEmptyParts));
        EXPECT_EQ(info.dubbed, c.dubbed);
    }

    StremioResolver::Resolution r;
    std::vector<CachedStream> rows;
    for (const char* group : {"A", "B", "C"})
        rows.push_back(
            torrentio(QStringLiteral("1080p"), torrent,
                      QStringLiteral("Film.2019.1080p.WEB-DL.x264-%1.mkv").arg(QLatin1String(group))));
    // The dub's file name looks like the other three; only its flag marks it as Russian. That
    // reading has to travel from build into the candidates, because rankableStreams sees those and
    // not the rows.
    rows.push_back(torrentio(QStringLiteral("1080p"), torrent,
                             QStringLiteral("Film.2019.1080p.WEB-DL.x264-Dub.mkv"), QStringLiteral("X"),
                             QStringLiteral("🇷🇺")));
    r.streams = build(rows).streams;
    EXPECT_EQ(filenames(r.rankableStreams()),
              (QStringList{QStringLiteral("Film.2019.1080p.WEB-DL.x264-A.mkv"),
                           QStringLiteral("Film.2019.1080p.WEB-DL.x264-B.mkv"),
                           QStringLiteral("Film.2019.1080p.WEB-DL.x264-C.mkv")}));
}
