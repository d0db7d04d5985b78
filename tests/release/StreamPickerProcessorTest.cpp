#include "release/QualityLevel.h"
#include "release/StreamPickerProcessor.h"
#include "release/StreamRanker.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace qm;
namespace SPP = qm::StreamPickerProcessor;

namespace {

// A film's candidates as the addons answered for it, read from tests/data/release, each with a short
// tag so that results can be written down compactly.
struct Film {
    SPP::Inputs inputs;
    QHash<QUuid, QString> tags;

    QUuid idOf(const QString& tag) const { return tags.key(tag); }

    QString tagOf(const SPP::Choice& c) const {
        QString t = tags.value(c.candidate.id);
        if (c.copies) t += QStringLiteral("+%1").arg(c.copies);
        return t;
    }
    QString tagsOf(const QList<SPP::Choice>& list) const {
        QStringList out;
        for (const auto& c : list)
            out << tagOf(c);
        return out.join(QLatin1Char(' '));
    }

    // The whole result on a few lines: pick, rows with right and usual band and the four cells,
    // versions with their headlines, unplaced, all.
    QStringList summary(const SPP::Result& r) const {
        const auto band = [](std::optional<int> b) { return b ? QString::number(*b) : QStringLiteral("-"); };
        QStringList lines;
        lines << QStringLiteral("pick ") + (r.pick ? tagOf(*r.pick) : QStringLiteral("-"));
        for (const auto& row : r.rows) {
            QStringList cells;
            for (const auto& cell : row.cells)
                cells << tagsOf(cell);
            lines << QStringLiteral("%1 right %2 usual %3 | %4")
                         .arg(row.resolution, band(row.rightBand), band(row.usualBand),
                              cells.join(QStringLiteral(" | ")));
        }
        QStringList versions;
        for (const auto& v : r.versions)
            versions << tagOf(v) + QStringLiteral(": ") + v.headline.value_or(QString());
        lines << QStringLiteral("versions ") + versions.join(QStringLiteral("; "));
        lines << QStringLiteral("unplaced ") + tagsOf(r.unplaced);
        lines << QStringLiteral("all ") + tagsOf(r.all);
        return lines;
    }

    const SPP::Choice& choice(const SPP::Result& r, const QString& tag) const {
        for (const auto& c : r.all)
            if (tags.value(c.candidate.id) == tag) return c;
        throw std::runtime_error("no choice " + tag.toStdString());
    }
};

Film loadFilm(const QString& file, QualityLevel level = QualityLevel::high) {
    QFile f(qEnvironmentVariable("QM_TEST_DATA") + QStringLiteral("/release/") + file);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing fixture " + file.toStdString());
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    Film film;
    film.inputs.preference = level.preference();
    if (root.contains(QLatin1String("runtimeMinutes")))
        film.inputs.runtimeMinutes = root[QLatin1String("runtimeMinutes")].toInt();
    film.inputs.earlyRelease = root[QLatin1String("earlyRelease")].toBool();
    for (const auto& g : root[QLatin1String("recordingGroups")].toArray())
        film.inputs.recordingGroups.insert(g.toString());
    for (const auto& v : root[QLatin1String("streams")].toArray()) {
        const QJsonObject s = v.toObject();
        StreamCandidate c;
        c.filename = s[QLatin1String("filename")].toString();
        c.url = QStringLiteral("https://addon.test/play/") + s[QLatin1String("tag")].toString();
        if (s.contains(QLatin1String("size"))) c.size = s[QLatin1String("size")].toString();
        c.isCached = s[QLatin1String("cached")].toBool();
        if (s.contains(QLatin1String("seeders"))) c.seeders = s[QLatin1String("seeders")].toInt();
        c.provider = streamProviderKind::fromRawValue(s[QLatin1String("provider")].toString()).value();
        film.tags.insert(c.id, s[QLatin1String("tag")].toString());
        film.inputs.candidates << c;
    }
    return film;
}

QStringList lines(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts)
        out << QString::fromUtf8(t);
    return out;
}

StreamCandidate candidate(const QString& filename, std::optional<QString> size, bool cached = true,
                          std::optional<int> seeders = std::nullopt) {
    StreamCandidate c;
    c.filename = filename;
    c.url = QStringLiteral("https://addon.test/play/") + filename;
    c.size = std::move(size);
    c.isCached = cached;
    c.seeders = seeders;
    return c;
}

