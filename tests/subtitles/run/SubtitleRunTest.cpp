// The job model without a job: its settings, the pending record, and the texts it derives from the
// pass's progress lines and from an outcome.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "core/LogFile.h"
#include "platform/Clock.h"
#include "support/Printers.h"
#include "platform/DefaultsStore.h"
#include "subtitles/run/SubtitleRun.h"

using namespace Qt::StringLiterals;

namespace qm {
namespace {

// Each test gets its own temporary folder, settings store, clock and log file, so nothing one test
// stores is there for the next. No model is made in advance: a test first writes the settings or
// files it needs and then calls make(), because what the model finds while it is constructed is
// part of what is tested.
class SubtitleRunModel : public ::testing::Test {
  protected:
    // A destructor's body runs before the members are destroyed, so the folder still exists during
    // this wait. Moving the wait to anything that runs after dir is gone would let a late write
    // meet a missing folder.
    ~SubtitleRunModel() override { DefaultsStore::waitForWrites(); } // the model's settings land before the folder goes

    // Every call builds a new model over the same store and folder, so a second call within one
    // test sees what was stored since the first. The clock and the log file are passed as plain
    // pointers to the fixture's members. The model must therefore go before the fixture does,
    // which a local variable in the test body ensures.
    std::unique_ptr<SubtitleRun> make() {
        SubtitleRun::Setup setup;
        setup.settings = settings;
        setup.dataFolder = dir.path();
        setup.clock = &clock;
        setup.logFile = &logFile;
        return std::make_unique<SubtitleRun>(setup);
    }

