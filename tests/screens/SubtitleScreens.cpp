// The add-subtitles sheet in its states: the set-up, a job under way, another film's job, and the two
// outcome cards.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "screens/ScreenShot.h"
#include "settings/AddSubtitlesSheet.h"
#include "settings/FakeSubtitleJob.h"

namespace qm::test {
namespace {

using settings::AddSubtitlesModel;
using settings::AddSubtitlesSheet;

// Serves both as the name of the title the sheet is opened for and as the job's title id. A job
// with this id belongs to the sheet's own film; one with another id belongs to a different film.
const QString kName = QStringLiteral("The Quiet Harbour (1995) {imdb-tt0112345}.mkv");

// Opens the sheet over a job that is already in its final state, so a test must fill in the job
// before calling this. The sheet's model is given the caller's clock, the one the tests take their
// start and end times from, so the durations come out the same on every run. The job and clock
// belong to the caller and outlive the sheet, which goes when this returns.
void shoot(FakeSubtitleJob& job, VirtualClock& clock, const QString& name) {
    LibraryTitle title;
    title.name = kName;
    AddSubtitlesSheet sheet(new AddSubtitlesModel(title, job, [] {}, &clock));
    screens::capture(sheet, name);
}

TEST(SubtitleScreens, SetUp) {
    VirtualClock clock;
    FakeSubtitleJob job;
    // No title id, run or outcome is set, which leaves the sheet at its set-up; only the recent
    // languages are filled in.
    job.recents_ = {QStringLiteral("vi"), QStringLiteral("fr")};
    shoot(job, clock, QStringLiteral("add-subtitles-setup"));
}

TEST(SubtitleScreens, Running) {
    VirtualClock clock;
    FakeSubtitleJob job;
    job.running_ = true;
    job.titleId_ = kName;
    // 95 seconds before the clock's time, so the job has been running for 1 min 35 s.
    job.startedAt_ = clock.now().addSecs(-95);
    job.stageIndex_ = 2;
    // The facts carry the numbers 0 and 1, both below the stage index of 2 set above.
    job.facts_ = {{0, QStringLiteral("1h 52m")}, {1, QStringLiteral("14 files")}};
    job.phase_ = QStringLiteral("Listening to 6 windows of the film (3 of 6)…");
    shoot(job, clock, QStringLiteral("add-subtitles-running"));
}

TEST(SubtitleScreens, BusyElsewhere) {
    VirtualClock clock;
    FakeSubtitleJob job;
    job.running_ = true;
    // Differs from kName, which is what makes this running job another film's. Its display name is
    // set as well, because the sheet's own title cannot supply it.
    job.titleId_ = QStringLiteral("Other (2001) {imdb-tt0200000}.mkv");
    job.titleName_ = QStringLiteral("Other");
    job.stageIndex_ = 4;
    shoot(job, clock, QStringLiteral("add-subtitles-busy"));
}

TEST(SubtitleScreens, Done) {
    VirtualClock clock;
    FakeSubtitleJob job;
    job.titleId_ = kName;
    job.outcome_ = QStringLiteral("ok");
    // 3,725 seconds is 1 h 2 min 5 s. Start and end are both taken from a clock that nobody
    // advances, so the difference is exact.
    job.startedAt_ = clock.now().addSecs(-3725);
    job.endedAt_ = clock.now();
    job.timingSettled_ = true;
    job.timingWhy_ = QStringLiteral("worst residual ±180 ms");
    job.coverage_ = 0.97;
    job.winnerRelease_ = QStringLiteral("The.Quiet.Harbour.1995.1080p.BluRay.x264-GROUP");
    shoot(job, clock, QStringLiteral("add-subtitles-done"));
}

TEST(SubtitleScreens, TranslationFailed) {
    VirtualClock clock;
    FakeSubtitleJob job;
    job.titleId_ = kName;
    job.outcome_ = QStringLiteral("translation-failed");
    // A run of 5 min 12 s.
    job.startedAt_ = clock.now().addSecs(-312);
    job.endedAt_ = clock.now();
    job.detail_ = QStringLiteral("The translation service was rate-limited for the whole run. Nothing was added to Plex.");
    // The first two steps passed and the last did not, in line with the outcome set above. The
    // detail text is written out here, whereas the last test gets its texts from SubtitleRun.
    job.checklist_ = {{QStringLiteral("Match found"), true}, {QStringLiteral("Timing within 0.2 s"), true},
                      {QStringLiteral("Translation"), false}};
    shoot(job, clock, QStringLiteral("add-subtitles-failed"));
}

// Jobs that could not look: the card says what failed and why, with the job model's own texts.
TEST(SubtitleScreens, CouldNotLook) {
    // Each row is one picture: its file name, the outcome code, the job's result text and, where
    // needed, its log lines. Rows with three strings keep the empty default for the last. Some
    // outcomes appear twice with a different result or different lines, to show that the
    // explanation depends on more than the code. The file names must differ, since capture() would
    // write a repeated one over the earlier picture.
    const struct {
        const char* name;
        const char* outcome;
        const char* result;
        const char* lines = ""; // the job's lines the explanation is read from, where it reads them
    } cards[] = {
        {"add-subtitles-expired-link", "unreadable",
         "ffprobe could not read the stream \u2014 ffprobe failed: its link answered HTTP 404"},
        {"add-subtitles-providers-down", "providers-down",
         "not every provider answered: opensubtitles: no OPENSUBTITLES_KEY set; stremio: Could not reach "
         "opensubtitles-v3.strem.io: Host not found"},
        {"add-subtitles-providers-down-files", "providers-down",
         "not every provider answered: opensubtitles: no OPENSUBTITLES_KEY set \u2014 and no file found could be "
         "used: eng/The.Quiet.Harbour.1995.FORCED.srt: only 1 cues (forced track?); "
         "eng/The.Quiet.Harbour.1995.SIGNS.srt: only 4 cues (forced track?)"},
        {"add-subtitles-no-asr-key", "no-asr-key",
         "no OPENROUTER_KEY set and no relay in use \u2014 nothing to transcribe the film's audio with"},
        {"add-subtitles-asr-key-refused", "asr-key-refused",
         "the speech-to-text service refused OPENROUTER_KEY: openrouter asr 401: "
         "{\"error\":{\"code\":401,\"message\":\"No auth credentials found\"}}"},
        {"add-subtitles-asr-no-credit", "asr-no-credit",
         "the speech-to-text service refused OPENROUTER_KEY for want of credit: openrouter asr 402: "
         "{\"error\":{\"code\":402,\"message\":\"Insufficient credits\"}}"},
        {"add-subtitles-asr-no-credit-partway", "asr-no-credit",
         "the speech-to-text service refused OPENROUTER_KEY for want of credit: openrouter asr 402: "
         "{\"error\":{\"code\":402,\"message\":\"Insufficient credits\"}}",
         "listening stopped after 4 window(s) \u2014 the speech-to-text service wants credit \u2014 stopping "
         "(nothing cached)"},
        {"add-subtitles-download-failed-files", "download-failed",
         "no subtitle could be downloaded: eng/The.Quiet.Harbour.1995.1080p.BluRay.x264: http 404: Not "
         "found \u2014 and no file found could be used: eng/The.Quiet.Harbour.1995.FORCED.srt: only 1 cues (forced "
         "track?); eng/The.Quiet.Harbour.1995.EXTENDED.srt: coverage 1.1402 (partial or wrong film)"},
    };
    // The clock and job are made anew for each card, so no state carries over from the card
    // before.
    for (const auto& card : cards) {
        VirtualClock clock;
        FakeSubtitleJob job;
        job.titleId_ = kName;
        job.outcome_ = QString::fromUtf8(card.outcome);
        job.startedAt_ = clock.now().addSecs(-4);
        job.endedAt_ = clock.now();
        // The outcome must be set before this, as it is read back from the job. The lines are
        // passed ahead of the result, the reverse of their order in the struct; both are strings,
        // so a swap would still compile.
        job.detail_ =
            SubtitleRun::outcomeText(job.outcome_, QString::fromUtf8(card.lines), QString::fromUtf8(card.result));
        shoot(job, clock, QString::fromUtf8(card.name));
    }
}

} // namespace
} // namespace qm::test