// A film built in the test: candidates tagged by the given names.
Film inlineFilm(const QList<std::pair<QString, StreamCandidate>>& tagged, std::optional<int> runtime = 100) {
    Film film;
    film.inputs.preference = QualityLevel(QualityLevel::high).preference();
    film.inputs.runtimeMinutes = runtime;
    for (const auto& [tag, c] : tagged) {
        film.tags.insert(c.id, tag);
        film.inputs.candidates << c;
    }
    return film;
}

} // namespace

TEST(StreamPickerProcessorTest, PopularFourKFilm) {
    Film film = loadFilm(QStringLiteral("picker-popular-4k.json"));
    film.inputs.favouriteCell = std::pair{QStringLiteral("4K"), 2};
    film.inputs.chosenGroups = {{QStringLiteral("FLUX"), 3}};
    film.inputs.linkMbps = 50;
    const SPP::Result r = SPP::process(film.inputs);

    // The remux is over the 25 Mbps cap; the trailer and the 3D release get no choice at all. The
    // recording and the upscale are choices but stay out of the grid; the nameless source has no
    // resolution. Two addons' copies of the FLUX release fold into one entry.
    EXPECT_EQ(film.summary(r), lines({
                                   "pick flux4k",
                                   "4K right 2 usual 2 |  |  | flux4k+1 ntb4k | ",
                                   "1080p right 1 usual - | yts | flux1080 web1080 flux1080dl |  | ",
                                   "720p right 1 usual - | sparks720 galaxy720 |  |  | ",
                                   "versions ext4k: Extended cut; ita4k: Italian audio",
                                   "unplaced nameless",
                                   "all flux4k flux4kmf ext4k ntb4k ita4k flux1080 yts web1080 upscale "
                                   "sparks720 nameless flux1080dl "
                                   "galaxy720 cam",
                               }));
    EXPECT_FALSE(r.earlyRelease);

    const SPP::Choice& pick = *r.pick;
    EXPECT_EQ(pick.notes, lines({"Plays without pausing", "Some TVs need Plex to convert it"}));
    EXPECT_EQ(pick.reasons, lines({"An efficient encode: good picture for its size",
                                   "FLUX releases are known for consistent encodes",
                                   "A group you've chosen 3 times", "Popular: 154 people share it"}));
    EXPECT_TRUE(pick.known);
    EXPECT_TRUE(pick.chosenBefore);
    EXPECT_FALSE(pick.suspect);
    EXPECT_DOUBLE_EQ(pick.bytes, 17.8e9);
    EXPECT_NEAR(*pick.mbps, 16.036, 0.001);

    // 10.4 GB is 0.58 of the pick's rate at the same resolution; ntb4k (0.8) gets no note.
    EXPECT_EQ(film.choice(r, QStringLiteral("ita4k")).notes.first(),
              QStringLiteral("Less detail, smaller file"));
    EXPECT_EQ(film.choice(r, QStringLiteral("ntb4k")).notes.first(), QStringLiteral("Plays without pausing"));
    EXPECT_TRUE(film.choice(r, QStringLiteral("ntb4k")).known); // "NTb" in any case
    EXPECT_EQ(film.choice(r, QStringLiteral("galaxy720")).notes.first(),
              QStringLiteral("Takes a few minutes to start"));
    EXPECT_EQ(r.versions[1].notes.first(), QStringLiteral("Less detail, smaller file"));

    // A slower link marks the cached streams above 0.8 of it; an uncached stream is never slow.
    film.inputs.linkMbps = 15;
    const SPP::Result slow = SPP::process(film.inputs);
    EXPECT_TRUE(film.choice(slow, QStringLiteral("flux4k")).slow);      // 16.0 Mbps > 12
    EXPECT_FALSE(film.choice(slow, QStringLiteral("ita4k")).slow);      // 9.4 Mbps
    EXPECT_FALSE(film.choice(slow, QStringLiteral("flux1080dl")).slow); // uncached
    EXPECT_EQ(film.choice(slow, QStringLiteral("flux4k")).notes.first(),
              QStringLiteral("May pause at 15 Mbps"));
}

TEST(StreamPickerProcessorTest, NoCandidatesGiveAnEmptyModel) {
    SPP::Inputs in;
    in.preference = QualityLevel(QualityLevel::balanced).preference();
    in.earlyRelease = true;
    const SPP::Result r = SPP::process(in);
    EXPECT_FALSE(r.pick);
    EXPECT_TRUE(r.rows.isEmpty());
    EXPECT_TRUE(r.versions.isEmpty());
    EXPECT_TRUE(r.unplaced.isEmpty());
    EXPECT_TRUE(r.all.isEmpty());
    EXPECT_TRUE(r.earlyRelease);
}

