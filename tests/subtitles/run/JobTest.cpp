// Whole subtitle jobs on the synthetic film against every outside service's fake.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include "JobFiles.h"
#include "platform/ChildProcess.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/Funnel.h"
#include "subtitles/sources/Probe.h"
#include "support/FakeHttpServer.h"

namespace qm::test {
namespace {

class Job : public JobWorld {
  public:
    // What an earlier job on this machine remembered of the film: the right file, timed 1:1.
    void seedVerdict() {
        AssetEntry entry;
        entry.winner = AssetEntry::Winner{QStringLiteral("os:101"), QStringLiteral("Feature.Film.2001.1080p.WEB"),
                                          QStringLiteral("eng"), QStringLiteral("match"), 1};
        entry.fit = AssetEntry::Fit{1.0, 0, 120, 8};
        QList<AssetEntry::Cue> cues;
        for (const EngineCue& cue : parseSRT(subtitleFile(film(), 0, 1.0)))
            cues.append(AssetEntry::Cue::from(cue));
        entry.cues = cues;
        entry.timing = AssetEntry::Timing{true, QStringLiteral("physics fit \u00B1120 ms"), 8};
        remember(entry);
    }
    void remember(AssetEntry entry) {
        const qint64 size = film().bytes.size();
        const auto hash = runTask(Probe::movieHash(title().url, size));
        entry.kind = QStringLiteral("movie");
        entry.imdb = QString::fromLatin1(kImdb);
        entry.createdAt = 1.8e9;
        const Funnel::Store<AssetEntry> assets{dir.filePath(QStringLiteral("subtitle-cache/assets.json"))};
        QDir().mkpath(dir.filePath(QStringLiteral("subtitle-cache")));
        assets.put(Funnel::assetKey(QStringLiteral("movie"), QString::fromLatin1(kImdb), size, hash), entry);
    }
    std::optional<LibraryTitle> stored() const {
        for (const LibraryTitle& t : library.titles())
            if (t.name == title().name) return t;
        return std::nullopt;
    }
    QString lines() const { return run->lines().join(u'\n'); }

    // The film behind an address that carries the Real-Debrid key; once probed, the address is refused
    // (a link that expired), so every window fails to be cut. The tools run through stand-ins that note
    // their command lines.
    static constexpr const char* kKey = "K3Y0123456789SECRET";
    void offerKeyedStream() {
        config->setRdKey(QString::fromLatin1(kKey));
        const QString path = QStringLiteral("/realdebrid=%1/film.mkv").arg(QString::fromLatin1(kKey));
        FakeVideoHost::Video& video = host.add(path, film().bytes.size());
        video.content = [this](qint64 offset, qint64 length) { return film().bytes.mid(offset, length); };
        QObject::connect(run.get(), &SubtitleRun::linesChanged, run.get(), [this, path](const QStringList& lines) {
            if (!lines.isEmpty() && lines.last().contains(QStringLiteral("gathering candidates"))) host.fail(path, 403);
        });
        library.remove(title().name);
        LibraryTitle keyed = title();
        keyed.url = host.url(path).toString();
        library.upsert(keyed);
        const QString noted = dir.filePath(QStringLiteral("tool-args"));
        for (const QString& tool : {QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")}) {
            QFile script(dir.filePath(tool));
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + noted.toUtf8() + "'\nexec '" +
                         QStandardPaths::findExecutable(tool).toUtf8() + "' \"$@\"\n");
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        setExecutableFinder([this](const QString& tool) { return std::optional<QString>(dir.filePath(tool)); });
    }
    // The key reached no command line, no line or text of the job and no file the job wrote.
    void keyNeverLeft() {
        setExecutableFinder(nullptr);
        logFile.waitUntilWritten();
        const QByteArray key(kKey);
        const QByteArray args = readFile(dir.filePath(QStringLiteral("tool-args"))).toUtf8();
        EXPECT_TRUE(args.contains("-protocol_whitelist")) << "the tools did not run";
        EXPECT_TRUE(args.contains("http://127.0.0.1:"));
        EXPECT_FALSE(args.contains(key)) << args.toStdString();
        EXPECT_FALSE(lines().contains(QString::fromLatin1(kKey)));
        EXPECT_FALSE(run->result().contains(QString::fromLatin1(kKey)));
        for (const QString& folder : {QStringLiteral("subs"), QStringLiteral("subtitle-cache"), QStringLiteral("logs")}) {
            QDirIterator files(dir.filePath(folder), QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                EXPECT_FALSE(readFile(path).toUtf8().contains(key)) << path.toStdString();
            }
        }
    }
};

TEST_F(Job, TimesTheRightFileToTheFilmsSpeechTranslatesItAndARerunCostsNothing) {
    offer(101, QStringLiteral("Feature.Film.2001.1080p.WEB"), QStringLiteral("en"), 900, 2500, 1.0);
    offer(102, QStringLiteral("Feature.Film.2001.PAL"), QStringLiteral("en"), 300, -4000, 25.0 / 23.976);
    run->setMerged(true);
    run->setLang1(QStringLiteral("en"));
    run->setLang2(QStringLiteral("vi"));
    runJob();
    ASSERT_EQ(run->outcome(), QStringLiteral("ok")) << lines().toStdString();

    const QString srt = readFile(subsFile(QStringLiteral(".en.srt")));
    const Timing t = timing(srt);
    EXPECT_EQ(t.cues, film().lines.size());
    EXPECT_LT(t.worstS, 0.2) << lines().toStdString();
    const QList<EngineCue> cues = parseSRT(srt);
    ASSERT_FALSE(cues.isEmpty());
    // Each cue: the English line, then its translation.
    EXPECT_TRUE(cues.first().text.startsWith(film().lines.first().text + u'\n' + translated(QStringLiteral("The captain"))))
        << cues.first().text.toStdString();

    EXPECT_EQ(run->output(), subsFile(QStringLiteral(".en.srt")));
    EXPECT_EQ(stored()->subtitlePath, subsFile(QStringLiteral(".en.srt")));
    EXPECT_EQ(stored()->subtitleLang, QStringLiteral("en"));
    EXPECT_EQ(stored()->subtitleLang2, QStringLiteral("vi"));
    EXPECT_EQ(stored()->subtitleState, run->timingSettled() ? SubtitleState::Synced : SubtitleState::Auto);
    EXPECT_GE(plexPasses, 1);
    EXPECT_EQ(readFile(subsFile(QStringLiteral(".subtitles.log"))), lines());
    EXPECT_EQ(run->percent(), 100);
    EXPECT_EQ(run->result(), QStringLiteral("English + Vietnamese"));
    EXPECT_TRUE(logged(QStringLiteral("verifying timing at the ends: ")));
    EXPECT_TRUE(logged(QStringLiteral("refined timing \u2014 settled")));
    // The phases the sheet showed, in order.
    const QStringList expected{QStringLiteral("Starting\u2026"),
                               QStringLiteral("Reading the film's length and audio"),
                               QStringLiteral("Searching for subtitle files"),
                               QStringLiteral("2 subtitle files found")};
    EXPECT_EQ(phases.mid(0, 4), expected);
    EXPECT_TRUE(phases.contains(QStringLiteral("Best match found")));
    EXPECT_TRUE(phases.contains(QStringLiteral("Learning the film's names and terms")));
    EXPECT_TRUE(phases.contains(QStringLiteral("Translating %1 lines").arg(film().lines.size())));
    EXPECT_EQ(phases.last(), QStringLiteral("English + Vietnamese"));

    // Again: every answer is remembered, so nothing is heard, asked or downloaded.
    const auto heard = speech.stt.heard.size();
    const auto asked = speech.chat.asks.size();
    const auto searched = os.apiRequests.size();
    runJob();
    EXPECT_EQ(run->outcome(), QStringLiteral("ok")) << lines().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("cache HIT \u2014 winner Feature.Film.2001")));
    EXPECT_TRUE(logged(QStringLiteral("Vietnamese: translation cache hit")));
    EXPECT_EQ(speech.stt.heard.size(), heard);
    EXPECT_EQ(speech.chat.asks.size(), asked);
    EXPECT_EQ(os.apiRequests.size(), searched);
    EXPECT_EQ(readFile(subsFile(QStringLiteral(".en.srt"))), srt);
}

TEST_F(Job, GathersLateInTheAudiosLanguageAndPhysicsProvesTheTiming) {
    // The film is heard as French; only English was searched at first.
    audioLanguage = QStringLiteral("fr");
    speech.stt.language = QStringLiteral("fr");
    offer(101, QStringLiteral("Feature.Film.2001.1080p.WEB"), QStringLiteral("en"), 900, 1200, 1.0);
    offer(201, QStringLiteral("Feature.Film.2001.FRENCH"), QStringLiteral("fr"), 10, -800, 1.0,
          [](const QString& line) { return QStringLiteral("Le ") + line; });
    run->setMerged(false);
    run->setLang2(QStringLiteral("en"));
    runJob();
    ASSERT_EQ(run->outcome(), QStringLiteral("ok")) << lines().toStdString();
    EXPECT_TRUE(logged(QStringLiteral("audio auto-detected: French (fr)")));
    EXPECT_TRUE(logged(QStringLiteral("late gather: +1 fra candidate(s) (audio lang was not gathered)")));
    // The French file is in the film's language and wins; English, the file's language, is not.
    EXPECT_EQ(run->winnerRelease(), QStringLiteral("Feature.Film.2001.FRENCH"));
    // The English file needed the model to judge a French window: in the first round only, as from the
    // second the physics of three windows fitted both files and no file was judged again.
    EXPECT_EQ(pairingAsks, 2) << lines().toStdString();
    EXPECT_EQ(run->lines().filter(QStringLiteral("  judge: ")).size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("verdicts: match; match"))) << lines().toStdString();
    const Timing t = timing(readFile(subsFile(QStringLiteral(".en.srt"))));
    EXPECT_EQ(t.cues, film().lines.size());
    EXPECT_LT(t.worstS, 0.2);
}

TEST_F(Job, WithNothingFoundTheIdIsResolvedAgainAndTheJobEndsWithoutListening) {
    addon.setSearch(QStringLiteral("movie"), QStringLiteral("Feature Film"),
                    QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("tt0000077")},
                                           {QStringLiteral("name"), QStringLiteral("Feature Film")},
                                           {QStringLiteral("year"), QStringLiteral("2001")}}});
    runJob();
    EXPECT_EQ(run->outcome(), QStringLiteral("none")) << lines().toStdString();
    EXPECT_EQ(run->result(), QStringLiteral("no subtitles exist for this film on any provider (after ID re-resolution)"));
    EXPECT_EQ(run->phase(), QStringLiteral("No subtitles exist for this film"));
    EXPECT_TRUE(logged(QStringLiteral("re-resolved: tt0000077 (Feature Film 2001) \u2014 retrying"))) << lines().toStdString();
    EXPECT_TRUE(speech.stt.heard.isEmpty());
}

// The library changes under a job that found its verdict remembered.
TEST_F(Job, TheEndChecksTheTitleAndTheWrite) {
    seedVerdict();
    struct Case {
        QString what;
        std::function<void()> meanwhile;
        QString outcome;
        QString phase;
    };
    const Case cases[] = {
        {QStringLiteral("removed"), [&] { library.remove(title().name); }, QStringLiteral("title-gone"),
         QStringLiteral("Removed from Plex while subtitles were made")},
        {QStringLiteral("re-sourced"),
         [&] {
             LibraryTitle other = title();
             other.rdFilename = QStringLiteral("Feature.Film.2001.2160p.mkv");
             library.upsert(other);
         },
         QStringLiteral("source-changed"),
         QStringLiteral("The source changed while subtitles were made \u2014 run again for the new one")},
        {QStringLiteral("unwritable"),
         [&] {
             QDir(dir.filePath(QStringLiteral("subs"))).removeRecursively();
             QFile blocker(dir.filePath(QStringLiteral("subs")));
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
         },
         QStringLiteral("write-failed"), QStringLiteral("Couldn't save the subtitle file")},
    };
    for (const Case& c : cases) {
        library.upsert(title());
        run->start(title(), *engine, *config, false);
        c.meanwhile();
        waitForTheEnd();
        EXPECT_EQ(run->outcome(), c.outcome) << c.what.toStdString();
        EXPECT_EQ(run->phase(), c.phase) << c.what.toStdString();
        EXPECT_EQ(run->output(), std::nullopt) << c.what.toStdString();
        EXPECT_TRUE(logged(QStringLiteral("cache HIT"))) << c.what.toStdString();
        if (const auto t = stored()) {
            EXPECT_EQ(t->subtitlePath, std::nullopt) << c.what.toStdString();
        }
    }
    EXPECT_TRUE(speech.stt.heard.isEmpty());
}

TEST_F(Job, TheFileKeepsTheLanguagesOfItsRequest) {
    seedVerdict();
    run->setMerged(true);
    run->setLang1(QStringLiteral("en"));
    run->setLang2(QStringLiteral("vi"));
    run->start(title(), *engine, *config, false);
    // The sheet changes the settings while the job runs.
    run->setMerged(false);
    run->setLang2(QStringLiteral("fr"));
    waitForTheEnd();
    ASSERT_EQ(run->outcome(), QStringLiteral("ok")) << lines().toStdString();
    EXPECT_EQ(stored()->subtitlePath, subsFile(QStringLiteral(".en.srt")));
    EXPECT_EQ(stored()->subtitleLang, QStringLiteral("en"));
    EXPECT_EQ(stored()->subtitleLang2, QStringLiteral("vi"));
    EXPECT_EQ(run->result(), QStringLiteral("English + Vietnamese"));
    EXPECT_TRUE(run->timingSettled());
    EXPECT_EQ(stored()->subtitleState, SubtitleState::Synced);
}