    // Stands first because settings and logFile take their paths from it. Members are initialised
    // in the order of declaration and destroyed in reverse, so the folder is there before both and
    // outlives them.
    QTemporaryDir dir;
    std::shared_ptr<DefaultsStore> settings = std::make_shared<DefaultsStore>(dir.filePath(u"settings.json"_s));
    VirtualClock clock;
    LogFile logFile{dir.filePath(u"logs"_s)};
};

// Goes through the sources of a setting in turn: the defaults on an empty store, then the older
// keys subtitleLang1 and subtitleLang2, then the subs. keys, which win when both are present.
TEST_F(SubtitleRunModel, SettingsOfAFreshInstallationAndOfLegacyAndStoredValues) {
    {
        // This model lives only to the end of the block, so it is gone before the keys below are
        // written and a second one is made from them.
        const auto run = make();
        EXPECT_TRUE(run->merged());
        EXPECT_EQ(run->lang1(), u"en"_s);
        EXPECT_EQ(run->lang2(), u"vi"_s);
        EXPECT_TRUE(run->recents().isEmpty());
    }
    // The only value for the first language is under the older key. It is brought to the
    // two-letter form on reading: ENG comes out as en.
    settings->setString(u"subtitleLang1"_s, u"ENG"_s);
    // Loses to subs.lang2 on the next line: the model shows xyz, not fr.
    settings->setString(u"subtitleLang2"_s, u"fr"_s);
    settings->setString(u"subs.lang2"_s, u"xyz"_s); // a stored value stands, known to the tables or not
    settings->setString(u"subs.merged"_s, u"yes"_s); // not a Bool: the default
    settings->setJson(u"subs.recents"_s, QJsonArray{u"de"_s, u"es"_s});
    const auto run = make();
    EXPECT_EQ(run->lang1(), u"en"_s);
    EXPECT_EQ(run->lang2(), u"xyz"_s);
    EXPECT_TRUE(run->merged());
    EXPECT_EQ(run->recents(), QStringList({u"de"_s, u"es"_s}));

    // Every set is written, and only a change is signalled.
    QSignalSpy changed(run.get(), &SubtitleRun::lang1Changed);
    // The model already holds en, so this is a set without a change. The merged setting on the
    // next line does change, from true to false, but the spy listens to lang1Changed alone, so its
    // count stays at 0.
    run->setLang1(u"en"_s);
    run->setMerged(false);
    EXPECT_EQ(changed.count(), 0);
    // Until the set above, only subtitleLang1 had a value. Finding en under subs.lang1 therefore
    // proves that an unchanged value is written too, and that it goes to the newer key.
    EXPECT_EQ(settings->stringValue(u"subs.lang1"_s), u"en"_s);
    // The key held the text yes until now, so this also shows a value of the wrong type being
    // replaced by a real Bool.
    EXPECT_EQ(settings->boolValue(u"subs.merged"_s), false);
    run->setLang1(u"de"_s);
    EXPECT_EQ(changed.count(), 1);
}

// A kill during a save of a subtitle file, a run log, a downloaded candidate or a cached transcript leaves
// its temporary file: the job model removes them when it is made, and nothing else.
TEST_F(SubtitleRunModel, TemporariesOfKilledSavesAreRemovedWhenTheModelIsMade) {
    // Each of these is a finished name with a dot in front and a dot and six letters or digits
    // behind. The suffix of the log is digits alone, so a pattern that expects a letter there
    // would miss it.
    const QStringList left{u"subs/.Film (1999).en.srt.Ab3xZ9"_s, u"subs/.Film (1999).subtitles.log.000000"_s,
                           u"subtitle-cache/.sub_42.srt.q1W2e3"_s, u"subtitle-cache/.abc-120-en.json.zZ9yY8"_s};
    // The first and last of the names above without the dot and the suffix. They lie in the same
    // two folders, so a sweep that cleared by folder or by extension would fail here.
    const QStringList kept{u"subs/Film (1999).en.srt"_s, u"subtitle-cache/abc-120-en.json"_s};
    for (const QString& name : left + kept) {
        // Opening a file for writing doesn't create its folder, so the folder must be made first.
        // mkpath also succeeds when the folder is already there, as it is from the second name of
        // each folder on.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(dir.filePath(name)).path()));
        // Closed by its destructor at the end of each pass, so no file is still open when the
        // model is made. The files stay empty: the names alone must decide.
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Nothing is called on the model afterwards, and the checks follow at once. The removal must
    // therefore be finished when the constructor returns, not left to a later event.
    const auto run = make();
    for (const QString& name : left)
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
}

// A record is read whole or not at all. A round trip gives back an equal record, while a missing
// key, a value of the wrong type or broken JSON gives none, so no field is ever filled in
// silently.
TEST_F(SubtitleRunModel, ThePendingRecordNeedsEveryKey) {
    const SubtitleRun::Pending full{u"Film (1999) {imdb-tt0000001}.mkv"_s, true, u"en"_s, u"vi"_s, false};
    EXPECT_EQ(SubtitleRun::Pending::fromJson(QJsonDocument(full.toJson()).toJson()), full);
    QJsonObject missing = full.toJson();
    // The value removed is false, the very one a lenient reader would assume for a missing key.
    // The record must still be refused.
    missing.remove(u"retry"_s);
    EXPECT_FALSE(SubtitleRun::Pending::fromJson(QJsonDocument(missing).toJson()));
    QJsonObject wrongType = full.toJson();
    // The text true is not converted to a Bool. The key is present, so only a check of its type
    // can refuse this record.
    wrongType[u"merged"_s] = u"true"_s;
    EXPECT_FALSE(SubtitleRun::Pending::fromJson(QJsonDocument(wrongType).toJson()));
    EXPECT_FALSE(SubtitleRun::Pending::fromJson(QByteArrayLiteral("{\"title\":")));
}

// The title loses its folder, extension, braced tag and last bracketed year. With two years the
// two functions work from opposite ends: for (1979) (2003) cleanTitle cuts 2003 and keeps (1979)
// in the name, while titleYear returns 1979. A name without a year gives no value rather than an
// empty text.
TEST_F(SubtitleRunModel, NamesAndYearsOfLibraryTitles) {
    EXPECT_EQ(SubtitleRun::cleanTitle(u"Some Film (1995) {imdb-tt1234567}.mkv"_s), u"Some Film"_s);
    EXPECT_EQ(SubtitleRun::titleYear(u"Some Film (1995) {imdb-tt1234567}.mkv"_s), u"1995"_s);
    EXPECT_EQ(SubtitleRun::cleanTitle(u"Some Film (1979) (2003).mkv"_s), u"Some Film (1979)"_s);
    EXPECT_EQ(SubtitleRun::titleYear(u"Some Film (1979) (2003).mkv"_s), u"1979"_s);
    EXPECT_EQ(SubtitleRun::titleYear(u"Some Film.mkv"_s), std::nullopt);
    EXPECT_EQ(SubtitleRun::cleanTitle(u"Films/Some Film {imdb-tt1}.mkv"_s), u"Some Film"_s);
}

// The list is checked by its length and its two ends, so adding a language means changing the
// count here. The label names both languages when merged is true and only the second when it is
// false. Codes are matched in any of the forms used here, so VIE gives Vietnamese, and an unknown
// code such as xx is shown as it is.
TEST_F(SubtitleRunModel, TheLanguagesOfThePickersAndTheLabel) {
    const QList<SubtitleRun::Language>& languages = SubtitleRun::languages();
    ASSERT_EQ(languages.size(), 19);
    EXPECT_EQ(languages.first().name, u"Arabic"_s);
    EXPECT_EQ(languages.last(), (SubtitleRun::Language{u"vi"_s, u"Vietnamese"_s}));
    EXPECT_EQ(SubtitleRun::languageLabelOf(true, u"en"_s, u"vi"_s), u"English + Vietnamese"_s);
    EXPECT_EQ(SubtitleRun::languageLabelOf(false, u"en"_s, u"VIE"_s), u"Vietnamese"_s);
    EXPECT_EQ(SubtitleRun::languageLabelOf(false, u"en"_s, u"xx"_s), u"xx"_s);
}

// One job's lines, in order, and what each leaves the model showing.
TEST_F(SubtitleRunModel, ProgressLinesDriveThePercentStagePhaseAndFacts) {
    // One model takes all the lines below. Most expectations depend on the lines before them, so
    // steps can't be reordered or removed on their own.
    const auto run = make();
    // The whole state expected after the line, not the change it makes. A line that moves nothing
    // repeats the values of the step before.
    struct Step {
        QString line;
        int percent;
        int stage;
        QString phase;
    };
    // The percent never falls, while the stage may: ASR round 2 goes back from stage 3 to 2 and
    // stays at 52. Percent, stage and phase are also set independently. The judge line that
    // mentions translating moves to 90 and stage 5 but keeps the judge's phase. The line with 1234
    // cues changes none of the three, yet supplies the number for the phase Translating 1234
    // lines. In phase texts a zero hour is dropped: 00:12:34 becomes 12:34, while 01:05:10 stays.
    const Step steps[] = {
        {u"refreshed the stream url through Real-Debrid"_s, 0, 0, u""_s},
        {u"   0.0s  probing stream (ranges only)\u2026"_s, 4, 0, u"Reading the film's length and audio"_s},
        {u"   1.2s  01:52:07,120, 4.37 GB, hash n/a, audio auto-detect (probe tag: und)"_s, 4, 0,
         u"Reading the film's length and audio"_s},
        {u"   2.0s  gathering candidates (eng, vie) for \"Film\"\u2026"_s, 12, 1, u"Searching for subtitle files"_s},
        {u"   3.0s  14 candidates from metadata search"_s, 18, 1, u"14 subtitle files found"_s},
        {u"   4.0s  5 candidates passed shape gates (coverage, junk, encoding); 1 rejected, 0 never arrived"_s, 30, 1,
         u"14 subtitle files found"_s},
        {u"   9.0s  ASR round 1: 00:12:34 + 01:05:10"_s, 38, 2, u"Two minutes at 12:34 and 01:05:10"_s},
        {u"  20.0s  judge: eng#1 match"_s, 52, 3, u"Comparing what was heard with each file"_s},
        {u"  30.0s  ASR round 2"_s, 52, 2, u"Listening to the film"_s},
        {u"  40.0s  judge: after translating nothing"_s, 90, 5, u"Comparing what was heard with each file"_s},
        {u"  41.0s  WINNER eng#1"_s, 90, 5, u"Best match found"_s},
        {u"  42.0s  building bible (vie)"_s, 90, 5, u"Learning the film's names and terms"_s},
        {u"  43.0s  1234 cues \u2192 600 sentence units"_s, 90, 5, u"Learning the film's names and terms"_s},
        {u"  44.0s  translating into vie"_s, 90, 5, u"Translating 1234 lines"_s},
    };
    for (const Step& s : steps) {
        run->onStep(s.line);
        EXPECT_EQ(run->percent(), s.percent) << s.line.toStdString();
        EXPECT_EQ(run->stageIndex(), s.stage) << s.line.toStdString();
        EXPECT_EQ(run->phase(), s.phase) << s.line.toStdString();
    }
    // Every line is kept, including those that changed nothing and the first, which has no elapsed
    // time in front.
    EXPECT_EQ(run->lines().size(), std::size(steps));
    // The number before the arrow counts, not the 600 sentence units after it.
    EXPECT_EQ(run->cueCount(), 1234);
    // The facts are keyed by stage. Stage 0 shortens 01:52:07,120 to hours and minutes and drops
    // the seconds. Stage 1 shows the 5 candidates that passed, not the 14 found earlier. Stage 5
    // has no fact, although the model is at that stage.
    const QMap<int, QString> facts{{0, u"1h 52m \u00B7 4.37 GB"_s},
                                   {1, u"5 worth checking"_s},
                                   {2, u"Heard enough"_s},
                                   {3, u"Best match found"_s},
                                   {4, u"Good enough to ship"_s}};
    EXPECT_EQ(run->facts(), facts);

    // u"Verified"_s stands against a later bible; a short film's length is in minutes.
    run->onStep(u"  50.0s  timeline proven over 3 windows"_s);
    run->onStep(u"  51.0s  building bible (eng)"_s);
    // This line has no elapsed time in front and is still read. It replaces the earlier length,
    // and 00:09:30 gives 9m: the hour is left out when zero and the seconds are cut, not rounded.
    run->onStep(u"00:09:30,000, 0.52 GB, hash n/a"_s);
    EXPECT_EQ(run->facts().value(4), u"Verified"_s);
    EXPECT_EQ(run->facts().value(0), u"9m \u00B7 0.52 GB"_s);

    // A key or a private link in a line is blanked by the log file's rules before the window sees it.
    run->onStep(u"   9.9s    \u2717 00:05:55: ffmpeg exit 1 @ 355s: https://torrentio.strem.fun/realdebrid=AB12cd34EF/f.mkv: "
                u"Server returned 403 Forbidden"_s);
    run->onStep(u"refreshed https://x1.download.real-debrid.com/d/QWERTY123/f.mkv"_s);
    // The lines of the table are still in front, so only the last two are compared. Host, file
    // name and error message survive the blanking, which keeps the line useful for finding the
    // cause.
    EXPECT_EQ(run->lines().mid(run->lines().size() - 2),
              QStringList({u"   9.9s    \u2717 00:05:55: ffmpeg exit 1 @ 355s: https://torrentio.strem.fun/realdebrid=REDACTED/"
                           u"f.mkv: Server returned 403 Forbidden"_s,
                           u"refreshed https://x1.download.real-debrid.com/d/REDACTED/f.mkv"_s}));
}

// Follows an outcome in two steps: classifyOutcome reduces it to a code, then outcomeHeadline and
// outcomeText turn the code into words. The headline depends on the code alone, while the text
// also looks into the run's lines and the result.
TEST_F(SubtitleRunModel, OutcomeCodesAndTheirTexts) {
    Run::Outcome ok = Run::Outcome::with(u"ok"_s);
    ok.srt = u"1\n00:00:01,000 --> 00:00:02,000\nHi\n"_s;
    EXPECT_EQ(SubtitleRun::classifyOutcome(ok, false), u"ok"_s);
    // The second argument wins over a complete result: the same outcome that was ok above is now
    // stopped.
    EXPECT_EQ(SubtitleRun::classifyOutcome(ok, true), u"stopped"_s);
    ok.coverage = 0.2;
    EXPECT_EQ(SubtitleRun::classifyOutcome(ok, false), u"ok"_s);
    // Only zero coverage fails; 0.2 just above still passes. The first check, made before any
    // coverage was set, passes too, so an untouched value must not read as zero.
    ok.coverage = 0.0;
    EXPECT_EQ(SubtitleRun::classifyOutcome(ok, false), u"translation-failed"_s);
    // u"ok"_s with nothing to write is a failure of its own.
    EXPECT_EQ(SubtitleRun::classifyOutcome(Run::Outcome::with(u"ok"_s), false), u"no-cues"_s);
    // A code other than ok passes through unchanged, even though there is no subtitle text here
    // either.
    EXPECT_EQ(SubtitleRun::classifyOutcome(Run::Outcome::with(u"no-match"_s, u"x"_s), false), u"no-match"_s);

    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"title-gone"_s), u"Removed from Plex while subtitles were made"_s);
    // There is no headline for ok: it falls to the same general one as no-cues.
    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"ok"_s), u"Subtitles didn't finish"_s);
    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"no-cues"_s), u"Subtitles didn't finish"_s);
    // Only a search that every provider answered finds that no subtitles exist.
    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"none"_s), u"No subtitles exist for this film"_s);
    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"unreadable"_s), u"Couldn't read this film's stream"_s);
    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"providers-down"_s), u"Couldn't reach the subtitle providers"_s);
    EXPECT_EQ(SubtitleRun::outcomeHeadline(u"download-failed"_s), u"Couldn't download the subtitle files"_s);
    for (const QString code : {u"no-asr-key"_s, u"asr-key-refused"_s, u"asr-no-credit"_s})
        EXPECT_EQ(SubtitleRun::outcomeHeadline(code), u"Couldn't hear this film"_s) << code.toStdString();

    // The two tables below share this type but use lines differently. In the first it holds the
    // run's lines, outcomeText's second argument. In the second it holds the result, its third
    // argument.
    struct Case {
        QString code;
        QString lines;
        QString text;
    };
    // Where one code has several causes, the words in the lines choose the text, and their rank
    // matters: with both http 402 and http 429 present, lack of credit is reported, not the rate
    // limit. For no-audio, an http 503 blames the transcription service, while an ffmpeg exit
    // blames the stream.
    const Case cases[] = {
        {u"translation-failed"_s, u"x http 429 y"_s, u"The translation service was rate-limited for the whole run. Nothing was added to Plex."_s},
        {u"translation-failed"_s, u"http 402 and http 429"_s,
         u"The translation service refused every request (out of credit). Nothing was added to Plex."_s},
        {u"translation-failed"_s, u"no key: CEREBRAS_API_KEY"_s, u"No translation service is set up. Nothing was added to Plex."_s},
        {u"translation-failed"_s, u""_s, u"Nothing was added to Plex."_s},
        {u"no-audio"_s, u"  \u2717 audio extraction failed at 00:10:00: http 503"_s,
         u"The film played fine, but the transcription service didn't answer. Try again in a while."_s},
        {u"no-audio"_s, u"  \u2717 audio extraction failed (ffmpeg exited 1)"_s,
         u"The stream stalled every time the engine tried to listen. Try again once the file plays normally."_s},
        // A missing key is told by its own code, whatever words its lines share with a silent service's.
        {u"no-asr-key"_s, u"  \u2717 00:10:00: no OPENROUTER_KEY set\n  \u2717 audio extraction failed"_s,
         u"No speech-to-text service is set up: OPENROUTER_KEY is not set. Nothing was added to Plex."_s},
        // So is a key the service refused, or an account without credit: never as a service to wait for.
        {u"asr-key-refused"_s, u"  \u2717 00:10:00: openrouter asr 401: No auth credentials found\n  \u2717 audio extraction failed"_s,
         u"The speech-to-text service refused the key in OPENROUTER_KEY. Check the key. Nothing was added to Plex."_s},
        {u"asr-no-credit"_s, u"  \u2717 00:10:00: openrouter asr 402: Insufficient credits\n  \u2717 audio extraction failed"_s,
         u"The speech-to-text service refused every request: the account of OPENROUTER_KEY is out of credit. "
         u"Nothing was added to Plex."_s},
        // The credit ran out once windows were heard: the service answered, only not to the end.
        {u"asr-no-credit"_s,
         u"  \u2717 00:10:00: openrouter asr 402: Insufficient credits\nlistening stopped after 4 window(s) \u2014 the "
         u"speech-to-text service wants credit \u2014 stopping (nothing cached)"_s,
         u"The speech-to-text service stopped partway through: the account of OPENROUTER_KEY ran out of credit before "
         u"enough of the film was heard to match a subtitle file. Add credit and try again. Nothing was added to Plex."_s},
        {u"write-failed"_s, u""_s, u"disk full"_s},
    };
    // The disk full text goes in with every case but may appear only for write-failed. The other
    // codes must not show it.
    for (const Case& c : cases)
        EXPECT_EQ(SubtitleRun::outcomeText(c.code, c.lines, u"disk full"_s), c.text)
            << c.code.toStdString() << " " << c.lines.toStdString();
    // The failures that kept the job from looking say their cause, taken from the result.
    const Case causes[] = {
        {u"unreadable"_s, u"ffprobe could not read the stream \u2014 ffprobe failed: its link answered HTTP 410"_s,
         u"The film's stream couldn't be read: its link answered HTTP 410. Try again once the film plays in Plex."_s},
        {u"unreadable"_s, u"ffprobe could not read the stream \u2014 ffprobe not found"_s,
         u"The film's stream couldn't be read: ffprobe not found. Try again once the film plays in Plex."_s},
        {u"providers-down"_s, u"not every provider answered: stremio: Could not reach host: Host not found"_s,
         u"Not every subtitle provider answered, so whether subtitles exist isn't known: stremio: Could not reach "
         u"host: Host not found."_s},
        {u"download-failed"_s, u"no subtitle could be downloaded: eng/Film: http 503"_s,
         u"Subtitle files were found, but none could be downloaded: eng/Film: http 503. Try again in a while."_s},
        // Some came and were turned away: those too, after the ones that never came.
        {u"download-failed"_s,
         u"no subtitle could be downloaded: eng/Film: http 404: Not found. \u2014 and no file found could be used: "
         u"eng/Film.FORCED: only 1 cues (forced track?); eng/Film.EXTENDED: coverage 1.5 (partial or wrong film)"_s,
         u"Subtitle files were found, but some couldn't be downloaded: eng/Film: http 404: Not found. The files that "
         u"did download couldn't be used: eng/Film.FORCED: only 1 cues (forced track?); eng/Film.EXTENDED: coverage "
         u"1.5 (partial or wrong film). Try again in a while."_s},
    };
    // The lines are empty here, so the cause can only come from the result. The general opening
    // before the dash is dropped, and a cause that already ends in a full stop doesn't get a
    // second one.
    for (const Case& c : causes)
        EXPECT_EQ(SubtitleRun::outcomeText(c.code, QString(), c.lines), c.text) << c.lines.toStdString();

    // The number after the plus-minus sign is read as milliseconds and rounded up to a tenth of a
    // second: 1460 gives 1.5. The unit may be missing, as on the next line.
    EXPECT_EQ(SubtitleRun::timingPhrase(u"provisional \u00B11460 ms"_s), u"within 1.5 s"_s);
    EXPECT_EQ(SubtitleRun::timingPhrase(u"resid \u00B1800"_s), u"within 0.8 s"_s);
    // Rounded up, never down to nothing.
    EXPECT_EQ(SubtitleRun::timingPhrase(u"\u00B18 ms over 3 pts"_s), u"within 0.1 s"_s);
    // Zero is raised to the smallest step, so the phrase never claims an exact fit.
    EXPECT_EQ(SubtitleRun::timingPhrase(u"\u00B10 ms over 3 pts"_s), u"within 0.1 s"_s);
    // Tells rounding up from rounding to the nearest, which would give 1.4.
    EXPECT_EQ(SubtitleRun::timingPhrase(u"\u00B11401 ms"_s), u"within 1.5 s"_s);
    EXPECT_EQ(SubtitleRun::timingPhrase(u"no fit"_s), u""_s);
    // A number too large to be a real deviation gives no phrase, like a text without the sign.
    EXPECT_EQ(SubtitleRun::timingPhrase(u"\u00B199999999999"_s), u""_s);
}

} // namespace
} // namespace qm