TEST(StreamPickerProcessorTest, FilmWithOnlyRecordings) {
    Film film = loadFilm(QStringLiteral("picker-only-recordings.json"));
    const SPP::Result r = SPP::process(film.inputs);
    // Every release is a recording: no pick, nothing in the grid, all of them listed and suspect.
    EXPECT_EQ(film.summary(r),
              lines({"pick -", "versions ", "unplaced ", "all ts1080 telly2 hdcam camnogroup"}));
    EXPECT_TRUE(r.earlyRelease);
    for (const auto& c : r.all)
        EXPECT_TRUE(c.suspect) << film.tagOf(c).toStdString();

    // A clean release arrives, and one without a group that ranks higher: only the grouped one may be
    // the pick; the nameless-group release is suspect but still placed.
    film = loadFilm(QStringLiteral("picker-only-recordings.json"));
    const StreamCandidate noGroup =
        candidate(QStringLiteral("Ember Road 2026 1080p WEB-DL"), QStringLiteral("3.2 GB"), true, 500);
    const StreamCandidate clean = candidate(QStringLiteral("Ember.Road.2026.720p.WEB-DL.x264-Kitsune.mkv"),
                                            QStringLiteral("1.5 GB"), true, 3);
    film.tags.insert(noGroup.id, QStringLiteral("nogroup"));
    film.tags.insert(clean.id, QStringLiteral("clean"));
    film.inputs.candidates << noGroup << clean;
    const SPP::Result r2 = SPP::process(film.inputs);
    EXPECT_EQ(film.summary(r2), lines({"pick clean", "1080p right 1 usual - |  | nogroup |  | ",
                                       "720p right 1 usual - | clean |  |  | ", "versions ", "unplaced ",
                                       "all ts1080 nogroup telly2 clean hdcam camnogroup"}));
    EXPECT_TRUE(film.choice(r2, QStringLiteral("nogroup")).suspect);
    EXPECT_FALSE(film.choice(r2, QStringLiteral("clean")).suspect);
}

TEST(StreamPickerProcessorTest, MultiLanguageFilm) {
    Film film = loadFilm(QStringLiteral("picker-multi-language.json"));
    // Most cached releases are Italian dubs: the pick is the best Italian one, though the original 4K
    // release scores far higher; the original audio is offered as another version.
    EXPECT_EQ(
        film.summary(SPP::process(film.inputs)),
        lines({"pick ita1080b", "1080p right 1 usual - |  | ita1080b ita1080a |  | ",
               "720p right 1 usual - | ita720 |  |  | ", "versions orig4k: Original audio; fre: French audio",
               "unplaced ", "all orig4k ita1080b itaeng fre ita1080a ita720 multi"}));

    // For an Italian film the Italian releases are original audio: the 4K release leads again.
    film.inputs.originalLanguage = QStringLiteral("ITA");
    const SPP::Result italian = SPP::process(film.inputs);
    EXPECT_EQ(film.summary(italian),
              lines({"pick orig4k", "4K right 2 usual - |  |  | orig4k | ",
                     "1080p right 1 usual - |  | ita1080b itaeng ita1080a multi |  | ",
                     "720p right 1 usual - | ita720 |  |  | ", "versions fre: French audio", "unplaced ",
                     "all orig4k ita1080b itaeng fre ita1080a ita720 multi"}));
    EXPECT_TRUE(film.choice(italian, QStringLiteral("ita720")).info.languages.isEmpty());
}

TEST(StreamPickerProcessorTest, CopiesFromSeveralAddonsFold) {
    Film film = loadFilm(QStringLiteral("picker-copies.json"));
    // tor, comet and mf are one release (group in any case, sizes within 1 %); the uncached copy stays
    // apart. 4.03 GB folds into 4.00 GB; 4.05 GB does not.
    EXPECT_EQ(film.summary(SPP::process(film.inputs)),
              lines({"pick tor", "4K right 2 usual - |  |  | tor+2 mfdl | ",
                     "1080p right 1 usual - |  | rg400+1 rg405 |  | ", "versions ", "unplaced ",
                     "all tor mf comet rg400 rg403 rg405 mfdl"}));
}