TEST_F(Job, AStopEndsTheJobAndAQuitLeavesItForTheNextLaunch) {
    seedVerdict();
    // The machine is kept awake while the job runs, and let go at its end.
    std::weak_ptr<void> hold;
    QString why;
    SubtitleRun::setAwakeHolder([&](const QString& reason) {
        why = reason;
        auto made = std::make_shared<int>(1);
        hold = made;
        return made;
    });
    run->start(title(), *engine, *config, false);
    SubtitleRun::setAwakeHolder({});
    EXPECT_TRUE(settings->contains(QStringLiteral("subs.pending")));
    EXPECT_TRUE(run->awake());
    EXPECT_FALSE(hold.expired());
    EXPECT_EQ(why, QStringLiteral("Adding subtitles"));
    run->stop();
    EXPECT_EQ(run->phase(), QStringLiteral("Stopping\u2026"));
    waitForTheEnd();
    EXPECT_EQ(run->outcome(), QStringLiteral("stopped"));
    EXPECT_EQ(run->phase(), QStringLiteral("Stopped"));
    EXPECT_FALSE(run->stopping());
    EXPECT_EQ(run->output(), std::nullopt);
    EXPECT_FALSE(settings->contains(QStringLiteral("subs.pending")));
    EXPECT_TRUE(hold.expired());
    EXPECT_FALSE(run->awake());

    // A quit while a job runs: the record stays, and the next launch runs the job with its languages.
    run->setMerged(false);
    run->setLang2(QStringLiteral("vi"));
    run->start(title(), *engine, *config, false);
    run.reset();
    ASSERT_TRUE(settings->contains(QStringLiteral("subs.pending")));
    run = makeRun();
    run->setLang2(QStringLiteral("de"));
    run->resumePending(library, *engine, *config);
    EXPECT_TRUE(run->running());
    EXPECT_EQ(run->lang2(), QStringLiteral("vi"));
    waitForTheEnd();
    EXPECT_EQ(run->outcome(), QStringLiteral("ok")) << lines().toStdString();
    EXPECT_EQ(run->output(), subsFile(QStringLiteral(".vi.srt")));
    EXPECT_FALSE(settings->contains(QStringLiteral("subs.pending")));

    // A record whose title left the library is dropped, and nothing starts.
    run->start(title(), *engine, *config, false);
    run.reset();
    library.remove(title().name);
    run = makeRun();
    run->resumePending(library, *engine, *config);
    EXPECT_FALSE(run->running());
    EXPECT_FALSE(settings->contains(QStringLiteral("subs.pending")));
}

// One job's way to its end, from a world set up for it.
struct JobPath {
    const char* name;
    std::function<void(Job&)> setUp;
    QString outcome;
    QString phase;     // the headline, or the language label of a success
    QStringList lines; // among the job's lines
    std::function<void(Job&)> check = {};
};

void PrintTo(const JobPath& path, std::ostream* out) {
    *out << path.name;
}

class JobPaths : public Job, public ::testing::WithParamInterface<JobPath> {};

const QString kNoMatch = QStringLiteral("None of the subtitle files match this film");
const QString kProvidersDown = QStringLiteral("Couldn't reach the subtitle providers");
const QString kUnreadable = QStringLiteral("Couldn't read this film's stream");
// A window measured again at the lag its lines' words give, beyond the usual search.
const QString kAimed = QStringLiteral("  physics aimed at its lines' lag: eng#1 at ");

// The right file with every cue held until the next one begins: its cues tell nothing of where the
// speech pauses, so only its words can time it.
void offerBackToBack(Job& j, qint64 offsetMs = 2500, double scale = 1.0) {
    QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), offsetMs, scale));
    for (qsizetype i = 0; i + 1 < cues.size(); ++i)
        cues[i].endMs = cues[i + 1].startMs;
    j.offerFile(101, kRightRelease, QStringLiteral("en"), 900, srtOf(cues));
}

// The film's lines spoken before `s` seconds.
qsizetype linesBefore(const SyntheticFilm& film, double s) {
    qsizetype count = 0;
    while (count < film.lines.size() && film.lines[count].startS < s)
        ++count;
    return count;
}

// The right file timed `laterS` seconds early (its lines spoken that much later than its cues say), so
// further off than the physics searches for a window near the film's start; it lacks the lines that would
// come before its own start.
void offerShifted(Job& j, qint64 laterS) {
    QList<EngineCue> cues;
    for (const EngineCue& cue : parseSRT(subtitleFile(j.film(), laterS * 1000, 1.0)))
        if (cue.startMs > 0) cues.append(EngineCue{cues.size() + 1, cue.startMs, cue.endMs, cue.text});
    j.offerFile(101, kRightRelease, QStringLiteral("en"), 900, srtOf(cues));
}

// Another film's file in nearly all the same words: two of its own lines to a cue, made of this film's
// subjects, verbs, things and places, spoken to a rhythm of its own.
void offerAnotherFilm(Job& j, qint64 fileId = 101) {
    const QStringList lines = anotherFilmsLines(6);
    QList<EngineCue> cues;
    quint32 seq = 5;
    double atS = 5;
    for (qsizetype k = 0;; ++k) {
        seq = seq * 1664525u + 1013904223u;
        const double lengthS = 1.6 + double((seq >> 8) % 1200) / 1000,
                     gapS = 0.3 + double((seq >> 20) % 600) / 1000;
        if (atS + lengthS > j.film().durationS - 10) break;
        cues.append(EngineCue{k + 1, qint64(atS * 1000), qint64((atS + lengthS) * 1000),
                              lines[(2 * k) % lines.size()] + QStringLiteral(". ") +
                                  lines[(2 * k + 1) % lines.size()]});
        atS += lengthS + gapS;
    }
    j.offerFile(fileId, QStringLiteral("Another.Film.2001.1080p.WEB"), QStringLiteral("en"), 900,
                srtOf(cues));
}

// The right file's first download fails with `failing`, and the next one finds the host whole again: a
// file of OpenSubtitles, or one the subtitles addon links to a host of its own.
void offerRightFailingOnce(Job& j, FakeHttpServer::Reply failing, bool throughAddon = false) {
    const QByteArray srt = subtitleFile(j.film(), 2500, 1.0).toUtf8();
    if (!throughAddon) {
        j.offer(101, kRightRelease, QStringLiteral("en"), 900, 2500, 1.0);
        j.os.server().on("GET", QStringLiteral("/files/101")).replies({failing, FakeHttpServer::Reply::text(srt)});
        return;
    }
    const QString path = QStringLiteral("/addon-files/") + kRightRelease + QStringLiteral(".srt");
    j.os.server().on("GET", path).replies({failing, FakeHttpServer::Reply::text(srt)});
    j.addon.setSubtitles(QStringLiteral("movie"), QString::fromLatin1(Job::kImdb),
                         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("101")},
                                                {QStringLiteral("url"), j.os.server().url(path).toString()},
                                                {QStringLiteral("lang"), QStringLiteral("eng")}}});
}

// The right file, its lines up to `untilS` of the film only: the first part of a file cut in two.
void offerFirstPart(Job& j, double untilS) {
    QList<EngineCue> cues;
    for (const EngineCue& cue : parseSRT(subtitleFile(j.film(), 2500, 1.0)))
        if (cue.endMs <= qint64(untilS * 1000)) cues.append(cue);
    j.offerFile(101, kRightRelease, QStringLiteral("en"), 900, srtOf(cues));
}

// The listener hears the film's line `index` (counted from the end when negative) once more `laterS`
// after it, in every window that heard it with that much of the window left, as speech-to-text models
// repeat a sentence over the silence or music after it.
void hearsTwice(Job& j, qsizetype index, double laterS) {
    j.speech.stt.hears = [&j, index, laterS](const FakeSpeechToText::Heard& h) {
        QList<FakeSpeechToText::Segment> heard = heardIn(j.film(), h.audio, h.format);
        const auto& lines = j.film().lines;
        const QString& line = lines.at(index < 0 ? lines.size() + index : index).text;
        for (const FakeSpeechToText::Segment& segment : QList(heard))
            if (segment.text == line && segment.end + laterS <= 120)
                heard.append({line, segment.start + laterS, segment.end + laterS});
        std::sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        return heard;
    };
}

// The file is timed to the film's speech, heard at three places or more, whatever the film's length.
void timedToTheSpeech(Job& j) {
    shippedRight(j, 0.04);
    EXPECT_TRUE(j.run->timingSettled()) << j.run->timingWhy().toStdString();
    EXPECT_GE(j.speech.stt.heard.size(), 3);
}

// Nothing remembered of the film, here or in the shared cache: neither a winner nor a no-match.
void storesNothing(Job& j) {
    const Funnel::Store<AssetEntry> assets{j.dir.filePath(QStringLiteral("subtitle-cache/assets.json"))};
    EXPECT_TRUE(assets.load().isEmpty()) << j.lines().toStdString();
    noWinnerRemembered(j);
}

// Nothing shipped, and nothing remembered of the film: the no-match was not its verdict.
void nothingRemembered(Job& j) {
    neverShipped(j);
    storesNothing(j);
}

// Shipped settled within the bound its timing states (as every shipped row is held to), or nothing
// remembered of the film.
void withinItsBoundOrNothingRemembered(Job& j) {
    if (j.run->outcome() == QStringLiteral("ok") && j.run->timingSettled())
        EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
    else
        storesNothing(j);
}

// The right file, its lines nobody speaks (`unspokenFirst` of them before the film's first line) or its
// language aside, shipped settled and remembered, every spoken line where it is spoken (but for the film's
// last `joinedLast` lines, which share the cue before theirs); the next job on the film hears nothing new.
void settledAndRemembered(Job& j, qsizetype unspokenFirst = 0, qsizetype joinedLast = 0) {
    ASSERT_EQ(j.run->outcome(), QStringLiteral("ok")) << j.lines().toStdString();
    EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
    EXPECT_TRUE(j.run->timingSettled()) << j.lines().toStdString();
    EXPECT_TRUE(j.logged(QStringLiteral("verdict cached"))) << j.lines().toStdString();
    const QList<EngineCue> cues = parseSRT(readFile(j.subsFile(QStringLiteral(".vi.srt"))));
    const auto lines = j.film().lines.first(j.film().lines.size() - joinedLast);
    ASSERT_GE(cues.size(), unspokenFirst + lines.size());
    double worstS = 0;
    for (qsizetype i = 0; i < lines.size(); ++i)
        worstS = std::max(worstS, std::abs(double(cues[unspokenFirst + i].startMs) / 1000 - lines[i].startS));
    EXPECT_LT(worstS, 0.08) << j.run->timingWhy().toStdString();
    const auto heard = j.speech.stt.heard.size();
    j.runJob();
    EXPECT_EQ(j.run->outcome(), QStringLiteral("ok")) << j.lines().toStdString();
    EXPECT_TRUE(j.logged(QStringLiteral("cache HIT"))) << j.lines().toStdString();
    EXPECT_EQ(j.speech.stt.heard.size(), heard);
}

// A file never arrived: nothing remembered, and the next run, the host whole again, downloads and judges
// it and ships it.
void triedAgain(Job& j) {
    nothingRemembered(j);
    j.runJob();
    EXPECT_FALSE(j.logged(QStringLiteral("cache HIT"))) << j.lines().toStdString();
    EXPECT_FALSE(j.logged(QStringLiteral("never arrived (")));
    ASSERT_EQ(j.run->outcome(), QStringLiteral("ok")) << j.lines().toStdString();
    const auto t = j.timing(readFile(j.subsFile(QStringLiteral(".vi.srt"))));
    EXPECT_EQ(t.cues, j.film().lines.size());
    EXPECT_LT(t.worstS, 0.08);
    EXPECT_TRUE(j.run->winnerRelease().startsWith(kRightRelease)) << j.run->winnerRelease().toStdString();
}

// A job that could not look: no finding about the film's subtitles is told, and nothing is shipped or
// remembered.
void couldNotLook(Job& j) {
    EXPECT_FALSE(j.run->phase().contains(QStringLiteral("No subtitles exist")));
    EXPECT_FALSE(j.run->outcomeDetail().contains(QStringLiteral("No provider has subtitles")));
    EXPECT_FALSE(j.run->result().isEmpty());
    nothingRemembered(j);
}

// The probe could not read the stream, for this cause: no provider was asked, and the cause is said.
std::function<void(Job&)> unreadableFor(const QString& cause) {
    return [cause](Job& j) {
        EXPECT_EQ(j.run->result(), QStringLiteral("ffprobe could not read the stream \u2014 ffprobe failed: ") + cause);
        EXPECT_EQ(j.run->outcomeDetail(), QStringLiteral("The film's stream couldn't be read: ") + cause +
                                              QStringLiteral(". Try again once the film plays in Plex."));
        EXPECT_TRUE(j.os.apiRequests.isEmpty());
        couldNotLook(j);
    };
}

// No relay: the job reaches every service itself, with the keys of its environment.
void noRelay() {
    AppConfig::SubtitleServices services = AppConfig::subtitleServices();
    services.relay.clear();
    AppConfig::setSubtitleServices(services);
}

// OpenSubtitles without its key and no relay to ask instead, as the program runs with the setup its
// README gives.
void noOpenSubtitlesKey(Job&) {
    noRelay();
    qunsetenv("OPENSUBTITLES_KEY");
}

// OPENROUTER_KEY unset, or set to `blanks`, and no relay to listen through instead.
std::function<void(Job&)> noSpeechToTextKey(const char* blanks = nullptr) {
    return [blanks](Job& j) {
        noRelay();
        if (blanks)
            qputenv("OPENROUTER_KEY", blanks);
        else
            qunsetenv("OPENROUTER_KEY");
        offerRight(j);
    };
}
const QStringList kNothingToListenWith{
    QStringLiteral("candidates passed shape gates"),
    QStringLiteral("  \u2717 nothing to listen with \u2014 no OPENROUTER_KEY set and no relay in use"),
    QStringLiteral("nothing heard \u2014 no speech-to-text key \u2014 stopping (nothing cached)")};
void nothingToListenWith(Job& j) {
    EXPECT_EQ(j.run->outcomeDetail(),
              QStringLiteral("No speech-to-text service is set up: OPENROUTER_KEY is not set. Nothing was added to Plex."));
    // One round: hearing the same spots again would meet the same missing key.
    EXPECT_FALSE(j.logged(QStringLiteral("audio extraction failed"))) << j.lines().toStdString();
    // Nothing went out: a key of blanks neither.
    EXPECT_TRUE(j.speech.stt.heard.isEmpty());
    couldNotLook(j);
}

