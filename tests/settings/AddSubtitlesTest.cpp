/*
 * Drives the add-subtitles model and its sheet and checks the state, texts, language choices and
 * fades they show. Most cases build a Sheet, which ties a virtual clock and a fake job to a model:
 * the test edits or ends the job, the job announces the change, and the test reads the model or
 * the widgets back. The sheet cases click real controls and look at what reached the job. The last
 * case puts a SubtitleRun in place of the fake, so a choice is followed down to the stored
 * settings. Elapsed times come from the virtual clock, so a test has to advance it to see them
 * grow.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <QTemporaryDir>

#include "core/LogFile.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "settings/AddSubtitlesModel.h"
#include "settings/AddSubtitlesSheet.h"
#include "settings/FakeSubtitleJob.h"
#include "settings/SharedSubtitleJob.h"
#include "support/RunTask.h"
#include "ui/ManualFrames.h"
#include "ui/ShownAsItIs.h"

namespace qm::test {
namespace {

using settings::AddSubtitlesModel;
using State = AddSubtitlesModel::State;
using Status = AddSubtitlesModel::Stage::Status;

// Reads the literals as UTF-8, so expected texts with Vietnamese letters or typographic marks
// compare equal to the model's strings.
QStringList strings(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* text : texts)
        out << QString::fromUtf8(text);
    return out;
}

// This file name is both the title's name and the id the job carries. The model treats a job as
// its own when the two are equal, and it takes "Some Film" and 1995 out of the same string for
// display.
const QString kName = QStringLiteral("Some Film (1995) {imdb-tt0112345}.mkv");

LibraryTitle film() {
    LibraryTitle title;
    title.name = kName;
    return title;
}

// Members are destroyed in reverse order, so the model, declared last, goes before the clock, the
// job and the counter it was built over. The close callback captures this, so a Sheet has to stay
// where it was built.
struct Sheet {
    VirtualClock clock;
    FakeSubtitleJob job;
    int closed = 0;
    std::unique_ptr<AddSubtitlesModel> model =
        std::make_unique<AddSubtitlesModel>(film(), job, [this] { ++closed; }, &clock);
};

// One Sheet goes through all the rows, so the edit in the loop rewrites the running flag, the id,
// the outcome and both times. A field left out there would carry over from the row before.
TEST(AddSubtitles, TheFiveStatesWithTheirHeaderAndFooter) {
    Sheet s;
    EXPECT_EQ(s.model->displayTitle(), QStringLiteral("Some Film"));
    EXPECT_EQ(s.model->year(), QStringLiteral("1995"));
    // The running flag, the id and the outcome choose the state together. Running with this
    // title's id is runningHere, and with another id it is busyElsewhere. Ended with this title's
    // id it is doneHere for "ok" and failedHere for "no-match", while an ended job for another
    // title leaves the sheet idle.
    struct Case {
        const char* name;
        bool running;
        QString titleId;
        const char* outcome;
        State state;
        const char* close;
        const char* primary;
        const char* status;
    };
    const QString other = QStringLiteral("Other (2001) {imdb-tt0200000}.mkv");
    for (const Case& c : {Case{"idle", false, QString(), "", State::idle, "Cancel", "Add subtitles", "Add subtitles"},
                          Case{"here", true, kName, "", State::runningHere, "Close", "",
                               "Making English + Vietnamese subtitles · 0s"},
                          Case{"elsewhere", true, other, "", State::busyElsewhere, "Close", "", "Busy with “Other”"},
                          Case{"failed", false, kName, "no-match", State::failedHere, "Close", "Try again",
                               "Didn’t finish · 0s"},
                          Case{"done", false, kName, "ok", State::doneHere, "Close", "Done", "Subtitles added · 0s"},
                          // The job model remembers only its last job.
                          Case{"other ended", false, other, "ok", State::idle, "Cancel", "Add subtitles",
                               "Add subtitles"}}) {
        SCOPED_TRACE(c.name);
        s.job.edit([&](FakeSubtitleJob& j) {
            j.running_ = c.running;
            j.titleId_ = c.titleId;
            // The job's name is "Other" in all the rows, yet the row with this title's id still
            // counts as running here: a job is matched by its id, not by its name.
            j.titleName_ = QStringLiteral("Other");
            j.outcome_ = QString::fromUtf8(c.outcome);
            // Start, end and now are the same instant, which is why the expected status texts say
            // 0s.
            j.startedAt_ = s.clock.now();
            j.endedAt_ = c.running ? std::nullopt : std::optional(s.clock.now());
        });
        EXPECT_EQ(s.model->state(), c.state);
        EXPECT_EQ(s.model->closeTitle(), QString::fromUtf8(c.close));
        EXPECT_EQ(s.model->primaryTitle(), QString::fromUtf8(c.primary));
        EXPECT_EQ(s.model->statusTitle(), QString::fromUtf8(c.status));
        // A job running for another title makes the sheet busy but offers no stop, and redo is
        // offered after a success but not after a failure, where the primary button already tries
        // again.
        EXPECT_EQ(s.model->stopShown(), c.state == State::runningHere);
        EXPECT_EQ(s.model->redoShown(), c.state == State::doneHere);
    }
}

TEST(AddSubtitles, TheElapsedTimeTicksWhileTheJobRunsAndStaysOnceItEnded) {
    Sheet s;
    const QDateTime start = s.clock.now();
    // The arguments are start, end and now. Without an end the span runs up to now; 59 seconds
    // stay plain seconds and 60 become "1m 0s".
    EXPECT_EQ(AddSubtitlesModel::elapsedText(start, std::nullopt, start.addSecs(59)), QStringLiteral("59s"));
    EXPECT_EQ(AddSubtitlesModel::elapsedText(start, std::nullopt, start.addSecs(60)), QStringLiteral("1m 0s"));
    // With an end given, now no longer counts: 3725 s is 62 × 60 + 5, so "62m 5s", although now is
    // 9000 s after the start. Minutes do not roll over into hours.
    EXPECT_EQ(AddSubtitlesModel::elapsedText(start, start.addSecs(3725), start.addSecs(9000)), QStringLiteral("62m 5s"));
    // A now that lies before the start, as after a clock correction, gives 0s and not a negative
    // time.
    EXPECT_EQ(AddSubtitlesModel::elapsedText(start, std::nullopt, start.addSecs(-5)), QStringLiteral("0s"));

    // Written straight into the field, without a signal; startRun announces a change right after.
    // With one language the label names lang2 alone, here Vietnamese.
    s.job.merged_ = false;
    s.model->startRun(false);
    // The fake's start leaves the start time unset, so the test supplies it before it reads an
    // elapsed time.
    s.job.edit([&](FakeSubtitleJob& j) { j.startedAt_ = start; });
    // Seconds are cut, not rounded: 41.5 s reads 41s, and one second later 42.5 s reads 42s.
    s.clock.advance(Millis(41'500));
    EXPECT_EQ(s.model->statusTitle(), QStringLiteral("Making Vietnamese subtitles · 41s"));
    s.clock.advance(Millis(1000));
    EXPECT_EQ(s.model->statusTitle(), QStringLiteral("Making Vietnamese subtitles · 42s"));
    // The end time is fixed at 42.5 s, so the 30 seconds that follow must not show in the status.
    s.job.end(QStringLiteral("ok"), s.clock.now());
    s.clock.advance(Millis(30'000));
    EXPECT_EQ(s.model->statusTitle(), QStringLiteral("Subtitles added · 42s"));
}

TEST(AddSubtitles, LanguageChoicesNeverPutOneLanguageOnBothLines) {
    Sheet s;
    // The list runs from the top line, lang1, to the bottom line, lang2.
    EXPECT_EQ(s.model->shownLanguages(), strings({"en", "vi"}));
    EXPECT_EQ(s.model->previewLines(), strings({"Subtitles will look like this.", "Phụ đề sẽ trông như thế này."}));
    EXPECT_EQ(s.model->removeAccessibleName(), QStringLiteral("Remove Vietnamese"));
    s.model->selectLanguage(QStringLiteral("vi"), 0); // the other line's language: the lines swap
    EXPECT_EQ(s.model->shownLanguages(), strings({"vi", "en"}));
    s.model->swapLines();
    EXPECT_EQ(s.model->shownLanguages(), strings({"en", "vi"}));
    // French is on neither line, so only index 1, the bottom line, changes and English stays on
    // top.
    s.model->selectLanguage(QStringLiteral("fr"), 1);
    EXPECT_EQ(s.model->shownLanguages(), strings({"en", "fr"}));
    s.model->removeSecondLanguage(); // the top line stays as the one language
    // A single language is held in lang2, as the case over SubtitleRun at the end also checks, so
    // dropping the second line moves the top line's code there and turns merging off.
    EXPECT_FALSE(s.job.merged_);
    EXPECT_EQ(s.model->shownLanguages(), strings({"en"}));
    // A null code adds nothing: the list stays at one language and the pair is not made.
    s.model->addSecondLanguage(QString());
    EXPECT_EQ(s.model->shownLanguages(), strings({"en"}));
    // The added language goes to the bottom line, below the one already shown.
    s.model->addSecondLanguage(QStringLiteral("de"));
    EXPECT_EQ(s.model->shownLanguages(), strings({"en", "de"}));

    // A code without a sample reads as its name; an unknown one as itself.
    s.model->setLanguages(strings({"xx"}));
    EXPECT_EQ(s.model->previewLines(), strings({"xx"}));
    // The lookup also takes a three-letter code in capitals.
    EXPECT_EQ(AddSubtitlesModel::englishName(QStringLiteral("ENG")), QStringLiteral("English"));

    // Menus: recent codes first, then the rest by name; the second-language menu without the shown one.
    s.job.recents_ = strings({"vi", "fr"});
    // There is still only one language after setLanguages, so lang2 is the shown one, and "vi" is
    // what the second-language menu has to leave out. The menus are worked out when asked for, so
    // no change signal is needed here.
    s.job.lang2_ = QStringLiteral("vi");
    const AddSubtitlesModel::Menu menu = s.model->lineMenu();
    ASSERT_EQ(menu.head.size(), 2);
    EXPECT_EQ(menu.head[0].name, QStringLiteral("Vietnamese"));
    // Of the 19 languages on offer, the two recent ones move to the head and 17 remain. The
    // second-language menu drops only the shown one, so it has 19 − 1 = 18.
    EXPECT_EQ(menu.rest.size(), 17);
    EXPECT_EQ(menu.rest.first().name, QStringLiteral("Arabic"));
    const auto second = s.model->secondMenu();
    EXPECT_EQ(second.size(), 18);
    EXPECT_FALSE(std::any_of(second.begin(), second.end(), [](const auto& l) { return l.code == QLatin1String("vi"); }));
    EXPECT_EQ(AddSubtitlesModel::offeredLanguages().size(), 19);
}

TEST(AddSubtitles, TheStageListAndTheBusyNotice) {
    Sheet s;
    s.job.merged_ = true;
    // Stage index 2 makes stages 0 and 1 finished, stage 2 current and the later ones upcoming.
    // The facts cover stages 0 and 2 but not 1, so both a missing fact and one that comes too
    // early are tried.
    s.job.edit([](FakeSubtitleJob& j) {
        j.stageIndex_ = 2;
        j.facts_ = {{0, QStringLiteral("1h 52m")}, {2, QStringLiteral("not yet")}};
    });
    const auto stages = s.model->stages();
    ASSERT_EQ(stages.size(), 6);
    EXPECT_EQ(stages[0].status, Status::finished);
    EXPECT_EQ(stages[0].fact, QStringLiteral("1h 52m"));
    EXPECT_EQ(stages[1].fact, std::nullopt); // finished without a fact
    EXPECT_EQ(stages[2].status, Status::current);
    // The map does hold a fact for stage 2, but it is kept back until that stage is finished.
    EXPECT_EQ(stages[2].fact, std::nullopt);
    EXPECT_EQ(stages[3].status, Status::upcoming);
    EXPECT_EQ(stages[5].name, QStringLiteral("Translate to Vietnamese")); // the bottom line's language
    // Index 7 lies past the last stage, 5. Every stage then counts as finished, and the name for
    // the busy notice still resolves to "Translate", without the language that the full stage name
    // carries.
    s.job.edit([](FakeSubtitleJob& j) { j.stageIndex_ = 7; });
    for (const auto& stage : s.model->stages())
        EXPECT_EQ(stage.status, Status::finished);
    EXPECT_EQ(s.model->busyStageName(), QStringLiteral("Translate"));
}

TEST(AddSubtitles, TheOutcomeCards) {
    Sheet s;
    // Starting gives the job this title's id; without it the model would see an ended job for
    // another title and stay idle.
    s.model->startRun(false);
    s.job.edit([](FakeSubtitleJob& j) {
        j.timingSettled_ = true;
        // The ±420 ms are read out of this text and shown as 0.5 s, the next tenth up, since 0.4 s
        // would promise more than was measured.
        j.timingWhy_ = QStringLiteral("fit ±420 ms at both ends");
        // 0.9985 is below what counts as complete, and the percentage is cut to 99; rounding 99.85
        // would claim 100% next to a warning.
        j.coverage_ = 0.9985;
        j.winnerRelease_ = QStringLiteral("Some.Film.1995.1080p.BluRay");
    });
    s.job.end(QStringLiteral("ok"), s.clock.now());
    auto card = s.model->outcome();
    EXPECT_TRUE(card.success);
    EXPECT_EQ(card.headline, QStringLiteral("English + Vietnamese, in Plex now"));
    EXPECT_EQ(card.lines, strings({"Timing verified within 0.5 s across the whole film.",
                                   "Only 99% translated; the rest shows the original text."}));
    EXPECT_EQ(card.matched, QStringLiteral("Matched Some.Film.1995.1080p.BluRay"));
    // The card is made from the job's fields on each call, so an ended job can be edited without
    // another run. At 0.999 the note on missing translation gives way to the hint to play, and a
    // cleared release name removes the matched line altogether.
    s.job.edit([](FakeSubtitleJob& j) {
        j.timingSettled_ = false;
        j.coverage_ = 0.999;
        j.winnerRelease_.clear();
    });
    card = s.model->outcome();
    EXPECT_EQ(card.lines, strings({"Timing is a good fit but wasn't verified at both ends of the film.",
                                   "Play it and the track is already selected."}));
    EXPECT_EQ(card.matched, std::nullopt);

    s.job.edit([](FakeSubtitleJob& j) {
        j.outcome_ = QStringLiteral("translation-failed");
        // The detail supplies only the first line of the card. The model adds the second, on what
        // a retry redoes, itself; for the stopped outcome below the detail stands alone.
        j.detail_ = QStringLiteral("Nothing was added to Plex.");
        j.checklist_ = {{QStringLiteral("Match found"), true}, {QStringLiteral("Timing verified"), true},
                        {QStringLiteral("Translation"), false}};
    });
    card = s.model->outcome();
    EXPECT_FALSE(card.success);
    EXPECT_EQ(card.headline, QStringLiteral("The translation didn't go through"));
    EXPECT_EQ(card.lines, strings({"Nothing was added to Plex.", "The matching subtitle and its timing are saved, so "
                                                                 "trying again only redoes the translation."}));
    EXPECT_EQ(card.checklist.size(), 3);
    s.job.edit([](FakeSubtitleJob& j) {
        j.outcome_ = QStringLiteral("stopped");
        j.detail_ = QStringLiteral("Stopped by you.");
        j.checklist_.clear();
    });
    card = s.model->outcome();
    EXPECT_EQ(card.headline, QStringLiteral("Stopped"));
    EXPECT_EQ(card.lines, strings({"Stopped by you."}));
}

// A job that could not look says what failed and why, never that no subtitles exist; one that every
// provider answered without a file does. The texts are the job model's, as the shared job gives them.
TEST(AddSubtitles, AFailureThatKeptTheJobFromLookingSaysItsCause) {
    // Each row gives the raw reason a pass ends with and the sentence a user should read.
    // SubtitleRun::outcomeText turns one into the other, so these rows check that wording together
    // with the model's headline.
    struct Case {
        const char* what;
        const char* outcome;
        const char* result; // the pass's reason
        const char* headline;
        const char* line;
    };
    // The wrapping words before a cause are dropped and the cause is kept: "ffprobe could not read
    // the stream — ffprobe failed: its link answered HTTP 404" becomes "its link answered HTTP
    // 404". A providers-down reason that also lists unusable files is split into two sentences.
    // The reason of the "none" row is not quoted at all.
    const Case cases[] = {
        {"a stream that is no film", "unreadable",
         "ffprobe could not read the stream — ffprobe failed: Invalid data found when processing input",
         "Couldn't read this film's stream",
         "The film's stream couldn't be read: Invalid data found when processing input. Try again once the film "
         "plays in Plex."},
        {"an expired link", "unreadable",
         "ffprobe could not read the stream — ffprobe failed: its link answered HTTP 404",
         "Couldn't read this film's stream",
         "The film's stream couldn't be read: its link answered HTTP 404. Try again once the film plays in Plex."},
        {"both providers down", "providers-down",
         "not every provider answered: opensubtitles: no OPENSUBTITLES_KEY set; stremio: Could not reach "
         "addon.example: Host not found",
         "Couldn't reach the subtitle providers",
         "Not every subtitle provider answered, so whether subtitles exist isn't known: opensubtitles: no "
         "OPENSUBTITLES_KEY set; stremio: Could not reach addon.example: Host not found."},
        {"a provider down, the others' files no use", "providers-down",
         "not every provider answered: opensubtitles: no OPENSUBTITLES_KEY set — and no file found could be used: "
         "eng/Some.Film.1995.FORCED.srt: only 1 cues (forced track?); eng/Some.Film.1995.srt: http 503: busy",
         "Couldn't reach the subtitle providers",
         "Not every subtitle provider answered, so whether subtitles exist isn't known: opensubtitles: no "
         "OPENSUBTITLES_KEY set. The files the others offered couldn't be used: eng/Some.Film.1995.FORCED.srt: "
         "only 1 cues (forced track?); eng/Some.Film.1995.srt: http 503: busy."},
        {"no file could be downloaded", "download-failed",
         "no subtitle could be downloaded: eng/Some.Film.1995.1080p: no download link (quota?)",
         "Couldn't download the subtitle files",
         "Subtitle files were found, but none could be downloaded: eng/Some.Film.1995.1080p: no download link "
         "(quota?). Try again in a while."},
        {"every provider answered, none has a file", "none",
         "no subtitles exist for this film on any provider (after ID re-resolution)",
         "No subtitles exist for this film", "No provider has subtitles for this film in any language."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Sheet for each row keeps one failure's detail and times out of the next.
        Sheet s;
        s.model->startRun(false);
        s.job.edit([&](FakeSubtitleJob& j) { j.startedAt_ = s.clock.now(); });
        s.clock.advance(std::chrono::seconds(4));
        const QString outcome = QString::fromUtf8(c.outcome);
        // The detail goes in before the job ends, so the change that announces the failure already
        // finds its text.
        s.job.edit([&](FakeSubtitleJob& j) {
            j.detail_ = SubtitleRun::outcomeText(outcome, QString(), QString::fromUtf8(c.result));
        });
        s.job.end(outcome, s.clock.now());
        ASSERT_EQ(s.model->state(), State::failedHere);
        EXPECT_EQ(s.model->statusTitle(), QStringLiteral("Didn’t finish · 4s"));
        const auto card = s.model->outcome();
        EXPECT_EQ(card.headline, QString::fromUtf8(c.headline));
        // Exactly one line is expected: for these outcomes the model adds no advice of its own to
        // the job's detail.
        EXPECT_EQ(card.lines, strings({c.line}));
        EXPECT_TRUE(card.checklist.isEmpty());
        EXPECT_EQ(s.model->primaryTitle(), QStringLiteral("Try again"));
    }
}

// The starts list keeps the retry flag of each accepted start. The fake ignores a start while it
// runs, so each run has to be ended before the next button is tried.
TEST(AddSubtitles, OnlyTryAgainAndRedoJudgeAgain) {
    Sheet s;
    s.model->primary(); // "Add subtitles"
    EXPECT_EQ(s.job.starts, QList<bool>({false}));
    EXPECT_FALSE(s.model->primaryEnabled());
    // A stop is only a request. The job stays running until end is called, and meanwhile the
    // button says so and takes no second click.
    s.model->stopRun();
    EXPECT_EQ(s.model->stopTitle(), QStringLiteral("Stopping…"));
    EXPECT_FALSE(s.model->stopEnabled());
    s.model->close(); // closing never stops a job
    EXPECT_EQ(s.closed, 1);
    EXPECT_EQ(s.job.stops, 1);
    s.job.end(QStringLiteral("translation-failed"), s.clock.now());
    ASSERT_EQ(s.model->state(), State::failedHere);
    s.model->primary(); // "Try again"
    EXPECT_EQ(s.job.starts, QList<bool>({false, true}));
    s.job.end(QStringLiteral("ok"), s.clock.now());
    // Redo starts again from a success with the same flag as "Try again", so the first run is the
    // only one with false.
    s.model->redoRun();
    EXPECT_EQ(s.job.starts, QList<bool>({false, true, true}));
    s.job.end(QStringLiteral("ok"), s.clock.now());
    // The same button has a third meaning after a success: it closes the sheet and adds no start,
    // so closed goes from 1 to 2.
    s.model->primary(); // "Done"
    EXPECT_EQ(s.closed, 2);
}

TEST(AddSubtitlesSheet, FollowsTheJobAndItsLanguageControlsWriteIntoIt) {
    Sheet s;
    // The sheet gets a model of its own over the same job, with a close callback that does
    // nothing; s.model goes on listening beside it.
    auto* model = new AddSubtitlesModel(film(), s.job, [] {}, &s.clock);
    settings::AddSubtitlesSheet sheet(model);
    sheet.show();
    EXPECT_EQ(sheet.width(), 480);
    // The middle is a stack of pages that follows the state: 0 holds the language choices, 1 the
    // running job and 3 the outcome of a finished one.
    EXPECT_EQ(sheet.middleIndex(), 0);
    ASSERT_EQ(sheet.linePickers().size(), 2);
    ASSERT_NE(sheet.swapButton(), nullptr);
    sheet.removeButton()->click();
    // Lets queued events run before the controls are looked up, because the click turns two line
    // pickers into one language and a picker for a second.
    QCoreApplication::processEvents();
    EXPECT_EQ(s.job.merged_, false);
    ASSERT_NE(sheet.secondPicker(), nullptr);
    EXPECT_EQ(sheet.secondPicker()->currentText(), QStringLiteral("Second language"));
    sheet.primaryButton()->click();
    EXPECT_EQ(sheet.middleIndex(), 1);
    EXPECT_FALSE(sheet.stopButton()->isHidden());
    EXPECT_EQ(sheet.closeButton()->text(), QStringLiteral("Close"));
    // The status line ticks once a second on the sheet's clock.
    s.job.edit([&](FakeSubtitleJob& j) { j.startedAt_ = s.clock.now(); });
    // The clock moves one second at a time and the label is checked after each step, so a tick
    // that was skipped would be noticed. spinUntil runs the event loop while the label catches up.
    for (int second = 1; second <= 3; ++second) {
        s.clock.advance(Millis(1000));
        EXPECT_TRUE(spinUntil([&] {
            return sheet.statusLine()->text().endsWith(QStringLiteral("· ") + QString::number(second) + u's');
        }));
    }
    // It ends while the sheet shows: the outcome card's lines, made now, get the height they need.
    s.job.edit([&](FakeSubtitleJob& j) {
        j.detail_ = QStringLiteral("Timing verified within 0.3 s across the whole film.\n"
                                   "Play it and the track is already selected.");
    });
    s.job.end(QStringLiteral("ok"), s.clock.now());
    QCoreApplication::processEvents();
    ASSERT_EQ(sheet.middleIndex(), 3);
    int lines = 0;
    for (QLabel* label : sheet.findChildren<QLabel*>())
        if (label->isVisible() && label->wordWrap()) {
            // Counted so that the height check cannot pass by finding no wrapped label; at least
            // three have to be visible.
            ++lines;
            // heightForWidth is the height the wrapped text needs at the label's present width. A
            // label that kept an older, smaller height would cut off its last line.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    EXPECT_GE(lines, 3);
}

// The title, the release matched and the job's own words are shown as they are, never read as markup.
TEST(AddSubtitlesSheet, OutsideWordsAreShownAsTheyAre) {
    Sheet s;
    LibraryTitle title;
    // Read as rich text, the tag would turn into a line break and vanish from the title.
    title.name = QStringLiteral("Loud <br> Film (1995) {imdb-tt0112345}.mkv");
    auto* model = new AddSubtitlesModel(title, s.job, [] {}, &s.clock);
    settings::AddSubtitlesSheet sheet(model);
    sheet.show();
    expectShownAsItIs(sheet, QStringLiteral("Loud <br> Film"));
    // The click starts a run with this title's id, so the end below counts as this sheet's own
    // outcome and brings up its card.
    sheet.primaryButton()->click();
    s.job.edit([](FakeSubtitleJob& j) { j.winnerRelease_ = QStringLiteral("<u>Loud.Film</u>.1995"); });
    s.job.end(QStringLiteral("ok"), s.clock.now());
    QCoreApplication::processEvents();
    expectShownAsItIs(sheet, QStringLiteral("<u>Loud.Film</u>.1995"));
    // Changes the ended job from a success to a failure without a new run, which brings the job's
    // detail onto the card in place of the matched release.
    s.job.edit([](FakeSubtitleJob& j) {
        j.outcome_ = QStringLiteral("translation-failed");
        j.detail_ = QStringLiteral("The <i>relay</i> said no.");
    });
    QCoreApplication::processEvents();
    expectShownAsItIs(sheet, QStringLiteral("The <i>relay</i> said no."));
}

// A new page fades in ease-in-out over 0.22 s and a language change over 0.15 s, on the frames of the
// test's own clock; at the end each is at rest with no effect left on the page.
TEST(AddSubtitlesSheet, PageAndLanguageChangesEaseIn) {
    using namespace std::chrono_literals;
    // Declared before the sheet, so it is in place before a fade can start and is destroyed after
    // the sheet.
    ManualFrames frames;
    Sheet s;
    settings::AddSubtitlesSheet sheet(new AddSubtitlesModel(film(), s.job, [] {}, &s.clock));
    sheet.show();
    EXPECT_EQ(sheet.pageOpacity(), 1.0); // opens at rest

    sheet.removeButton()->click();
    // No frame has run since the click, so the fade still stands at its start, fully transparent.
    EXPECT_EQ(sheet.languageOpacity(), 0.0);
    frames.run(75ms);
    // 75 ms is half of 150 ms, where an ease-in-out curve passes through the middle.
    EXPECT_NEAR(sheet.languageOpacity(), 0.5, 0.1);
    frames.run(75ms);
    EXPECT_EQ(sheet.languageOpacity(), 1.0);

    sheet.primaryButton()->click();
    ASSERT_EQ(sheet.middleIndex(), 1);
    EXPECT_EQ(sheet.pageOpacity(), 0.0);
    // 55 ms is a quarter of the 220 ms page fade. The steps add up to 55, 110, 210 and then 220
    // ms, so the last two checks sit just before and exactly at the end.
    frames.run(55ms);
    const double early = sheet.pageOpacity();
    frames.run(55ms);
    const double half = sheet.pageOpacity();
    // Ease-in: the first quarter covers less than a quarter of the way; half-way in time is half-way.
    EXPECT_GT(early, 0.0);
    EXPECT_LT(early, 0.25);
    EXPECT_NEAR(half, 0.5, 0.1);
    frames.run(100ms);
    EXPECT_LT(sheet.pageOpacity(), 1.0); // still under way before 0.22 s
    frames.run(10ms);
    EXPECT_EQ(sheet.pageOpacity(), 1.0);
    // An opacity effect left on a page would go on drawing it through an off-screen image even at
    // full opacity, so it has to be removed and not just set to 1.
    for (QWidget* page : sheet.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_EQ(qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect()), nullptr);
}

// The program's sheet over the shared job model itself: what the controls choose lands in the model and
// its settings, and the sheet follows the model's own change signals.
TEST(AddSubtitlesSheet, OverTheSharedJobModel) {
    // The order of these locals matters: the run gets pointers to the clock and the log file, so
    // both come before it and outlive it, and the temporary folder goes last of all.
    QTemporaryDir dir;
    VirtualClock clock;
    LogFile logFile(dir.filePath(QStringLiteral("logs")));
    SubtitleRun::Setup setup;
    // The test keeps this pointer through setup and can read the stored values directly, apart
    // from what the run reports.
    setup.settings = std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    setup.dataFolder = dir.path();
    setup.clock = &clock;
    setup.logFile = &logFile;
    SubtitleRun run(setup);
    int closed = 0;
    std::unique_ptr<settings::AddSubtitlesSheet> sheet(settings::makeAddSubtitlesSheet(
        film(), [&] { ++closed; }, new settings::SharedSubtitleJob(run, nullptr, nullptr)));
    sheet->show();
    ASSERT_EQ(sheet->linePickers().size(), 2);
    sheet->removeButton()->click();
    EXPECT_FALSE(run.merged());
    EXPECT_EQ(run.lang2(), QStringLiteral("en")); // the top line stays as the one language
    EXPECT_EQ(setup.settings->boolValue(QStringLiteral("subs.merged")), false);
    ASSERT_NE(sheet->secondPicker(), nullptr);
    sheet->secondPicker()->setCurrentIndex(sheet->secondPicker()->findData(QStringLiteral("fr")));
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the test
    // emits it by hand.
    Q_EMIT sheet->secondPicker()->activated(sheet->secondPicker()->currentIndex());
    EXPECT_TRUE(run.merged());
    EXPECT_EQ(run.lang1(), QStringLiteral("en"));
    EXPECT_EQ(run.lang2(), QStringLiteral("fr"));
    EXPECT_EQ(setup.settings->stringValue(QStringLiteral("subs.lang2")), QStringLiteral("fr"));
    ASSERT_EQ(sheet->linePickers().size(), 2);
    EXPECT_EQ(sheet->linePickers()[1]->currentData().toString(), QStringLiteral("fr"));
    // A change made elsewhere (another sheet, a resumed job) shows too.
    run.setMerged(false);
    // Read with no event processing in between: the sheet has to rebuild its pickers directly on
    // the run's signal.
    EXPECT_EQ(sheet->linePickers().size(), 1);
    sheet->closeButton()->click();
    EXPECT_EQ(closed, 1);
}

} // namespace
} // namespace qm::test