TEST(StreamPickerProcessorTest, ThePickReplacesTheCopyItFoldsInto) {
    const auto make = [](const char* name, const char* size, bool cached = true) {
        SPP::Choice c;
        c.candidate = candidate(QLatin1String(name), QLatin1String(size), cached);
        c.info.group = QString::fromLatin1(name).section(QLatin1Char('-'), -1);
        c.bytes = sizeBytesFromText(c.candidate.size);
        return c;
    };
    const QList<SPP::Choice> cell{make("a-GRP", "10 GB"), make("b-grp", "10.05 GB"), make("c-GRP", "9.95 GB"),
                                  make("d-GRP", "10 GB", false), make("e-OTHER", "10 GB")};
    const auto folded = SPP::collapseCopies(cell, cell[2].candidate.id);
    ASSERT_EQ(folded.size(), 3);
    EXPECT_EQ(folded[0].candidate.id, cell[2].candidate.id); // the pick stands for its copies
    EXPECT_EQ(folded[0].copies, 2);
    EXPECT_EQ(folded[1].candidate.id, cell[3].candidate.id);
    EXPECT_EQ(folded[2].candidate.id, cell[4].candidate.id);

    const auto withoutPick = SPP::collapseCopies(cell, std::nullopt);
    EXPECT_EQ(withoutPick[0].candidate.id, cell[0].candidate.id);
    EXPECT_EQ(withoutPick[0].copies, 2);

    // Without a group or a size nothing folds.
    SPP::Choice noGroup = make("x-GRP", "10 GB");
    noGroup.info.group.reset();
    SPP::Choice noSize = make("y-GRP", "0 GB");
    EXPECT_EQ(SPP::collapseCopies({noGroup, noGroup, noSize, noSize}, std::nullopt).size(), 4);
}

TEST(StreamPickerProcessorTest, OnlyUncachedStreamsHaveNoPick) {
    Film film = loadFilm(QStringLiteral("picker-popular-4k.json"));
    for (auto& c : film.inputs.candidates)
        c.isCached = false;
    const SPP::Result r = SPP::process(film.inputs);
    EXPECT_EQ(
        film.summary(r),
        lines({"pick -", "4K right 2 usual - |  |  | ntb4k flux4k+1 ext4k ita4k | ",
               "1080p right 1 usual - | yts | flux1080+1 web1080 |  | ",
               "720p right 1 usual - | sparks720 galaxy720 |  |  | ", "versions ", "unplaced nameless",
               "all ntb4k flux4k flux4kmf ext4k ita4k flux1080 flux1080dl yts web1080 upscale sparks720 "
               "galaxy720 cam nameless"}));
    for (const auto& c : r.all)
        EXPECT_EQ(c.notes.first(), QStringLiteral("Takes a few minutes to start"));
}