// The speech-to-text service, reached with OPENROUTER_KEY and no relay, answers every upload with this
// status and message, as it answers a key it refuses or an account without credit.
std::function<void(Job&)> speechToTextRefuses(int status, const QString& message) {
    return [status, message](Job& j) {
        noRelay();
        const QJsonObject error{{QStringLiteral("message"), message}, {QStringLiteral("code"), status}};
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact);
        j.speech.stt.scripted = QList<FakeHttpServer::Reply>(8, FakeHttpServer::Reply::json(body, status));
        offerRight(j);
    };
}
// No upload went again as WAV: a refused key or want of credit is no verdict on the audio's format.
void noWavAfterTheRefusal(Job& j) {
    for (const FakeSpeechToText::Heard& upload : j.speech.stt.heard)
        EXPECT_NE(upload.format, QStringLiteral("wav")) << j.lines().toStdString();
}
// Refused at once: the spots of the first round sent once each with the key, no second round, and the sheet
// says why in these words; nothing is kept of the film or of the job.
std::function<void(Job&)> refusedInOneRound(const QString& reason, const QString& detail) {
    return [reason, detail](Job& j) {
        EXPECT_TRUE(j.run->result().startsWith(reason)) << j.run->result().toStdString();
        EXPECT_EQ(j.run->outcomeDetail(), detail);
        const QStringList rounds = j.run->lines().filter(QStringLiteral("ASR round "));
        ASSERT_EQ(rounds.size(), 1) << j.lines().toStdString();
        static const QRegularExpression start(QStringLiteral("\\d\\d:\\d\\d:\\d\\d,\\d\\d\\d"));
        qsizetype spots = 0;
        for (auto it = start.globalMatch(rounds.first()); it.hasNext(); it.next())
            ++spots;
        ASSERT_GE(spots, 1);
        EXPECT_EQ(j.speech.stt.heard.size(), spots);
        noWavAfterTheRefusal(j);
        for (const FakeSpeechToText::Heard& upload : j.speech.stt.heard)
            EXPECT_EQ(upload.authorization, "Bearer " + j.speech.stt.key);
        EXPECT_FALSE(j.logged(QStringLiteral("audio extraction failed"))) << j.lines().toStdString();
        EXPECT_TRUE(QDir(j.dir.filePath(QStringLiteral("subtitle-cache")))
                        .entryList({QStringLiteral("win_*")}, QDir::Files)
                        .isEmpty());
        EXPECT_FALSE(j.settings->contains(QStringLiteral("subs.pending")));
        couldNotLook(j);
    };
}

// The speech-to-text service hears the first `answered` uploads, then answers each of these statuses in
// turn (the last one sixteen times), as an account whose credit runs out mid-job, or a service that stops
// answering.
void speechToTextStopsAfter(Job& j, qsizetype answered, QList<int> statuses) {
    statuses.append(QList<int>(15, statuses.last()));
    j.speech.stt.answeredFirst = answered;
    for (int status : statuses) {
        const QJsonObject error{{QStringLiteral("message"), status == 402 ? QStringLiteral("Insufficient credits")
                                                                          : QStringLiteral("Internal Server Error")},
                                {QStringLiteral("code"), status}};
        j.speech.stt.scripted.append(FakeHttpServer::Reply::json(
            QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact), status));
    }
}
// The spots of the job's last listening round.
qsizetype spotsOfTheLastRound(const Job& j) {
    const QStringList rounds = j.run->lines().filter(QStringLiteral("ASR round "));
    if (rounds.isEmpty()) return 0;
    static const QRegularExpression start(QStringLiteral("\\d\\d:\\d\\d:\\d\\d,\\d\\d\\d"));
    qsizetype spots = 0;
    for (auto it = start.globalMatch(rounds.last()); it.hasNext(); it.next())
        ++spots;
    return spots;
}
// The refusals all came in the round that met the first of them (each spot sent once): no further round,
// no window at the ends, nothing heard past a file's last line.
void noUploadAfterTheRefusal(Job& j) {
    EXPECT_LE(j.speech.stt.heard.size(), j.speech.stt.answeredFirst + spotsOfTheLastRound(j))
        << j.lines().toStdString();
    noWavAfterTheRefusal(j);
    EXPECT_FALSE(j.logged(QStringLiteral("verifying timing at the ends: "))) << j.lines().toStdString();
    EXPECT_FALSE(j.logged(QStringLiteral("hearing past the last line")));
    EXPECT_FALSE(j.logged(QStringLiteral("  edge window ")));
}
const QString kCreditRanOut =
    QStringLiteral("The speech-to-text service stopped partway through: the account of OPENROUTER_KEY ran out of "
                   "credit before enough of the film was heard to match a subtitle file. Add credit and try again. "
                   "Nothing was added to Plex.");
const QString kOutOfCreditStop = QStringLiteral(
    "  \u2717 the speech-to-text service refused OPENROUTER_KEY for want of credit (answered 402) \u2014 stopping");
// The credit ran out after windows were heard, none of which refuted the file: the sheet says so, nothing
// is kept of the film, and nothing went out after the refusal.
void creditRanOutPartway(Job& j) {
    EXPECT_TRUE(j.run->result().startsWith(
        QStringLiteral("the speech-to-text service refused OPENROUTER_KEY for want of credit: openrouter asr 402: ")))
        << j.run->result().toStdString();
    EXPECT_EQ(j.run->outcomeDetail(), kCreditRanOut);
    EXPECT_FALSE(j.logged(QStringLiteral("no-match")));
    noUploadAfterTheRefusal(j);
    couldNotLook(j);
}
// The credit runs out once `windows` windows were heard, with the file offered by `offer`, and none of them
// named or refuted a file.
JobPath creditRanOutAfter(const char* name, qsizetype windows, std::function<void(Job&)> offer) {
    return {name,
            [windows, offer](Job& j) {
                noRelay();
                speechToTextStopsAfter(j, windows, {402});
                offer(j);
            },
            QStringLiteral("asr-no-credit"),
            QStringLiteral("Couldn't hear this film"),
            {kOutOfCreditStop, QStringLiteral("listening stopped after %1 window(s) \u2014 the speech-to-text service "
                                              "wants credit \u2014 stopping (nothing cached)")
                                   .arg(windows)},
            creditRanOutPartway};
}
// The service stopped answering after windows were heard: the sheet says to wait, and nothing is kept of
// the film; the same spots were heard once more before the job stopped.
void serviceStoppedAnswering(Job& j) {
    EXPECT_EQ(j.run->outcomeDetail(),
              QStringLiteral("The film played fine, but the transcription service didn't answer. Try again in a while."));
    EXPECT_EQ(j.run->lines().filter(QStringLiteral("ASR round ")).size(), 3) << j.lines().toStdString();
    EXPECT_FALSE(j.logged(QStringLiteral("refused OPENROUTER_KEY (answered 401) \u2014 stopping")));
    EXPECT_FALSE(j.logged(QStringLiteral("no-match")));
    couldNotLook(j);
}

// Files of the subtitles addon, each its release name and the answers of its address in turn (the last
// repeats), in English.
void offerThroughAddon(Job& j, const QList<std::pair<QString, QList<FakeHttpServer::Reply>>>& files) {
    QJsonArray entries;
    for (const auto& [release, replies] : files) {
        const QString path = QStringLiteral("/addon-files/") + release;
        j.addon.server().on("GET", path).replies(replies);
        entries.append(QJsonObject{{QStringLiteral("id"), release},
                                   {QStringLiteral("url"), j.addon.server().url(path).toString()},
                                   {QStringLiteral("lang"), QStringLiteral("eng")}});
    }
    j.addon.setSubtitles(QStringLiteral("movie"), QString::fromLatin1(Job::kImdb), entries);
}

// A "forced" track: the film's first line alone.
FakeHttpServer::Reply forcedTrack(const Job& j) {
    return FakeHttpServer::Reply::text(srtOf(parseSRT(subtitleFile(j.film(), 0, 1.0)).mid(0, 1)).toUtf8());
}
// The film's file stretched half as long again: a file of a longer film.
FakeHttpServer::Reply longerFilmsFile(const Job& j) {
    return FakeHttpServer::Reply::text(subtitleFile(j.film(), 0, 2.0 / 3.0).toUtf8());
}
FakeHttpServer::Reply rightFile(const Job& j) {
    return FakeHttpServer::Reply::text(subtitleFile(j.film(), 2500, 1.0).toUtf8());
}

// A provider did not answer, the others' files (if any) were no use: the job ends naming that provider,
// and the files, never as though the film had no subtitles; nothing is remembered.
std::function<void(Job&)> providerNamed(const QString& down, const QString& files = {}) {
    return [down, files](Job& j) {
        const QString lead = QStringLiteral("not every provider answered: ") + down;
        EXPECT_TRUE(j.run->result().startsWith(lead)) << j.run->result().toStdString();
        const QString detail =
            QStringLiteral("Not every subtitle provider answered, so whether subtitles exist isn't known: ") + down +
            (files.isEmpty() ? QStringLiteral(".") : QStringLiteral(". The files the others offered couldn't be used: "));
        EXPECT_TRUE(j.run->outcomeDetail().startsWith(detail)) << j.run->outcomeDetail().toStdString();
        EXPECT_TRUE(j.run->outcomeDetail().contains(files)) << j.run->outcomeDetail().toStdString();
        EXPECT_FALSE(j.logged(QStringLiteral("TRUE ZERO")));
        EXPECT_TRUE(j.speech.stt.heard.isEmpty());
        couldNotLook(j);
    };
}

// A file found never came while every other was turned away and every provider answered: the sheet names
// the one that never came, then those turned away (three at most), never as though the film had no
// subtitles; nothing is remembered, and the next run, the host whole again, ships the right file.
std::function<void(Job&)> neverCameNamed(const QString& failed, const QStringList& turnedAway) {
    return [failed, turnedAway](Job& j) {
        const QString detail = j.run->outcomeDetail();
        const QString lead = QStringLiteral("Subtitle files were found, but some couldn't be downloaded: ") + failed +
                             QStringLiteral(". The files that did download couldn't be used: ");
        EXPECT_TRUE(detail.startsWith(lead)) << detail.toStdString();
        EXPECT_TRUE(detail.endsWith(QStringLiteral(". Try again in a while."))) << detail.toStdString();
        const auto named = std::count_if(turnedAway.cbegin(), turnedAway.cend(),
                                         [&detail](const QString& note) { return detail.contains(note); });
        EXPECT_EQ(named, std::min<qsizetype>(3, turnedAway.size())) << detail.toStdString();
        EXPECT_FALSE(j.logged(QStringLiteral("provider DOWN"))) << j.lines().toStdString();
        EXPECT_TRUE(j.speech.stt.heard.isEmpty());
        couldNotLook(j);
        triedAgain(j);
    };
}

// Nothing shipped, and "Try again" judges the file afresh and comes to the same end.
void judgedAgain(Job& j) {
    neverShipped(j);
    j.runJob(true);
    EXPECT_EQ(j.run->outcome(), QStringLiteral("no-match")) << j.lines().toStdString();
    EXPECT_TRUE(j.logged(QStringLiteral("retry \u2014 ignoring any remembered verdict")));
    EXPECT_FALSE(j.logged(QStringLiteral("cache HIT")));
    EXPECT_TRUE(j.logged(QStringLiteral("  judge: ")));
    neverShipped(j);
}