TEST(StreamPickerProcessorTest, VersionNotesAgainstThePick) {
    // 100 minutes; the pick's 6 GB is 8 Mbps. The pick wins on its known group and seeders.
    Film film = inlineFilm({
        {QStringLiteral("pick"), candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-FLUX.mkv"),
                                           QStringLiteral("6 GB"), true, 900)},
        {QStringLiteral("x130"),
         candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-AAA.mkv"), QStringLiteral("7.8 GB"))},
        {QStringLiteral("x129"),
         candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-BBB.mkv"), QStringLiteral("7.74 GB"))},
        {QStringLiteral("x075"),
         candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-CCC.mkv"), QStringLiteral("4.5 GB"))},
        {QStringLiteral("hd"),
         candidate(QStringLiteral("Film.2019.720p.WEB-DL.x264-DDD.mkv"), QStringLiteral("12 GB"))},
        {QStringLiteral("nosize"),
         candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-EEE.mkv"), std::nullopt)},
    });
    const SPP::Result r = SPP::process(film.inputs);
    ASSERT_EQ(film.tagOf(*r.pick), QStringLiteral("pick"));
    const auto first = [&](const char* tag) { return film.choice(r, QLatin1String(tag)).notes.value(0); };
    EXPECT_EQ(first("x130"), QStringLiteral("More detail than the pick"));
    EXPECT_EQ(first("x129"), QStringLiteral("Plays directly on most TVs")); // 1.29 times: no note
    EXPECT_EQ(first("x075"), QStringLiteral("Less detail, smaller file"));
    EXPECT_EQ(first("hd"), QStringLiteral("Plays directly on most TVs")); // another resolution: no note
    EXPECT_EQ(first("nosize"), QStringLiteral("Plays directly on most TVs"));
    EXPECT_EQ(first("pick"), QStringLiteral("Plays directly on most TVs"));
    EXPECT_FALSE(film.choice(r, QStringLiteral("nosize")).mbps);
}

TEST(StreamPickerProcessorTest, PickOfAnotherVersionThanTheUsualOne) {
    Film film = inlineFilm({
        {QStringLiteral("ext"), candidate(QStringLiteral("Film.2019.EXTENDED.2160p.WEB-DL.HDR.x265-FLUX.mkv"),
                                          QStringLiteral("12 GB"), true, 200)},
        {QStringLiteral("a"),
         candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-AAA.mkv"), QStringLiteral("5 GB"))},
        {QStringLiteral("b"),
         candidate(QStringLiteral("Film.2019.1080p.BluRay.x264-BBB.mkv"), QStringLiteral("9 GB"))},
        {QStringLiteral("dc"), candidate(QStringLiteral("Film.2019.Directors.Cut.1080p.BluRay.x264-CCC.mkv"),
                                         QStringLiteral("9 GB"))},
        {QStringLiteral("dc2"), candidate(QStringLiteral("Film.2019.Directors.Cut.720p.BluRay.x264-DDD.mkv"),
                                          QStringLiteral("4 GB"))},
    });
    // Two theatrical releases make the usual version; the extended pick differs from it, so it leads
    // the versions (against itself: "Another version"), and the grid holds the usual version only.
    EXPECT_EQ(
        film.summary(SPP::process(film.inputs)),
        lines({"pick ext", "1080p right 1 usual - |  | a | b | ",
               "versions ext: Another version; dc: Director's cut", "unplaced ", "all ext a b dc dc2"}));
}

TEST(StreamPickerProcessorTest, RightBandFollowsRuntimeAndCodec) {
    const QList<std::pair<QString, StreamCandidate>> set{
        {QStringLiteral("uhd"),
         candidate(QStringLiteral("Film.2019.2160p.WEB-DL.x265-AAA.mkv"), QStringLiteral("12 GB"))},
        {QStringLiteral("fhd"),
         candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-BBB.mkv"), QStringLiteral("5 GB"))},
        {QStringLiteral("sd"),
         candidate(QStringLiteral("Film.2019.480p.DVDRip-CCC.mkv"), QStringLiteral("1 GB"))},
    };
    const auto bands = [&](std::optional<int> runtime) {
        Film film = inlineFilm(set, runtime);
        film.inputs.preference = QualityLevel(QualityLevel::best).preference(); // no cap at any runtime
        QStringList out;
        for (const auto& row : SPP::process(film.inputs).rows)
            out << row.resolution + QLatin1Char('=') +
                       (row.rightBand ? QString::number(*row.rightBand) : QStringLiteral("-"));
        return out.join(QLatin1Char(' '));
    };
    // No runtime: 110 minutes. 4K H.265 is 9.9 GB, 1080p H.264 5.775 GB, 480p without codec 2.475 GB.
    EXPECT_EQ(bands(std::nullopt), QStringLiteral("4K=2 1080p=1 480p=0"));
    // A runtime of 0 makes every typical size 0; bit rates still use one minute.
    EXPECT_EQ(bands(0), QStringLiteral("4K=- 1080p=- 480p=-"));
    EXPECT_EQ(bands(200), QStringLiteral("4K=2 1080p=2 480p=1"));
    EXPECT_EQ(bands(300), QStringLiteral("4K=3 1080p=2 480p=1"));
}

TEST(StreamPickerProcessorTest, ReadResolutionsPlaceNamelessSources) {
    Film film = inlineFilm({
        {QStringLiteral("nameless"), candidate(QStringLiteral("stream"), QStringLiteral("3.9 GB"), true, 10)},
        {QStringLiteral("named"),
         candidate(QStringLiteral("Film.2019.720p.WEB-DL.x264-AAA.mkv"), QStringLiteral("1.2 GB"), false)},
    });
    // Unread, the nameless source is unplaced, yet it is the only cached stream and so the pick.
    EXPECT_EQ(film.summary(SPP::process(film.inputs)),
              lines({"pick nameless", "720p right 1 usual - | named |  |  | ", "versions ",
                     "unplaced nameless", "all nameless named"}));
    // A read resolution fills only a resolution the name leaves out.
    film.inputs.readResolutions = {{film.idOf(QStringLiteral("nameless")), QStringLiteral("1080p")},
                                   {film.idOf(QStringLiteral("named")), QStringLiteral("4K")}};
    film.inputs.favouriteCell = std::pair{QStringLiteral("1080p"), 1};
    EXPECT_EQ(
        film.summary(SPP::process(film.inputs)),
        lines({"pick nameless", "1080p right 1 usual 1 |  | nameless |  | ",
               "720p right 1 usual - | named |  |  | ", "versions ", "unplaced ", "all nameless named"}));
}