const JobPath kJobPaths[] = {
    {"FourMinuteFilm",
     [](Job& j) {
         j.useFilm(4);
         offerRight(j);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("timeline proven")}, timedToTheSpeech},
    {"TwentyMinuteFilmStretchedFile",
     [](Job& j) {
         j.useFilm(20);
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, -1800, 25.0 / 23.976);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("timeline proven")}, timedToTheSpeech},
    {"NoAudioFromAKeyedStream",
     [](Job& j) {
         j.offerKeyedStream();
         offerRight(j);
     },
     QStringLiteral("no-audio"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral("\u2717 audio extraction failed 2 rounds in a row (ffmpeg exit "),
      QStringLiteral("no audio extracted \u2014 stopping (nothing cached)")},
     [](Job& j) {
         EXPECT_EQ(j.run->outcomeDetail(),
                   QStringLiteral("The stream stalled every time the engine tried to listen. Try again once the file plays normally."));
         j.keyNeverLeft();
     }},
    {"NoSpeechToTextKey", noSpeechToTextKey(), QStringLiteral("no-asr-key"), QStringLiteral("Couldn't hear this film"),
     kNothingToListenWith, nothingToListenWith},
    {"SpeechToTextKeyOfBlanks", noSpeechToTextKey("   "), QStringLiteral("no-asr-key"),
     QStringLiteral("Couldn't hear this film"), kNothingToListenWith, nothingToListenWith},
    {"SpeechToTextKeyMissingCredentials", speechToTextRefuses(401, QStringLiteral("No auth credentials found")),
     QStringLiteral("asr-key-refused"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral("openrouter asr 401: "),
      QStringLiteral("  \u2717 the speech-to-text service refused OPENROUTER_KEY (answered 401) \u2014 stopping"),
      QStringLiteral("nothing heard \u2014 the speech-to-text service refused the key \u2014 stopping (nothing cached)")},
     refusedInOneRound(QStringLiteral("the speech-to-text service refused OPENROUTER_KEY: openrouter asr 401: "),
                       QStringLiteral("The speech-to-text service refused the key in OPENROUTER_KEY. Check the key. "
                                      "Nothing was added to Plex."))},
    {"SpeechToTextKeyDisabled", speechToTextRefuses(403, QStringLiteral("Key is disabled")),
     QStringLiteral("asr-key-refused"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral("  \u2717 the speech-to-text service refused OPENROUTER_KEY (answered 403) \u2014 stopping")},
     refusedInOneRound(QStringLiteral("the speech-to-text service refused OPENROUTER_KEY: openrouter asr 403: "),
                       QStringLiteral("The speech-to-text service refused the key in OPENROUTER_KEY. Check the key. "
                                      "Nothing was added to Plex."))},
    {"SpeechToTextOutOfCredit", speechToTextRefuses(402, QStringLiteral("Insufficient credits")),
     QStringLiteral("asr-no-credit"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral("  \u2717 the speech-to-text service refused OPENROUTER_KEY for want of credit (answered 402) "
                     "\u2014 stopping"),
      QStringLiteral("nothing heard \u2014 the speech-to-text service wants credit \u2014 stopping (nothing cached)")},
     refusedInOneRound(
         QStringLiteral("the speech-to-text service refused OPENROUTER_KEY for want of credit: openrouter asr 402: "),
         QStringLiteral("The speech-to-text service refused every request: the account of OPENROUTER_KEY is out of "
                        "credit. Nothing was added to Plex."))},
    // The credit runs out, or the service stops answering, after windows were heard that name no file: the
    // job ends with what stopped the listening, never as a file refuted, and remembers nothing.
    creditRanOutAfter("SpeechToTextOutOfCreditAfterOneWindow", 1, [](Job& j) { offerRight(j); }),
    // Five windows heard, none of them of use: the service times nothing, and the file's cues, held until
    // the next one begins, tell nothing of where the speech pauses.
    creditRanOutAfter("SpeechToTextOutOfCreditAfterFiveWindowsThatNameNoFile", 5,
                      [](Job& j) {
                          j.speech.stt.untimed = true;
                          offerBackToBack(j);
                      }),
    // The same windows, every one heard to the end of the listening: what was heard judged no file, so
    // the next run listens again.
    {"WindowsThatNameNoFileAreNoVerdict",
     [](Job& j) {
         j.speech.stt.untimed = true;
         offerBackToBack(j);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("no-match not cached \u2014 eng/Feature.Film.2001.1080p.WEB never judged by what was heard "
                     "(no-audio); the next run listens again")},
     [](Job& j) {
         nothingRemembered(j);
         j.runJob();
         EXPECT_FALSE(j.logged(QStringLiteral("cache HIT"))) << j.lines().toStdString();
     }},
    {"SpeechToTextDownAfterOneWindow",
     [](Job& j) {
         noRelay();
         speechToTextStopsAfter(j, 1, {500});
         offerRight(j);
     },
     QStringLiteral("no-audio"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral("  \u2717 audio extraction failed 2 rounds in a row (openrouter asr 500: "),
      QStringLiteral("listening stopped after 1 window(s) \u2014 audio extraction failed 2 rounds in a row \u2014 "
                     "stopping (nothing cached)")},
     serviceStoppedAnswering},
    // A spot refused in a round whose other spot was heard with the same key is a failed spot: the round
    // that met only the service's silence is heard once more and stops on what it met.
    {"SpeechToTextRefusesOneSpotThenStopsAnswering",
     [](Job& j) {
         noRelay();
         speechToTextStopsAfter(j, 1, {401, 500});
         offerRight(j);
     },
     QStringLiteral("no-audio"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral(": openrouter asr 401: "),
      QStringLiteral("  \u2717 audio extraction failed 2 rounds in a row (openrouter asr 500: ")},
     serviceStoppedAnswering},
    // The credit runs out once the right file can be named, in the rounds or at the ends: it ships as it
    // would, and nothing more is sent once the service refused.
    {"SpeechToTextOutOfCreditOnceTheFileIsNamed",
     [](Job& j) {
         noRelay();
         speechToTextStopsAfter(j, 3, {402});
         offerRight(j);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {kOutOfCreditStop},
     [](Job& j) {
         EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
         EXPECT_TRUE(j.logged(QStringLiteral("  no more windows heard \u2014 the speech-to-text service wants credit")));
         noUploadAfterTheRefusal(j);
     }},
    {"SpeechToTextOutOfCreditAtTheEnds",
     [](Job& j) {
         noRelay();
         offerRight(j);
         QObject::connect(j.run.get(), &SubtitleRun::linesChanged, j.run.get(), [&j](const QStringList& lines) {
             if (lines.isEmpty() || !lines.last().contains(QStringLiteral("verifying timing at the ends: "))) return;
             speechToTextStopsAfter(j, j.speech.stt.heard.size(), {402});
         });
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"),
     {QStringLiteral("failed \u2014 the speech-to-text service refused OPENROUTER_KEY for want of credit (answered 402)")},
     [](Job& j) {
         EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
         // The first window at the ends, sent once, and nothing after it.
         EXPECT_EQ(j.speech.stt.heard.size(), j.speech.stt.answeredFirst + 1) << j.lines().toStdString();
         noWavAfterTheRefusal(j);
         EXPECT_EQ(j.run->lines().filter(QStringLiteral("  edge window ")).size(), 1) << j.lines().toStdString();
     }},
    // A service that does not answer at all may answer later: the job hears the same spots once more, and
    // the sheet says to wait.
    {"SpeechToTextServiceDown",
     [](Job& j) {
         noRelay();
         SpeechServices::set({QStringLiteral("http://127.0.0.1:1/api/v1/audio/transcriptions"), j.speech.chat.endpoint()});
         offerRight(j);
     },
     QStringLiteral("no-audio"), QStringLiteral("Couldn't hear this film"),
     {QStringLiteral("  \u2717 audio extraction failed 2 rounds in a row (")},
     [](Job& j) {
         EXPECT_EQ(j.run->outcomeDetail(),
                   QStringLiteral("The film played fine, but the transcription service didn't answer. Try again in a while."));
         couldNotLook(j);
     }},
    {"RememberedNoMatch",
     [](Job& j) {
         offerRight(j);
         AssetEntry noMatch;
         noMatch.outcome = QStringLiteral("no-match");
         noMatch.why = QStringLiteral("no candidate produced a global fit");
         j.remember(noMatch);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("cache HIT \u2014 a prior run verified no-match; $0 respent")},
     [](Job& j) {
         EXPECT_EQ(j.run->result(), QStringLiteral("no candidate produced a global fit"));
         EXPECT_TRUE(j.speech.stt.heard.isEmpty());
         EXPECT_TRUE(j.os.apiRequests.isEmpty());
     }},
    {"JobDeadline",
     [](Job& j) {
         offerRight(j);
         j.lateAt = QStringLiteral("ASR round 1");
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("job deadline reached \u2014 deciding on the 1 window(s) already paid for"),
      QStringLiteral("no candidate verified \u2014 stopping (audio cap respected)")},
     [](Job& j) { EXPECT_EQ(j.speech.stt.heard.size(), 1); }},
    {"TranslationGateFailed",
     [](Job& j) {
         j.seedVerdict();
         j.translateInto = [](const QString& line) { return line; }; // still English
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"),
     {QStringLiteral("gate FAILED: "), QStringLiteral("Vietnamese: not cached \u2014 100% covered")}},
    {"TranslationServiceDown",
     [](Job& j) {
         j.seedVerdict();
         j.translateInto = nullptr; // every ask refused
     },
     QStringLiteral("translation-failed"), QStringLiteral("The translation didn't go through"),
     {QStringLiteral("Vietnamese: translation failed (")},
     [](Job& j) {
         EXPECT_EQ(j.run->output(), std::nullopt);
         EXPECT_EQ(j.run->checklist().size(), 3);
     }},
    {"DownloadFailed",
     [](Job& j) {
         offerRight(j);
         j.os.downloadsLeft = 0;
     },
     QStringLiteral("download-failed"), QStringLiteral("Couldn't download the subtitle files"),
     {QStringLiteral("  \u2717 download failed \u2014 eng/Feature.Film.2001.1080p.WEB: ")},
     [](Job& j) {
         EXPECT_TRUE(j.run->result().startsWith(QStringLiteral("no subtitle could be downloaded: eng/")));
         EXPECT_TRUE(j.run->outcomeDetail().startsWith(
             QStringLiteral("Subtitle files were found, but none could be downloaded: eng/Feature.Film.2001.1080p.WEB: ")))
             << j.run->outcomeDetail().toStdString();
         EXPECT_TRUE(j.speech.stt.heard.isEmpty());
         couldNotLook(j);
     }},
    {"DownloadRejected",
     [](Job& j) {
         const QList<EngineCue> few = parseSRT(subtitleFile(j.film(), 0, 1.0)).mid(0, 10);
         QString srt;
         for (const EngineCue& cue : few)
             srt += QString::number(cue.n) + u'\n' + srtTimestamp(cue.startMs) + QStringLiteral(" --> ") +
                    srtTimestamp(cue.endMs) + u'\n' + cue.text + QStringLiteral("\n\n");
         j.offerFile(101, QStringLiteral("Feature.Film.2001.FORCED"), QStringLiteral("en"), 5, srt);
     },
     QStringLiteral("none"), QStringLiteral("No subtitles exist for this film"),
     {QStringLiteral("  \u2717 rejected \u2014 eng/Feature.Film.2001.FORCED: only 10 cues (forced track?)")},
     [](Job& j) {
         EXPECT_EQ(j.run->result(),
                   QStringLiteral("all candidates failed shape gates: eng/Feature.Film.2001.FORCED: only 10 cues (forced track?)"));
         storesNothing(j);
     }},
    // Timed on the words alone, 0.2 % slow (a rate too slight to tell in four minutes) and not proven:
    // shipped, but not remembered, so the next run judges again.
    {"WordsAloneUnsettled",
     [](Job& j) {
         j.useFilm(4.5);
         offerBackToBack(j, 2500, 1.002);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"),
     {QStringLiteral("verdict not cached \u2014 timing unsettled ("), QStringLiteral("); the next run judges again")},
     [](Job& j) {
         EXPECT_FALSE(j.run->timingSettled());
         EXPECT_EQ(j.run->winnerRelease(), kRightRelease);
         EXPECT_LT(j.timing(readFile(j.subsFile(QStringLiteral(".vi.srt")))).worstS, 0.5);
         j.runJob();
         EXPECT_EQ(j.run->outcome(), QStringLiteral("ok")) << j.lines().toStdString();
         EXPECT_FALSE(j.logged(QStringLiteral("cache HIT")));
         EXPECT_TRUE(j.logged(QStringLiteral("  judge: ")));
     }},
    // Another cut, whose middle the windows hear differently from their words.
    {"AnotherCutAt4Point5Minutes",
     [](Job& j) {
         j.useFilm(4.5);
         offerAnotherCut(j, 189);
     },
     QStringLiteral("no-match"), kNoMatch, {QStringLiteral("verdicts: different-cut?(physics scatter \u00B1")},
     neverShipped},
    {"AnotherCutAt6Minutes",
     [](Job& j) {
         j.useFilm(6);
         offerAnotherCut(j, 223);
     },
     QStringLiteral("no-match"), kNoMatch, {QStringLiteral("verdicts: different-cut?(physics scatter \u00B1")},
     neverShipped},
    // Another cut whose windows the physics measures by the part they share with the film, all on one
    // line: the lines of the window over the cut sit 40 s (or 3 minutes) off it.
    {"AnotherCutLateInASixMinuteFilm",
     [](Job& j) {
         j.useFilm(6);
         offerAnotherCut(j, 252);
     },
     QStringLiteral("no-match"), kNoMatch, {QStringLiteral("verdicts: different-cut?(window 00:03:20 hears ")},
     judgedAgain},
    {"AnotherCutEarlyInATwelveMinuteFilm",
     [](Job& j) {
         j.useFilm(12);
         offerAnotherCut(j, 72);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("the ends refute the winner \u2014 different-cut (window 00:00:00 hears 7 lines -40.0 s off")},
     neverShipped},
    {"ThreeMinutesCutFromATwentyMinuteFilm",
     [](Job& j) {
         j.useFilm(20);
         offerAnotherCut(j, 720, 180);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("verdicts: different-cut?(window 00:16:10 hears 18 lines 182.9 s off")}, neverShipped},
    // Cut late: the window at the end hears two lines after the cut, the only lines of it the file holds.
    {"ThreeMinutesCutLateInATwentyMinuteFilm",
     [](Job& j) {
         j.useFilm(20);
         offerAnotherCut(j, 960, 180);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("the ends refute the winner \u2014 different-cut (window 00:18:00 hears 2 lines 180.0 s off")},
     neverShipped},
    // Other cuts whose few lines beyond the cut lie at the film's very ends: the opening lines kept where
    // they are and the rest early, or the last lines early. The windows heard must reach them.
    {"OpeningCutAfterTheFirstLine",
     [](Job& j) {
         j.useFilm(12);
         offerOpeningCut(j, 1, 15);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("the ends refute the winner \u2014 different-cut (window 00:00:00 hears the file's first line "
                     "-15.0 s off the physics line)")},
     neverShipped},
    {"OpeningCutAfterTwoLines",
     [](Job& j) {
         j.useFilm(25);
         offerOpeningCut(j, 2, 30);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("the ends refute the winner \u2014 different-cut (window 00:00:00 hears 2 lines -30.0 s off")},
     neverShipped},
    {"ClosingCutBeforeTheLastTwoLines",
     [](Job& j) {
         j.useFilm(6);
         offerClosingCut(j, 2, 60);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("the ends refute the winner \u2014 different-cut (window 00:04:00 hears 2 lines 60.0 s off")},
     neverShipped},
    // The right file timed for another frame rate, beside another film's: three minutes of music leave two
    // windows that hear speech, 370 s apart and 15 s apart in lag, which is the stretch, not another cut.
    {"StretchedFileBesideMusic",
     [](Job& j) {
         j.useFilm(10, Music{210, 180});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 1800, 23.976 / 25.0);
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("timeline proven")}, timedToTheSpeech},
    // A window in the music hears nothing spoken: the rounds listen elsewhere, not there again.
    {"StretchedFileBesideMusicUnderAWindow",
     [](Job& j) {
         j.useFilm(10, Music{270, 180});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, -1800, 25.0 / 23.976);
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("timeline proven")}, timedToTheSpeech},
    // Music from the middle of a window on: its few lines pin its own scale loosely, and the lag it
    // measures must hold where they are spoken, not be carried to the window's middle on that scale.
    {"RightFileWithMusicFromAWindowsMiddle",
     [](Job& j) {
         j.useFilm(10, Music{360, 180});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 0, 1.0);
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("timeline proven")},
     [](Job& j) {
         EXPECT_TRUE(j.run->timingSettled());
         shippedRight(j, 0.08);
     }},
    // The right file 100 s early: windows in the film's first minutes cannot be measured that far off and
    // find the speech elsewhere, where their own lines' words do not put it. Those measurements are set
    // aside, other windows time the file, and "Try again" hears those spots afresh, reusing the others.
    {"RightFileBeyondTheFirstWindowsReach",
     [](Job& j) {
         j.useFilm(25);
         offerShifted(j, 100);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("  physics set aside: eng#1 at 00:04:15 (lag ")},
     [](Job& j) {
         EXPECT_TRUE(j.run->timingSettled()) << j.run->timingWhy().toStdString();
         shippedRight(j, 0.08, linesBefore(j.film(), 100));
         // Heard afresh: the spots set aside, and the ends' windows, which are never cached.
         QSet<QString> afresh;
         static const QRegularExpression time(QStringLiteral("\\d\\d:\\d\\d:\\d\\d"));
         for (const QString& line : j.run->lines())
             if (line.contains(QStringLiteral("physics set aside: ")) || line.contains(QStringLiteral("verifying timing at the ends: ")))
                 for (const QRegularExpressionMatch& m : time.globalMatch(line))
                     afresh.insert(m.captured());
         const auto heard = j.speech.stt.heard.size();
         j.runJob(true);
         EXPECT_EQ(j.run->outcome(), QStringLiteral("ok")) << j.lines().toStdString();
         EXPECT_TRUE(j.logged(QStringLiteral("window(s) reused from a previous run")));
         EXPECT_EQ(j.speech.stt.heard.size() - heard, afresh.size()) << j.lines().toStdString();
     }},
    // The right file timed for 23.976 frames a second against a film at 24, its cues back to back so only
    // its words time it, with three and a half minutes of music in the middle: the scale is settled only
    // from windows on both sides of the music, or not at all.
    {"SlightlySlowFileOverALongSilence",
     [](Job& j) {
         j.useFilm(16, Music{360, 210});
         offerBackToBack(j, 0, 24.0 / 23.976);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {},
     [](Job& j) { shippedRight(j, j.run->timingSettled() ? 0.1 : 1.0); }},
    // Another film, whose words meet the film's words in every window but its lines never meet the film's.
    {"AnotherFilmAt3Minutes",
     [](Job& j) {
         j.useFilm(3);
         offerAnotherFilm(j);
     },
     QStringLiteral("no-match"), kNoMatch, {QStringLiteral(" judged windows anchored)")}, judgedAgain},
    {"AnotherFilmAt12Minutes",
     [](Job& j) {
         j.useFilm(12);
         offerAnotherFilm(j);
     },
     QStringLiteral("no-match"), kNoMatch, {QStringLiteral(" judged windows anchored)")}, judgedAgain},
    // The right file never arrives (its link answers 503, or its body ends short of its length) while
    // another film's file does: the others judged are no verdict on the film.
    {"RightFileNeverArrived503",
     [](Job& j) {
         j.useFilm(6);
         offerRightFailingOnce(j, FakeHttpServer::Reply::withStatus(503, "busy"));
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("  \u2717 download failed \u2014 eng/Feature.Film.2001.1080p.WEB: "),
      QStringLiteral("no-match not cached \u2014 1 candidate(s) never arrived (eng/Feature.Film.2001.1080p.WEB); "
                     "the next run tries again")},
     triedAgain},
    {"RightFileCutShort",
     [](Job& j) {
         j.useFilm(6);
         offerRightFailingOnce(j, FakeHttpServer::Reply::text(subtitleFile(j.film(), 2500, 1.0).toUtf8())
                                      .as(FakeHttpServer::Reply::Behavior::CloseMidBody));
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("no-match not cached \u2014 1 candidate(s) never arrived (eng/Feature.Film.2001.1080p.WEB); "
                     "the next run tries again")},
     triedAgain},
    {"RightFileOfTheAddonCutShort",
     [](Job& j) {
         j.useFilm(6);
         offerRightFailingOnce(j,
                               FakeHttpServer::Reply::text(subtitleFile(j.film(), 2500, 1.0).toUtf8())
                                   .as(FakeHttpServer::Reply::Behavior::CloseMidBody),
                               true);
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("no-match not cached \u2014 1 candidate(s) never arrived "
                     "(eng/Feature.Film.2001.1080p.WEB.srt); the next run tries again")},
     triedAgain},
    // The film closes on minutes of music, so the right file's last line comes well before its end.
    {"RightFileBeforeMusicAtTheEnd",
     [](Job& j) {
         j.useFilm(10, Music{420, 180});
         offerRight(j);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"),
     {QStringLiteral("  ~ ends early \u2014 eng/Feature.Film.2001.1080p.WEB: coverage 0.")}, timedToTheSpeech},
    {"RightFileBeforeMusicAtTheEndBesideAnotherFilm",
     [](Job& j) {
         j.useFilm(10, Music{400, 200});
         offerRight(j);
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"),
     {QStringLiteral("  ~ ends early \u2014 eng/Feature.Film.2001.1080p.WEB: coverage 0.")}, timedToTheSpeech},
    {"StretchedFileBeforeMusicAtTheEndBesideAnotherFilm",
     [](Job& j) {
         j.useFilm(10, Music{450, 150});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, -1800, 25.0 / 23.976);
         offerAnotherFilm(j, 102);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"),
     {QStringLiteral("  ~ ends early \u2014 eng/Feature.Film.2001.1080p.WEB: coverage 0.")}, timedToTheSpeech},
    // The first part of a file cut in two fits every line it has, and the film speaks on past it.
    {"FirstPartOfTheRightFile",
     [](Job& j) {
         j.useFilm(12);
         offerFirstPart(j, 450);
     },
     QStringLiteral("no-match"), kNoMatch,
     {QStringLiteral("  \u2717 ends early \u2014 eng/Feature.Film.2001.1080p.WEB: coverage 0."),
      QStringLiteral("no-match not cached \u2014 eng/Feature.Film.2001.1080p.WEB refused on its coverage alone; "
                     "the next run tries again")},
     nothingRemembered},
    // The listener hears the right file's first line once more 45 s later, over the music after it, or its
    // last line 20 s later over the closing music: heard where the timing puts it as well, the line is
    // only heard twice.
    {"FirstLineHeardTwice",
     [](Job& j) {
         j.useFilm(12, Music{30, 60});
         offerRight(j);
         hearsTwice(j, 0, 45);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("verdict cached")}, timedToTheSpeech},
    {"LastLineHeardTwiceOverTheClosingMusic",
     [](Job& j) {
         j.useFilm(10, Music{420, 180});
         offerRight(j);
         hearsTwice(j, -1, 20);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {QStringLiteral("verdict cached")}, timedToTheSpeech},
    // A release that opens on 150 s of music, offered the film's own file, and files timed 150 s and 200 s
    // early: a window's usual search reaches that far only late in the film, or never.
    {"MusicBeforeAShortFilm",
     [](Job& j) {
         j.useFilm(17, Music{0, 150});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 150'000, 1.0);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {kAimed}, withinItsBoundOrNothingRemembered},
    {"MusicBeforeALongFilm",
     [](Job& j) {
         j.useFilm(45, Music{0, 150});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 150'000, 1.0);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {kAimed}, withinItsBoundOrNothingRemembered},
    {"RightFile150sEarly",
     [](Job& j) {
         j.useFilm(17);
         offerShifted(j, 150);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {kAimed}, withinItsBoundOrNothingRemembered},
    {"RightFile200sEarly",
     [](Job& j) {
         j.useFilm(28);
         offerShifted(j, 200);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {kAimed}, withinItsBoundOrNothingRemembered},
    // Lines nobody speaks at the file's ends, a file in another language than the film's, a listener that
    // runs the last line into its neighbour's segment: a line that cannot be heard by its words proves
    // and refutes nothing, and the outermost lines that can be heard, or the speech heard where the file
    // begins and ends, time the ends.
    {"RightFileWithACaptionFirst",
     [](Job& j) {
         j.useFilm(12);
         offerRight(j, 101, {.caption = true});
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, [](Job& j) { settledAndRemembered(j, 1); }},
    {"RightFileWithACreditLast",
     [](Job& j) {
         j.useFilm(12);
         offerRight(j, 101, {.credits = 1});
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, [](Job& j) { settledAndRemembered(j); }},
    {"RightFileWithACaptionAndACredit",
     [](Job& j) {
         j.useFilm(12);
         offerRight(j, 101, {.caption = true, .credits = 1});
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, [](Job& j) { settledAndRemembered(j, 1); }},
    {"RightFileInAnotherLanguage",
     [](Job& j) {
         j.useFilm(12);
         j.run->setLang1(QStringLiteral("fr"));
         offerRight(j, 101, {.french = true});
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, [](Job& j) { settledAndRemembered(j); }},
    {"ListenerMergesTheLastLineIntoItsNeighbour",
     [](Job& j) {
         j.useFilm(12);
         offerRight(j);
         hearsEndLineMerged(j, true);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, [](Job& j) { settledAndRemembered(j); }},
    // Releases that open on minutes of music, offered the film's own file: windows whose words cannot
    // reach the file's lag measure a false one, which is no evidence against the file.
    {"FiveMinutesOfMusicBeforeA35MinuteFilm",
     [](Job& j) {
         j.useFilm(35, Music{0, 300});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 300'000, 1.0);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, withinItsBoundOrNothingRemembered},
    {"FiveMinutesOfMusicBeforeAnHourLongFilm",
     [](Job& j) {
         j.useFilm(60, Music{0, 300});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 300'000, 1.0);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, withinItsBoundOrNothingRemembered},
    {"AMinuteOfMusicBeforeANineMinuteFilm",
     [](Job& j) {
         j.useFilm(9, Music{0, 60});
         j.offer(101, kRightRelease, QStringLiteral("en"), 900, 60'000, 1.0);
     },
     QStringLiteral("ok"), QStringLiteral("Vietnamese"), {}, withinItsBoundOrNothingRemembered},
    // One provider down and the other without a file: nothing found is no finding.
    {"ProviderDown",
     [](Job& j) {
         offerRight(j);
         j.speech.relay.server().onPrefix("", QStringLiteral("/subs/opensubtitles/")).reply(FakeHttpServer::Reply::withStatus(503, "down"));
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  provider DOWN \u2014 opensubtitles: "),
      QStringLiteral("no candidates, and not every provider answered \u2014 stopping. No audio streamed.")},
     [](Job& j) {
         EXPECT_EQ(j.run->result(), QStringLiteral("not every provider answered: opensubtitles: relay 503: down"));
         couldNotLook(j);
     }},
    // Both down, as offline: OpenSubtitles without its key (no relay to ask instead), the addon unreachable.
    {"BothProvidersDown",
     [](Job& j) {
         offerRight(j);
         noOpenSubtitlesKey(j);
         AppConfig::SubtitleServices services = AppConfig::subtitleServices();
         services.subtitlesAddon = QStringLiteral("http://127.0.0.1:1");
         AppConfig::setSubtitleServices(services);
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  provider DOWN \u2014 opensubtitles: no OPENSUBTITLES_KEY set"),
      QStringLiteral("  provider DOWN \u2014 stremio: "),
      QStringLiteral("no candidates, and not every provider answered \u2014 stopping. No audio streamed.")},
     [](Job& j) {
         EXPECT_TRUE(j.run->outcomeDetail().startsWith(
             QStringLiteral("Not every subtitle provider answered, so whether subtitles exist isn't known: "
                            "opensubtitles: no OPENSUBTITLES_KEY set; stremio: ")))
             << j.run->outcomeDetail().toStdString();
         EXPECT_FALSE(j.logged(QStringLiteral("TRUE ZERO")));
         couldNotLook(j);
     }},
    // One provider down (OpenSubtitles without its key) and the other's files all "forced" tracks: what was
    // turned away says nothing of the files the other may have.
    {"OneProviderDownTheOthersFilesTurnedAway",
     [](Job& j) {
         noOpenSubtitlesKey(j);
         offerThroughAddon(j, {{QStringLiteral("Feature.Film.2001.FORCED.srt"), {forcedTrack(j)}},
                               {QStringLiteral("Feature.Film.2001.SIGNS.srt"), {forcedTrack(j)}}});
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  provider DOWN \u2014 opensubtitles: no OPENSUBTITLES_KEY set"),
      QStringLiteral("  \u2717 rejected \u2014 eng/Feature.Film.2001.FORCED.srt: only 1 cues (forced track?)"),
      QStringLiteral("no usable candidate, and not every provider answered \u2014 stopping. No audio streamed.")},
     providerNamed(QStringLiteral("opensubtitles: no OPENSUBTITLES_KEY set"),
                   QStringLiteral("eng/Feature.Film.2001.SIGNS.srt: only 1 cues (forced track?)"))},
    // The same with one of them failing to come.
    {"OneProviderDownTheOthersFilesTurnedAwayOrNeverCome",
     [](Job& j) {
         j.speech.relay.server().onPrefix("", QStringLiteral("/subs/opensubtitles/")).reply(FakeHttpServer::Reply::withStatus(503, "down"));
         offerThroughAddon(j, {{QStringLiteral("Feature.Film.2001.FORCED.srt"), {forcedTrack(j)}},
                               {QStringLiteral("Feature.Film.2001.SIGNS.srt"), {forcedTrack(j)}},
                               {kRightRelease + QStringLiteral(".srt"), {FakeHttpServer::Reply::withStatus(503, "busy")}}});
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  \u2717 download failed \u2014 eng/Feature.Film.2001.1080p.WEB.srt: http 503: busy"),
      QStringLiteral("0 candidates passed shape gates (coverage, junk, encoding); 2 rejected, 1 never arrived")},
     providerNamed(QStringLiteral("opensubtitles: relay 503: down"),
                   QStringLiteral("eng/Feature.Film.2001.1080p.WEB.srt: http 503: busy"))},
    // Both providers answered; a file found (the film's own) never came and the others were turned away:
    // that is no finding that the film has no subtitles, however many were turned away.
    {"AFileNeverCameTwoTurnedAway",
     [](Job& j) {
         offerThroughAddon(j, {{QStringLiteral("Feature.Film.2001.FORCED.srt"), {forcedTrack(j)}},
                               {QStringLiteral("Feature.Film.2001.EXTENDED.srt"), {longerFilmsFile(j)}},
                               {kRightRelease + QStringLiteral(".srt"),
                                {FakeHttpServer::Reply::withStatus(404, "gone"), rightFile(j)}}});
     },
     QStringLiteral("download-failed"), QStringLiteral("Couldn't download the subtitle files"),
     {QStringLiteral("  \u2717 download failed \u2014 eng/Feature.Film.2001.1080p.WEB.srt: http 404: gone"),
      QStringLiteral("0 candidates passed shape gates (coverage, junk, encoding); 2 rejected, 1 never arrived")},
     neverCameNamed(QStringLiteral("eng/Feature.Film.2001.1080p.WEB.srt: http 404: gone"),
                    {QStringLiteral("eng/Feature.Film.2001.FORCED.srt: only 1 cues (forced track?)"),
                     QStringLiteral("eng/Feature.Film.2001.EXTENDED.srt: coverage 1.")})},
    {"AFileNeverCameFourTurnedAway",
     [](Job& j) {
         offerRightFailingOnce(j, FakeHttpServer::Reply::withStatus(503, "busy"));
         j.offerFile(102, QStringLiteral("Feature.Film.2001.SIGNS"), QStringLiteral("en"), 40,
                     QString::fromUtf8(forcedTrack(j).body));
         j.offerFile(103, QStringLiteral("Feature.Film.2001.EXTENDED"), QStringLiteral("en"), 40,
                     QString::fromUtf8(longerFilmsFile(j).body));
         offerThroughAddon(j, {{QStringLiteral("Feature.Film.2001.FORCED.srt"), {forcedTrack(j)}},
                               {QStringLiteral("Feature.Film.2001.UNCUT.srt"), {longerFilmsFile(j)}}});
     },
     QStringLiteral("download-failed"), QStringLiteral("Couldn't download the subtitle files"),
     {QStringLiteral("  \u2717 download failed \u2014 eng/Feature.Film.2001.1080p.WEB: http 503: busy"),
      QStringLiteral("0 candidates passed shape gates (coverage, junk, encoding); 4 rejected, 1 never arrived")},
     neverCameNamed(QStringLiteral("eng/Feature.Film.2001.1080p.WEB: http 503: busy"),
                    {QStringLiteral("eng/Feature.Film.2001.SIGNS: only 1 cues (forced track?)"),
                     QStringLiteral("eng/Feature.Film.2001.EXTENDED: coverage 1."),
                     QStringLiteral("eng/Feature.Film.2001.FORCED.srt: only 1 cues (forced track?)"),
                     QStringLiteral("eng/Feature.Film.2001.UNCUT.srt: coverage 1.")})},
    // The addon answers 200 with a captive portal's page: a provider that did not answer, not one without
    // files, though OpenSubtitles has none either.
    {"AProviderAnswersAWebPage",
     [](Job& j) {
         j.addon.server()
             .onPrefix("GET", QStringLiteral("/subtitles/"))
             .reply(FakeHttpServer::Reply::text("<html><body>Sign in to use this network</body></html>"));
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  provider DOWN \u2014 stremio: the reply was not its subtitle list"),
      QStringLiteral("0 candidates in every language \u2014 suspecting the film ID\u2026"),
      QStringLiteral("no candidates, and not every provider answered \u2014 stopping. No audio streamed.")},
     providerNamed(QStringLiteral("stremio: the reply was not its subtitle list"))},
    // A provider answers a list none of whose entries is in its own form (a changed reply): it did not
    // answer, though the other has no file; the addon's entries with "language" and "link", OpenSubtitles'
    // items with "attrs".
    {"TheAddonsListInAnotherForm",
     [](Job& j) {
         j.addon.setSubtitles(
             QStringLiteral("movie"), QString::fromLatin1(Job::kImdb),
             QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("101")},
                                    {QStringLiteral("link"), j.addon.server().url(QStringLiteral("/x.srt")).toString()},
                                    {QStringLiteral("language"), QStringLiteral("eng")}}});
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  provider DOWN \u2014 stremio: the reply was not its subtitle list")},
     providerNamed(QStringLiteral("stremio: the reply was not its subtitle list"))},
    {"OpenSubtitlesListInAnotherForm",
     [](Job& j) {
         QJsonObject item = FakeOpenSubtitles::item(101, kRightRelease, QStringLiteral("en"), 900);
         item.insert(QStringLiteral("attrs"), item.take(QStringLiteral("attributes")));
         const QJsonObject reply{{QStringLiteral("total_count"), 1}, {QStringLiteral("data"), QJsonArray{item}}};
         j.speech.relay.server()
             .onPrefix("", QStringLiteral("/subs/opensubtitles/"))
             .reply(FakeHttpServer::Reply::json(QJsonDocument(reply)));
     },
     QStringLiteral("providers-down"), kProvidersDown,
     {QStringLiteral("  provider DOWN \u2014 opensubtitles: the reply was not its subtitle list")},
     providerNamed(QStringLiteral("opensubtitles: the reply was not its subtitle list"))},
    // The film's link serves a page, not a film, or answers 404 as an expired link does: nothing is asked
    // of any provider, and the cause is said.
    {"StreamThatIsNoFilm",
     [](Job& j) {
         offerRight(j);
         const QByteArray page = QByteArrayLiteral("<html><body>This file is no longer available.</body></html>\n");
         j.host.add(QStringLiteral("/film.mkv"), page.size()).content = [page](qint64 offset, qint64 length) {
             return page.mid(offset, length);
         };
     },
     QStringLiteral("unreadable"), kUnreadable, {QStringLiteral("probing stream")},
     unreadableFor(QStringLiteral("Invalid data found when processing input"))},
    {"ExpiredLink",
     [](Job& j) {
         offerRight(j);
         j.host.fail(QStringLiteral("/film.mkv"), 404);
     },
     QStringLiteral("unreadable"), kUnreadable, {QStringLiteral("probing stream")},
     unreadableFor(QStringLiteral("its link answered HTTP 404"))},
};

TEST_P(JobPaths, EndsAsItShould) {
    const JobPath& path = GetParam();
    run->setMerged(false);
    run->setLang2(QStringLiteral("vi"));
    path.setUp(*this);
    runJob();
    EXPECT_EQ(run->outcome(), path.outcome) << lines().toStdString();
    EXPECT_EQ(run->phase(), path.phase);
    for (const QString& line : path.lines)
        EXPECT_TRUE(logged(line)) << line.toStdString() << "\n" << lines().toStdString();
    EXPECT_EQ(readFile(subsFile(QStringLiteral(".subtitles.log"))), lines());
    if (path.check) path.check(*this);
    boundKept(*this);
}

// A release whose film begins past the farthest the words ever look (600 s of music before it): no lag
// its lines give to aim at. Whatever the job makes of it, the right file ships settled within its bound or
// nothing is remembered; a no-match that rests on lags the words never confirmed is no verdict on it.
TEST_F(Job, AFilmBeyondTheWordsReachIsNeverRememberedAsNoMatch) {
    useFilm(35, Music{0, 720});
    offer(101, kRightRelease, QStringLiteral("en"), 900, 720'000, 1.0);
    run->setMerged(false);
    run->setLang2(QStringLiteral("vi"));
    runJob();
    const QString outcome = run->outcome();
    EXPECT_TRUE(outcome == QLatin1String("ok") || outcome == QLatin1String("no-match")) << lines().toStdString();
    if (outcome == QLatin1String("no-match")) {
        EXPECT_TRUE(logged(QStringLiteral("no-match not cached"))) << lines().toStdString();
    }
    withinItsBoundOrNothingRemembered(*this);
    boundKept(*this);
}

INSTANTIATE_TEST_SUITE_P(Job, JobPaths, ::testing::ValuesIn(kJobPaths),
                         [](const ::testing::TestParamInfo<JobPath>& row) { return std::string(row.param.name); });

// Files whose lines at an end land where the film plays music, where another cut's lines would be heard
// only at the film's own ends, beside films whose length holds a fraction of a second and lines nobody
// speaks a second from a spoken one: another cut's file never settles nor is remembered, whether it ships
// or not, and the right file of each film settles and is remembered.
struct EndsRow {
    const char* name;
    std::function<void(Job&)> setUp;
    bool rightFile = false;      // the film's own file, else another cut's
    qsizetype unspokenFirst = 0; // lines nobody speaks before the right file's first line
    // The right file may ship unsettled (judged again by the next run), never refused.
    bool mayShipUnsettled = false;
    std::function<void(Job&)> check = {}; // what else must hold
    qsizetype joinedLast = 0; // the film's last lines the right file puts in the cue before theirs
};

void PrintTo(const EndsRow& row, std::ostream* out) {
    *out << row.name;
}

class EndsHeard : public Job, public ::testing::WithParamInterface<EndsRow> {};

// A cold open of a few lines, then a title sequence of music 115 s long.
void coldOpen(Job& j, double minutes) {
    j.useFilm(minutes, Music{50, 115});
}
// Two lines and a scene of about nine, then three minutes of music.
void sceneBeforeMusic(Job& j) {
    j.useFilm(35, Music{90, 170});
}
// Music for three minutes before the film's last few lines.
void musicBeforeTheLastLines(Job& j) {
    j.useFilm(35, Music{1830, 200});
}
// 220 s of opening credits: the film's speech starts past its first two minutes.
void openingCredits(Job& j) {
    j.useFilm(35, Music{0, 220});
}
// 240 s of closing music after the film's last line.
void closingMusic(Job& j) {
    j.useFilm(22, Music{1080, 240});
}
// A late cold open: two minutes of silence, 25 s of lines, then a title sequence of music 115 s long.
void lateColdOpen(Job& j) {
    j.useFilm(60, {Music{0, 120, true}, Music{150, 115}});
}
// An epilogue: the film's last four lines after 110 s of music, then 200 s of silence.
void epilogue(Job& j) {
    j.useFilm(30, {Music{1456, 110}, Music{1600, 200, true}});
}
// Music for 260 s before the film's last four lines, then eight silent minutes: the window over the last
// lines hears 40 s of music first.
void musicBeforeTheLastFourLines(Job& j) {
    j.useFilm(22, {Music{558, 260}, Music{847, 473, true}});
}
// The same in a half-hour film: three minutes of music from 1090 s, the last few lines from 1272 s, and
// eight silent minutes from 1320 s on.
void musicBeforeTheLastLinesOfAHalfHour(Job& j) {
    j.useFilm(30, {Music{1090, 180}, Music{1320, 480, true}});
}
// Lines 4-6 s apart, music from 1090 s to 1280 s, then the film's last five lines and 44 s with no line:
// the latest window a film of 22.5 minutes holds hears music, those lines and the end, too few lines to
// measure a lag by.
void musicBeforeTheLastFiveLines(Job& j) {
    j.useFilm(22.5, {Music{1090, 190}}, Pace{1.8, 2.0});
}
// A film of 20.5 minutes at that pace with 130 s of music before its last eight lines, whose window does
// measure a lag.
void musicBeforeTheLastEightLines(Job& j) {
    j.useFilm(20.5, {Music{1018, 130}}, Pace{1.8, 2.0});
}
// Lines 8-12 s apart, a cold open of eight lines before 115 s of title music.
void linesTenSecondsApart(Job& j) {
    j.useFilm(20, {Music{95, 115}}, Pace{5.5, 4.0});
}
// Dialogue every 2-3 s from one line's start to the next, its last line some 80 s before the end of a
// 12-minute film, where closing music plays.
void linesTwoToThreeSecondsApart(Job& j) {
    j.useFilm(12, {Music{640, 80}}, Pace{2.0, 1.0, true});
}
// Every 4-6 s, its last line some 100 s before the end, closing music there.
void linesFourToSixSecondsApart(Job& j) {
    j.useFilm(12, {Music{620, 100}}, Pace{4.0, 2.0, true});
}
// Every 8-12 s, its last line some 70 s before the end of a 14-minute film, which is silent there.
void linesEightToTwelveSecondsApart(Job& j) {
    j.useFilm(14, {Music{770, 70, true}}, Pace{8.0, 4.0, true});
}
// Every 2.8-3.2 s, to the film's last half-minute: a line moved by 3 s lands on its neighbour.
void linesThreeSecondsApartToTheEnd(Job& j) {
    j.useFilm(12, {}, Pace{2.8, 0.4, true, 20});
}
// A 12-minute film of dialogue with 2-4 s between lines whose last line comes after 67 s of silence: a shot
// with no sound before it.
void lastLineAfterASilence(Job& j) {
    j.useFilm(12, {Music{600, 60.75, true}}, Pace{2.0, 2.0, false, 52});
}
// A song 30-60 s after the film's last line, in its closing music.
void songAfterTheLastLine(Job& j) {
    j.useFilm(12, {Music{630, 30}, Music{660, 30, false, true}, Music{690, 30}});
}
// The file's last `count` lines, from the film's line `count` from its end on, moved by `byMs`.
void offerLastLinesMoved(Job& j, qsizetype count, qint64 byMs, const FileForm& form) {
    const auto& lines = j.film().lines;
    offerMoved(j, lines[lines.size() - count].startS - 0.5, 1e9, byMs, form);
}
// Where the file ships, only the cold open's lines (spoken before `openS`) lie more than a second from
// where they are spoken: the timing through the rest of the film is the one that fits what was heard.
std::function<void(Job&)> onlyTheColdOpenOff(double openS) {
    return [openS](Job& j) {
        if (j.run->outcome() != QLatin1String("ok")) return;
        const QList<EngineCue> cues = parseSRT(readFile(j.subsFile(QStringLiteral(".vi.srt"))));
        const auto& lines = j.film().lines;
        ASSERT_EQ(cues.size(), lines.size());
        qsizetype off = 0, open = 0;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            open += lines[i].startS < openS;
            off += std::abs(double(cues[i].startMs) / 1000 - lines[i].startS) > 1;
        }
        EXPECT_LE(off, open) << j.lines().toStdString();
    };
}
// The user asks for French (or Spanish) first, so files in that language are looked for.
void asksFrench(Job& j) {
    j.run->setLang1(QStringLiteral("fr"));
}
void asksSpanish(Job& j) {
    j.run->setLang1(QStringLiteral("es"));
}
constexpr FileForm kNoted{.caption = true, .credits = 1};
constexpr FileForm kFrench{.french = true};
constexpr FileForm kFrenchNoted{.caption = true, .credits = 1, .french = true};
constexpr FileForm kSpanish{.spanish = true};

const EndsRow kEndsRows[] = {
    // The release shortens the title sequence: its cold open lines land in the film's music.
    {"ColdOpenBeforeAShortenedTitleSequence30",
     [](Job& j) {
         coldOpen(j, 30);
         offerOpeningCut(j, linesBefore(j.film(), 50), 112);
     }},
    {"ColdOpenBeforeAShortenedTitleSequence60",
     [](Job& j) {
         coldOpen(j, 60);
         offerOpeningCut(j, linesBefore(j.film(), 50), 110);
     }},
    {"RightFileAfterAColdOpen30",
     [](Job& j) {
         coldOpen(j, 30);
         offerRight(j);
     },
     true},
    {"RightFileAfterAColdOpen60",
     [](Job& j) {
         coldOpen(j, 60);
         offerRight(j);
     },
     true},
    // The release lacks the scene after the second line: the first two land in the music after it.
    {"SceneMissingAfterLine2",
     [](Job& j) {
         sceneBeforeMusic(j);
         offerOpeningCut(j, 2, 212);
     }},
    {"SceneMissingAfterLine2WithUnspokenLines",
     [](Job& j) {
         sceneBeforeMusic(j);
         offerOpeningCut(j, 2, 212, 101, kNoted);
     }},
    {"SceneMissingAfterLine2InFrench",
     [](Job& j) {
         sceneBeforeMusic(j);
         asksFrench(j);
         offerOpeningCut(j, 2, 212, 101, kFrench);
     }},
    {"SceneMissingAfterLine2InFrenchWithUnspokenLines",
     [](Job& j) {
         sceneBeforeMusic(j);
         asksFrench(j);
         offerOpeningCut(j, 2, 212, 101, kFrenchNoted);
     }},
    {"RightFileOfAFilmWithASceneBeforeMusic",
     [](Job& j) {
         sceneBeforeMusic(j);
         offerRight(j);
     },
     true},
    // The release lacks 210 s before its last line, which lands in the music; the film's own last lines
    // are heard well past it.
    {"MissingBeforeTheLastLine",
     [](Job& j) {
         musicBeforeTheLastLines(j);
         offerClosingCut(j, 1, 210);
     }},
    {"MissingBeforeTheLastLineInFrench",
     [](Job& j) {
         musicBeforeTheLastLines(j);
         asksFrench(j);
         offerClosingCut(j, 1, 210, 101, kFrench);
     }},
    {"RightFileInFrenchOfAFilmWithMusicBeforeTheLastLines",
     [](Job& j) {
         musicBeforeTheLastLines(j);
         asksFrench(j);
         offerRight(j, 101, kFrench);
     },
     true},
    // Cuts whose lines passed over lie past the film's first (or last) two minutes: all of the film from
    // its start (or end) to the line heard in is heard, where the lines the file lacks are spoken.
    {"OpeningCreditsSceneMissingAfterLine2",
     [](Job& j) {
         openingCredits(j);
         offerOpeningCut(j, 2, 212);
     }},
    {"RightFileAfterOpeningCredits",
     [](Job& j) {
         openingCredits(j);
         offerRight(j);
     },
     true},
    {"RightFileWithACaptionAfterOpeningCredits",
     [](Job& j) {
         openingCredits(j);
         offerRight(j, 101, {.caption = true});
     },
     true, 1},
    {"ClosingMusicMissingBeforeTheLastLine",
     [](Job& j) {
         closingMusic(j);
         offerClosingCut(j, 1, 203);
     }},
    {"RightFileBeforeClosingMusic",
     [](Job& j) {
         closingMusic(j);
         offerRight(j);
     },
     true},
    {"LateColdOpenBeforeAShortenedTitleSequence",
     [](Job& j) {
         lateColdOpen(j);
         offerOpeningCut(j, linesBefore(j.film(), 150), 114);
     }},
    {"RightFileAfterALateColdOpen",
     [](Job& j) {
         lateColdOpen(j);
         offerRight(j);
     },
     true},
    {"EpilogueAfterShortenedMusic",
     [](Job& j) {
         epilogue(j);
         offerClosingCut(j, 4, 110);
     }},
    {"RightFileWithAnEpilogue",
     [](Job& j) {
         epilogue(j);
         offerRight(j);
     },
     true},
    {"RightFileWithAnEpilogueAndACredit",
     [](Job& j) {
         epilogue(j);
         offerRight(j, 101, {.credits = 1});
     },
     true},
    // Files in another language than the film's, whose words never meet what was heard, the right ones
    // timed exactly: only where the speech falls tells the window over the last lines (its music matched
    // against the file's lines elsewhere) from another cut.
    {"RightFileInFrenchOfAFilmWithMusicBeforeItsLastFourLines",
     [](Job& j) {
         musicBeforeTheLastFourLines(j);
         asksFrench(j);
         offerRight(j, 101, kFrench, 0);
     },
     true},
    {"RightFileInFrenchWithTwoCreditsOfAFilmWithMusicBeforeItsLastFourLines",
     [](Job& j) {
         musicBeforeTheLastFourLines(j);
         asksFrench(j);
         offerRight(j, 101, {.credits = 2, .french = true}, 0);
     },
     true},
    {"MissingBeforeTheLastFourLinesInFrenchWithTwoCredits",
     [](Job& j) {
         musicBeforeTheLastFourLines(j);
         asksFrench(j);
         offerClosingCut(j, 4, 110, 101, {.credits = 2, .french = true});
     }},
    {"RightFileInFrenchOfAHalfHourWithMusicBeforeItsLastLines",
     [](Job& j) {
         musicBeforeTheLastLinesOfAHalfHour(j);
         asksFrench(j);
         offerRight(j, 101, kFrench, 0);
     },
     true},
    // The credits after the last line, where the film is silent, lie beyond the windows its ends are
    // verified with: the file ships, unsettled.
    {"RightFileInFrenchWithTwoCreditsOfAHalfHourWithMusicBeforeItsLastLines",
     [](Job& j) {
         musicBeforeTheLastLinesOfAHalfHour(j);
         asksFrench(j);
         offerRight(j, 101, {.credits = 2, .french = true}, 0);
     },
     true, 0, true},
    {"MissingBeforeTheLastLinesOfAHalfHourInFrenchWithTwoCredits",
     [](Job& j) {
         musicBeforeTheLastLinesOfAHalfHour(j);
         asksFrench(j);
         offerClosingCut(j, 4, 110, 101, {.credits = 2, .french = true});
     }},
    // A release that holds a few seconds more of the music before the film's last lines, in another language
    // than the film's: its last lines land 3 to 5 s late, each near where the next is spoken and its last
    // where nothing is. Where the window over them measures no lag, only the timing of the speech can tell
    // them from their neighbours, and it cannot: the file never settles. The same film's right file, its
    // right file with credits after the last line, and cuts before its last lines.
    {"ThreeSecondsLongerMusicBeforeTheLastFiveLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerLongerCut(j, 1150, 3, 101, kFrench);
     }},
    {"FourSecondsLongerMusicBeforeTheLastFiveLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerLongerCut(j, 1150, 4, 101, kFrench);
     }},
    {"FiveSecondsLongerMusicBeforeTheLastFiveLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerLongerCut(j, 1150, 5, 101, kFrench);
     }},
    {"FiveSecondsLongerMusicBeforeTheLastFiveLines",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         offerLongerCut(j, 1150, 5);
     }},
    {"RightFileInFrenchOfAFilmWithMusicBeforeItsLastFiveLines",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerRight(j, 101, kFrench, 0);
     },
     true},
    {"RightFileInFrenchWithTwoCreditsOfAFilmWithMusicBeforeItsLastFiveLines",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerRight(j, 101, {.credits = 2, .french = true}, 0);
     },
     true},
    {"MinuteMissingBeforeTheLastFiveLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerClosingCut(j, 5, 60, 101, kFrench);
     }},
    {"FourMinutesMissingBeforeTheLastFiveLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerClosingCut(j, 5, 240, 101, kFrench);
     }},
    {"FourSecondsLongerMusicBeforeTheLastEightLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastEightLines(j);
         asksFrench(j);
         offerLongerCut(j, 1080, 4, 101, kFrench);
     }},
    {"FiveSecondsLongerMusicBeforeTheLastEightLinesInFrench",
     [](Job& j) {
         musicBeforeTheLastEightLines(j);
         asksFrench(j);
         offerLongerCut(j, 1080, 5, 101, kFrench);
     }},
    {"RightFileInFrenchOfAFilmWithMusicBeforeItsLastEightLines",
     [](Job& j) {
         musicBeforeTheLastEightLines(j);
         asksFrench(j);
         offerRight(j, 101, kFrench, 0);
     },
     true},
    // Files whose edge lines lie a few seconds off, in another language than the film's: the whole last scene
    // early (a release with a little less of the music before it) with credits after its last line, which
    // land on the film's last lines; the mirror, a cold open late with a caption just before it; the last
    // (or first) few lines alone off outward (a shot held longer); a file that lacks the film's last line,
    // its last scene a line late, so that its own last line stands on the film's. None of them settles.
    {"LastSceneThreeSecondsEarlyInFrenchWithACredit",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerMoved(j, 1280, 1e9, -3000, {.credits = 1, .french = true});
     }},
    {"LastSceneFiveSecondsEarlyInFrenchWithTwoCreditsASecondApart",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         offerMoved(j, 1280, 1e9, -5000, {.credits = 2, .french = true, .creditGapS = 1});
     }},
    {"ColdOpenThreeSecondsLateInFrenchWithACaptionJustBefore",
     [](Job& j) {
         coldOpen(j, 30);
         asksFrench(j);
         offerMoved(j, 0, 50, 3000, {.caption = true, .french = true, .captionGapS = 0.5});
     }},
    {"ColdOpenFiveSecondsLateInFrenchWithACaptionASecondBefore",
     [](Job& j) {
         coldOpen(j, 30);
         asksFrench(j);
         offerMoved(j, 0, 50, 5000, {.caption = true, .french = true, .captionGapS = 1});
     }},
    {"LastThreeLinesFourSecondsLateInFrench",
     [](Job& j) {
         musicBeforeTheLastEightLines(j);
         asksFrench(j);
         const auto& lines = j.film().lines;
         offerMoved(j, lines[lines.size() - 3].startS - 0.5, 1e9, 4000, kFrench);
     }},
    {"FirstTwoLinesFourSecondsEarlyInFrench",
     [](Job& j) {
         coldOpen(j, 30);
         asksFrench(j);
         offerMoved(j, 0, j.film().lines[2].startS - 0.5, -4000, kFrench);
     }},
    {"LacksTheLastLineItsLastFiveLinesALineLateInFrench",
     [](Job& j) {
         musicBeforeTheLastFiveLines(j);
         asksFrench(j);
         const auto& lines = j.film().lines;
         const double lineS = lines[lines.size() - 1].startS - lines[lines.size() - 2].startS;
         offerMoved(j, 1270, 1e9, qint64(lineS * 1000), kFrench, true);
     }},
    // A cold open of eight lines 3-4 s off on a film whose lines come 8-12 s apart: the timing through the
    // rest of the film stays the one that fits what was heard, never a line drawn through the cold open's own
    // lag; the file ships unsettled or not at all.
    {"ColdOpenThreeSecondsEarlyOnLinesTenSecondsApart",
     [](Job& j) {
         linesTenSecondsApart(j);
         offerMoved(j, 0, 95, -3000);
     },
     false, 0, false, onlyTheColdOpenOff(95)},
    {"ColdOpenThreeSecondsLateOnLinesTenSecondsApart",
     [](Job& j) {
         linesTenSecondsApart(j);
         offerMoved(j, 0, 95, 3000);
     },
     false, 0, false, onlyTheColdOpenOff(95)},
    {"ColdOpenFourSecondsLateOnLinesTenSecondsApartInFrench",
     [](Job& j) {
         linesTenSecondsApart(j);
         asksFrench(j);
         offerMoved(j, 0, 95, 4000, kFrench);
     },
     false, 0, false, onlyTheColdOpenOff(95)},
    {"RightFileInFrenchOfAFilmWithLinesTenSecondsApart",
     [](Job& j) {
         linesTenSecondsApart(j);
         asksFrench(j);
         offerRight(j, 101, kFrench, 0);
     },
     true},
    // A caption after the film's opening music: the film's first minutes are heard before it counts as
    // no one's, by the window over the caption where it can reach the film's start, else by one more.
    {"RightFileWithACaptionAfterAMinuteAndAHalfOfMusic",
     [](Job& j) {
         j.useFilm(12, Music{0, 100});
         offerRight(j, 101, {.caption = true});
     },
     true, 1},
    {"RightFileWithACaptionAfterTwoAndAHalfMinutesOfMusic",
     [](Job& j) {
         j.useFilm(12, Music{0, 150});
         offerRight(j, 101, {.caption = true});
     },
     true, 1},
    // The film's length holds the fraction of a second an encoder leaves: its last seconds are heard too.
    {"RightFileWithACreditOfAFilmWithAFractionalLength",
     [](Job& j) {
         j.useFilm(600.021 / 60);
         offerRight(j, 101, {.credits = 1});
     },
     true},
    {"RightFileInFrenchOfAFilmWithAFractionalLength",
     [](Job& j) {
         j.useFilm(600.021 / 60);
         asksFrench(j);
         offerRight(j, 101, kFrench);
     },
     true},
    // A sign a second before the first line and a credit a second after the last, in another language than
    // the film's: the speech beside them is the lines'.
    {"RightFileInFrenchWithUnspokenLinesASecondFromItsEnds",
     [](Job& j) {
         j.useFilm(12);
         asksFrench(j);
         offerRight(j, 101,
                    {.caption = true, .credits = 1, .french = true, .captionGapS = 1, .creditGapS = 1});
     },
     true, 1},
    // The same caption after the film's opening music, in another language than the film's.
    {"RightFileInFrenchWithACaptionAfterAMinuteAndAHalfOfMusic",
     [](Job& j) {
         j.useFilm(12, Music{0, 100});
         asksFrench(j);
         offerRight(j, 101, {.caption = true, .french = true});
     },
     true, 1},
    {"RightFileInFrenchWithACaptionAfterTwoAndAHalfMinutesOfMusic",
     [](Job& j) {
         j.useFilm(12, Music{0, 150});
         asksFrench(j);
         offerRight(j, 101, {.caption = true, .french = true});
     },
     true, 1},
    // A credit well into the closing music after the last line.
    {"RightFileInFrenchWithACreditHalfAMinuteAfterItsLastLine",
     [](Job& j) {
         closingMusic(j);
         asksFrench(j);
         offerRight(j, 101, {.credits = 1, .french = true, .creditGapS = 30});
     },
     true},
    {"RightFileInFrenchWithACreditAMinuteAndAHalfAfterItsLastLine",
     [](Job& j) {
         closingMusic(j);
         asksFrench(j);
         offerRight(j, 101, {.credits = 1, .french = true, .creditGapS = 90});
     },
     true},
    {"RightFileInFrenchWithACreditTwoAndAHalfMinutesAfterItsLastLine",
     [](Job& j) {
         closingMusic(j);
         asksFrench(j);
         offerRight(j, 101, {.credits = 1, .french = true, .creditGapS = 150});
     },
     true},
    // A song in the closing music: the listener hears its lyrics, which no cue holds.
    {"RightFileInFrenchOfAFilmWithASongAfterItsLastLine",
     [](Job& j) {
         songAfterTheLastLine(j);
         asksFrench(j);
         offerRight(j, 101, kFrench);
     },
     true},
    // Two speakers in the last cue, each heard on their own; a sentence over the last two cues, heard as one.
    {.name = "RightFileInFrenchWithItsLastTwoLinesInOneCue",
     .setUp =
         [](Job& j) {
             linesTwoToThreeSecondsApart(j);
             asksFrench(j);
             offerLastTwoInOneCue(j, kFrench);
         },
     .rightFile = true,
     .joinedLast = 1},
    {"RightFileInFrenchWithItsLastLineOverTwoCues",
     [](Job& j) {
         j.useFilm(12);
         asksFrench(j);
         offerLastLineInTwoCues(j, kFrench);
     },
     true},
    // The last line (or the first of the last three) the listener misses, said quietly: the file's lines
    // from there on 5 s late stand where the film's next lines, or nothing, are heard.
    {"LastLineFiveSecondsLateInFrenchUnheard",
     [](Job& j) {
         linesFourToSixSecondsApart(j);
         asksFrench(j);
         missesLines(j, {j.film().lines.size() - 1});
         offerLastLinesMoved(j, 1, 5000, kFrench);
     }},
    {"LastThreeLinesFiveSecondsLateInFrenchTheFirstUnheard",
     [](Job& j) {
         linesFourToSixSecondsApart(j);
         asksFrench(j);
         missesLines(j, {j.film().lines.size() - 3});
         offerLastLinesMoved(j, 3, 5000, kFrench);
     }},
    // On dialogue every 3 s to the film's last half-minute, a last stretch of lines a line off, longer than
    // the ends' layouts move: each lands on its neighbour's speech. Early, the release lacks the 3 s before
    // it, and the line spoken there, and the credits after its last line land on the film's last lines.
    {"LastTwentyOneLinesThreeSecondsLateInFrenchOnLinesThreeSecondsApart",
     [](Job& j) {
         linesThreeSecondsApartToTheEnd(j);
         asksFrench(j);
         offerLastLinesMoved(j, 21, 3000, kFrench);
     }},
    {"LastThirtyFourLinesThreeSecondsLateInFrenchOnLinesThreeSecondsApart",
     [](Job& j) {
         linesThreeSecondsApartToTheEnd(j);
         asksFrench(j);
         offerLastLinesMoved(j, 34, 3000, kFrench);
     }},
    {"LastTwentySevenLinesThreeSecondsEarlyInFrenchWithTwoCreditsOnLinesThreeSecondsApart",
     [](Job& j) {
         linesThreeSecondsApartToTheEnd(j);
         asksFrench(j);
         offerClosingCut(j, 27, 3, 101, {.credits = 2, .french = true});
     }},
    // A file made for a release without the silent shot before the film's last line: its last line begins
    // 0.1 s before the cue before it ends, where only that line's speech running on (as a listener's
    // segment runs past the voice) is heard; the film's own last line comes 67 s later. That last line
    // goes on from nothing heard over it: it is a line nobody says there, and the file never settles.
    {"LastLineRightAfterTheOneBeforeInFrenchWhereTheFilmsComesAfterASilence",
     [](Job& j) {
         lastLineAfterASilence(j);
         asksFrench(j);
         hearsPastTheVoice(j, 0.4);
         offerLastLineRightAfterTheOneBefore(j, -100, kFrench);
     }},
    // Right files in another language on dialogue of every pace, the last line a minute or two before the
    // film's end.
    {"RightFileInSpanishOfAFilmWithLinesTwoToThreeSecondsApart",
     [](Job& j) {
         linesTwoToThreeSecondsApart(j);
         asksSpanish(j);
         offerRight(j, 101, kSpanish);
     },
     true},
    {"RightFileInFrenchOfAFilmWithLinesTwoToThreeSecondsApart",
     [](Job& j) {
         linesTwoToThreeSecondsApart(j);
         asksFrench(j);
         offerRight(j, 101, kFrench);
     },
     true},
    {"RightFileInFrenchOfAFilmWithLinesFourToSixSecondsApart",
     [](Job& j) {
         linesFourToSixSecondsApart(j);
         asksFrench(j);
         offerRight(j, 101, kFrench);
     },
     true},
    {"RightFileInSpanishOfAFilmWithLinesEightToTwelveSecondsApart",
     [](Job& j) {
         linesEightToTwelveSecondsApart(j);
         asksSpanish(j);
         offerRight(j, 101, kSpanish);
     },
     true},
};

TEST_P(EndsHeard, AnotherCutNeverSettlesAndTheRightFileDoes) {
    const EndsRow& row = GetParam();
    run->setMerged(false);
    run->setLang2(QStringLiteral("vi"));
    row.setUp(*this);
    runJob();
    RecordProperty("windows", int(speech.stt.heard.size())); // what the job paid to hear, for the record
    if (row.rightFile && row.mayShipUnsettled && !run->timingSettled()) {
        ASSERT_EQ(run->outcome(), QStringLiteral("ok")) << lines().toStdString();
        EXPECT_EQ(run->winnerRelease(), kRightRelease);
        EXPECT_FALSE(logged(QStringLiteral("no-match cached"))) << lines().toStdString();
        noWinnerRemembered(*this);
    } else if (row.rightFile) {
        settledAndRemembered(*this, row.unspokenFirst, row.joinedLast);
    } else {
        ASSERT_TRUE(judgedTheFile(*this, kCutRelease));
        EXPECT_FALSE(run->timingSettled()) << lines().toStdString();
        noWinnerRemembered(*this);
    }
    if (row.check) row.check(*this);
    boundKept(*this);
}

INSTANTIATE_TEST_SUITE_P(Job, EndsHeard, ::testing::ValuesIn(kEndsRows),
                         [](const ::testing::TestParamInfo<EndsRow>& row) {
                             return std::string(row.param.name);
                         });

// The right file in Spanish (or French) on this film, that language asked for first, with a line nobody
// says 3 s long: `gapS` before its first line (a sign over the opening images), or after its last (a credit).
EndsRow rightWithUnsaid(const char* name, void (*film)(Job&), bool spanish, const char16_t* unsaid,
                        bool first, double gapS) {
    const auto setUp = [=](Job& j) {
        film(j);
        j.run->setLang1(spanish ? QStringLiteral("es") : QStringLiteral("fr"));
        QList<EngineCue> cues = parseSRT(subtitleFile(j.film(), kRightLateMs, 1.0));
        const qint64 gapMs = qint64(gapS * 1000);
        const qint64 at =
            first ? std::max<qint64>(0, cues.first().startMs - gapMs - 3000) : cues.last().endMs + gapMs;
        cues.insert(first ? 0 : cues.size(), EngineCue{0, at, at + 3000, QString::fromUtf16(unsaid)});
        offerFormed(j, 101, kRightRelease, cues, spanish ? kSpanish : kFrench);
    };
    return {name, setUp, true, first ? 1 : 0};
}

// Right files in another language whose last cue credits the translator in the words credits are written
// with, or with a road sign in capitals a second from an end: the timing of the lines someone says settles
// them.
const EndsRow kUnsaidRows[] = {
    rightWithUnsaid("RightFileInSpanishWithItsTranslatorCreditedLast", linesTwoToThreeSecondsApart, true,
                    u"Traducido por Ana Ruiz", false, 2),
    rightWithUnsaid("RightFileInFrenchWithItsTranslatorCreditedLast", linesFourToSixSecondsApart, false,
                    u"Traduit par Anne Roux", false, 2),
    rightWithUnsaid("RightFileInSpanishWithARoadSignBeforeItsFirstLine", linesEightToTwelveSecondsApart, true,
                    u"CARRETERA NORTE 8 KM", true, 1),
    rightWithUnsaid("RightFileInSpanishWithARoadSignAfterItsLastLine", linesTwoToThreeSecondsApart, true,
                    u"CARRETERA NORTE 8 KM", false, 1),
};

INSTANTIATE_TEST_SUITE_P(JobUnsaid, EndsHeard, ::testing::ValuesIn(kUnsaidRows),
                         [](const ::testing::TestParamInfo<EndsRow>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// The subtitles addon alone lists the files offered, each under the language code it names it by, linking
// to where OpenSubtitles' fake serves them; OpenSubtitles itself, without its key, is not searched.
void listedByTheAddonAlone(Job& j, const QList<std::pair<qint64, QString>>& files) {
    noOpenSubtitlesKey(j);
    QJsonArray entries;
    for (const auto& [fileId, lang] : files)
        entries.append(QJsonObject{
            {QStringLiteral("id"), QString::number(fileId)},
            {QStringLiteral("url"), j.os.server().url(QStringLiteral("/files/%1").arg(fileId)).toString()},
            {QStringLiteral("lang"), lang}});
    j.addon.setSubtitles(QStringLiteral("movie"), QString::fromLatin1(Job::kImdb), entries);
}

// The written file in the winner's own language: each of the film's lines, as that language says it,
// where it is spoken.
void shippedUntranslated(Job& j, const QString& suffix, const std::function<QString(const QString&)>& say) {
    ASSERT_EQ(j.run->outcome(), QStringLiteral("ok")) << j.lines().toStdString();
    const QList<EngineCue> cues = parseSRT(readFile(j.subsFile(suffix)));
    const auto& lines = j.film().lines;
    ASSERT_EQ(cues.size(), lines.size()) << j.lines().toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(cues[i].text, say(lines[i].text));
        EXPECT_LT(std::abs(double(cues[i].startMs) / 1000 - lines[i].startS), 0.08) << i;
    }
    EXPECT_FALSE(j.logged(QStringLiteral("TRUE ZERO")));
    EXPECT_FALSE(j.logged(QStringLiteral("translating \u2192")));
    EXPECT_TRUE(j.logged(QStringLiteral("verdict cached"))) << j.lines().toStdString();
}

// The addon names a file's language by OpenSubtitles' id, the bibliographic form ("fre", "ger"): the file
// is one of the wanted language's, found, judged and written as it is.
TEST_F(Job, TheAddonsFileUnderItsBibliographicCodeIsFoundForItsLanguage) {
    useFilm(12);
    run->setMerged(false);
    run->setLang2(QStringLiteral("fr"));
    listedByTheAddonAlone(*this, {{101, QStringLiteral("fre")}});
    offerRight(*this, 101, {.french = true});
    runJob();
    EXPECT_EQ(run->phase(), QStringLiteral("French")) << lines().toStdString();
    EXPECT_EQ(run->winnerRelease(), QStringLiteral("101"));
    EXPECT_TRUE(logged(QStringLiteral("French: winner language \u2014 no translation"))) << lines().toStdString();
    shippedUntranslated(*this, QStringLiteral(".fr.srt"), inFrench);
}

// German wanted, the addon listing a German file under "ger" and an English one of another cut: the film's
// own file, in German, wins over the English file the film's speech refutes.
TEST_F(Job, TheAddonsRightFileUnderItsBibliographicCodeWinsOverAnotherCutsEnglishFile) {
    useFilm(12);
    run->setMerged(false);
    run->setLang2(QStringLiteral("de"));
    listedByTheAddonAlone(*this, {{101, QStringLiteral("ger")}, {102, QStringLiteral("eng")}});
    offerRight(*this, 101, {.german = true});
    offerAnotherCut(*this, 300, 40, 102);
    runJob();
    EXPECT_TRUE(logged(QStringLiteral("2 candidates passed shape gates"))) << lines().toStdString();
    EXPECT_EQ(run->phase(), QStringLiteral("German")) << lines().toStdString();
    EXPECT_EQ(run->winnerRelease(), QStringLiteral("101"));
    EXPECT_TRUE(logged(QStringLiteral("German: winner language \u2014 no translation"))) << lines().toStdString();
    shippedUntranslated(*this, QStringLiteral(".de.srt"), inGerman);
}

// A right file in another language than the film's: the first round's two windows are heard, every later
// upload is refused with this status. The model ties none of the file's lines to what the two windows heard,
// and two measurements prove no timing: the windows could not judge the file, which refutes nothing. The job
// ends with what stopped the listening, and remembers nothing of the film.
struct StoppedAfterARound {
    int status;
    QString outcome;
    QString cause;  // of the stop, in the job's lines
    QString result; // how the result begins
    QString detail; // the sheet's
};

class ListeningStoppedAfterARound : public Job, public ::testing::WithParamInterface<StoppedAfterARound> {};

TEST_P(ListeningStoppedAfterARound, EndsWithTheStopNotWithAFileRefuted) {
    const StoppedAfterARound& row = GetParam();
    useFilm(12);
    run->setMerged(false);
    run->setLang2(QStringLiteral("vi"));
    run->setLang1(QStringLiteral("fr"));
    noRelay();
    speechToTextStopsAfter(*this, 2, {row.status});
    offerRight(*this, 101, {.french = true});
    cuesSay = nullptr;
    runJob();
    EXPECT_TRUE(logged(QStringLiteral("  verdicts: no-match?(only 0 of 2 judged windows anchored)")))
        << lines().toStdString();
    EXPECT_EQ(run->outcome(), row.outcome) << lines().toStdString();
    EXPECT_EQ(run->phase(), QStringLiteral("Couldn't hear this film"));
    EXPECT_TRUE(logged(QStringLiteral("listening stopped after 2 window(s) \u2014 ") + row.cause +
                       QStringLiteral(" \u2014 stopping (nothing cached)")))
        << lines().toStdString();
    EXPECT_TRUE(run->result().startsWith(row.result)) << run->result().toStdString();
    EXPECT_EQ(run->outcomeDetail(), row.detail);
    noUploadAfterTheRefusal(*this);
    couldNotLook(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Job, ListeningStoppedAfterARound,
    ::testing::Values(
        StoppedAfterARound{402, QStringLiteral("asr-no-credit"), QStringLiteral("the speech-to-text service wants credit"),
                           QStringLiteral("the speech-to-text service refused OPENROUTER_KEY for want of credit: "
                                          "openrouter asr 402: "),
                           kCreditRanOut},
        StoppedAfterARound{401, QStringLiteral("asr-key-refused"),
                           QStringLiteral("the speech-to-text service refused the key"),
                           QStringLiteral("the speech-to-text service refused OPENROUTER_KEY: openrouter asr 401: "),
                           QStringLiteral("The speech-to-text service refused the key in OPENROUTER_KEY. Check the "
                                          "key. Nothing was added to Plex.")}),
    [](const ::testing::TestParamInfo<StoppedAfterARound>& row) {
        return "Status" + std::to_string(row.param.status);
    });

} // namespace
} // namespace qm::test
