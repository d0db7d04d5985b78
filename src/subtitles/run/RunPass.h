#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/judge/EngineWindow.h"
#include "subtitles/judge/Judge.h"
#include "subtitles/judge/LLM.h"
#include "subtitles/judge/Translation.h"
#include "subtitles/judge/Windows.h"
#include "subtitles/run/Run.h"
#include "subtitles/sources/Funnel.h"

namespace qm {

// The state of one subtitle job's single pass over one film file, and its steps. The job calls the steps
// in a fixed order (probe, shared lookup, local lookup, gathering, download, first spots, listening
// rounds, finish); a step that returns an Outcome ends the pass. Failures of outside services become
// progress lines or an outcome, never an exception, except Cancelled.
//
// One coroutine (the job's) owns the pass and alone changes its fields; the concurrent parts of a step
// (downloads, the spots of a round, the windows of a candidate) get copies of what they need.
class RunPass {
  public:
    using StepSink = std::function<void(const QString&)>;
    using VerdictFit = std::pair<Judge::Verdict, std::optional<LagFit>>;

    // Limits of the listening.
    static constexpr int kWindowBudget = 10;
    static constexpr double kJobDeadlineS = 1200;
    static constexpr qint64 kTightMs = 2000; // a physics fit this close settles a round
    // A timing is settled only when its line may be no further than this from the truth anywhere over the
    // file's spoken lines.
    static constexpr qint64 kBoundMs = 400;
    // Windows whose starts lie further apart than this each hear 30 s of film the other does not: the
    // least spacing once the usual one leaves no start free, and at the film's ends.
    static constexpr int kNearGapS = 30;
    // The most windows the ends may spend hearing the film from its own start (or end) to the line an end
    // of the file is heard by, past lines nobody was heard saying: six minutes of film, both ends together.
    static constexpr int kStretchWindows = 3;

    // A physics line that proves the timing: through three windows or more, none further than kTightMs
    // from it. A line through two windows (provisional) proves nothing: any two lags make one.
    static bool proven(const std::optional<LagFit>& fit);
    // A window with enough speech to judge a file by.
    static bool worthJudging(const EngineWindow& window);
    // Film time minus subtitle time, in seconds, at the middle of a window of windowS seconds starting at
    // startS, as the fit has it.
    static double expectedLagS(qint64 startS, int windowS, const LagFit& fit);
    // How this film is listened to (its windows' length, the gaps between them), from its length.
    Windows::Geometry geometry() const;

    RunPass(Run::Request request, QString cacheFolder, std::shared_ptr<Ledger> ledger, StepSink onStep = {},
            CancelToken token = CancelToken(), Clock* clock = nullptr);

    // One progress line: the seconds since the pass began ("%6.1fs  "), then the text; kept in `log` and
    // handed to onStep before returning.
    void step(const QString& text);
    double elapsedSeconds() const;

    // ---- probe and cache lookups
    QCoro::Task<std::optional<Run::Outcome>> probe();
    void pinAudioLanguage(const QString& probed);
    QCoro::Task<void> sharedLookup();
    QCoro::Task<void> applySharedAsset(std::optional<AssetEntry> entry);
    QCoro::Task<std::optional<Run::Outcome>> localLookup();

    // ---- emitting and translating
    struct Emitted {
        QString srt;
        double coverage = 1.0;
    };
    QCoro::Task<Emitted> emit(QList<EngineCue> cues, LagFit fit, QString sourceLang, QString bible,
                              QString fileId);
    struct CueTexts {
        QHash<qint64, QString> texts; // by cue number
        double coverage = 1.0;
    };
    QCoro::Task<CueTexts> translateAll(QString target, QList<EngineCue> cues, QList<LLM::Unit> units,
                                       QString sourceCode, QString bible, QString fileId);

    // ---- gathering
    QCoro::Task<std::optional<Run::Outcome>> gather();
    QCoro::Task<void> reresolve(QString title);
    QCoro::Task<std::optional<Run::Outcome>> fetchCandidates();
    static QCoro::Task<Run::Fetched> fetchOne(Providers::Candidate candidate, QString cacheFolder,
                                              double durationS, CancelToken token);
    // The candidate a download brought, for judging: a file that passed the gate, or that ends early.
    static Run::WorkRef judging(const Run::Fetched& fetched);
    void sayEndsEarly(const Run::Work& work);
    void rerankCandidates();
    void planInitialSpots();
    void takeBatch();

    // ---- listening
    QCoro::Task<bool> asrRound();
    struct BatchHeard {
        QList<EngineWindow> windows; // in the order of their starts
        qsizetype reused = 0;        // of them taken from the window cache, not sent to the service
    };
    QCoro::Task<BatchHeard> listenBatch();
    struct SpotResult {
        Windows::Spot spot;
        std::optional<ASR::Window> window;
        QString error; // when there is no window
        // No window for want of a key that works: none (no relay either), or one the service refused or
        // found without credit; the error says which.
        std::optional<ASR::Err> keyFault;
        bool fromCache = false;
    };
    struct Hearing { // what one spot's listening is handed
        QString url;
        std::optional<QString> lang;
        std::optional<int> audioIndex;
        QString asset;
        QString cacheFolder;
        int windowS = 120;
    };
    static QCoro::Task<SpotResult> listenSpot(Windows::Spot spot, Hearing hearing, CancelToken token,
                                              Clock* clock);
    // "the speech-to-text service refused OPENROUTER_KEY", and " for want of credit" for an account
    // without credit.
    static QString refusalOf(const ASR::Err& refused);
    // No key, a key refused, or an account without credit: every later upload meets the same answer until
    // the user acts.
    static bool isKeyFault(const ASR::Err& error);
    // "nothing to listen with — no OPENROUTER_KEY set and no relay in use", or the refusal and the status
    // the service answered.
    static QString faultText(const ASR::Err& fault);
    QCoro::Task<void> autoDetectAudio(QList<EngineWindow> windows);
    QCoro::Task<void> lateGather(QString language);

    // ---- judging
    // Every file measured against every window it has not met yet (on the thread pool), then each file's
    // line fitted; true when a file now holds a proven line.
    QCoro::Task<bool> physicsStep();
    QCoro::Task<void> measureWindows();
    // One window measured against one file, with its lines found among the file's cues by their words.
    // The search is aimed at the prior lag when there is one, reaching as far as it lies; without one,
    // where the usual search cannot reach the lag the window's own lines give and found another, the
    // window is measured again aimed at theirs.
    struct Measured {
        PhysicsMeasurement measured;
        std::vector<Judge::Anchor> anchors;
        // The lag (film ms minus cue ms) the window's own lines give by their words: as far as the judge
        // searches without a line to go by, or where those find none, as far as the words ever look.
        std::optional<double> saidMs;
        std::optional<PhysicsMeasurement> aimed; // measured again at the lines' lag
    };
    static Measured measureWindow(const QList<EngineCue>& cues, const EngineWindow& window,
                                  std::optional<double> priorLagS, std::optional<double> priorScale);
    // A window's measurement and its lines found by their words, kept on the file; a measurement the
    // window's own words contradict is set aside (kept, not usable): false then. A measurement aimed at
    // their lag that they do not contradict takes its place.
    bool keepMeasurement(Run::Work& work, qint64 start, Measured measured);
    // The windows' transcripts are taken out of the window cache: a later run, "Try again" among them,
    // hears those spots afresh instead of reusing what misled this one.
    QCoro::Task<void> forgetWindows(QList<EngineWindow> windows);
    // The file's line through its windows, after setting aside the measurements their own speech refutes.
    bool fitCandidate(Run::Work& work);
    // A measurement that alone keeps the file's windows off one line is set aside (kept, not usable) when
    // the window's own heard lines refute it, whatever the file's language: where the line through the
    // other windows puts the file's lines, the window's heard lines begin them (three or more, two-thirds of
    // those heard), and where the measurement's own lag puts them, two fewer at least. Such a lag was found
    // on something other than the speech, as on the music before a window's few lines; a window of another
    // cut, measured where its lines are, begins as many of them at its own lag as anywhere.
    void setAsideWhatTheSpeechRefutes(Run::Work& work);
    void physicsVerdicts();
    // The timing a physics line gives the file: its bound over the file's spoken lines (Phys::lineBound)
    // stated in the reason, and settled when the line is proven and that bound is within kBoundMs.
    static void timeByLine(Judge::Verdict& verdict, const Run::Work& work, const LagFit& fit, const QString& why);
    // Every live file judged on the windows it has not met yet, its verdict merged. Once the physics
    // proves a file's line (proven), only those files are judged, and only on the windows their physics
    // could not measure: their words are all that can tell whether the line holds there.
    QCoro::Task<void> judgeRound(bool proven = false);
    // The number of windows sent to the judge.
    QCoro::Task<qsizetype> judgeCandidate(Run::WorkRef work, bool unmeasuredOnly = false);
    static QCoro::Task<std::pair<qint64, Judge::Row>> judgeWindow(EngineWindow window, bool sameLanguage,
                                                                  QList<EngineCue> cues, Ledger* ledger,
                                                                  CancelToken token, Clock* clock);
    // A match held against everything heard of the file since: another cut ("different-cut") when the
    // file's timing physics puts windows seconds apart with no line through them, when two lines or more
    // of a window lie seconds off the physics line at one offset, when the file's first or last line is
    // heard only off it where a window heard its place without it, or when a window the physics could not
    // measure anchors its words seconds off the line; no match when the windows anchored where it says
    // are no clear majority of the windows judged. Only a proven line is spared the words' majority. None
    // while it stands.
    std::optional<Judge::Verdict> refuted(const Run::Work& work, const VerdictFit& held) const;
    // Which of the file's ends no window heard where the timing puts it; none when both were heard there.
    // An end is heard by its outermost line the words can find (two words or more), heard by its words
    // where the line puts it. A line nobody was heard saying, where its place was heard, neither proves
    // nor refutes (a caption, a credit): the next line in is heard instead, once all of the film from its
    // own start (or end) to that line was heard too, where another cut would have the lines passed over,
    // and all that was heard there is the file's. A file in another language than the film's is heard by
    // the timing of the speech alone (EndProof): its lines laid against the speech heard about that end
    // (its captions and credits, known by their words, left out) meet it clearly better where the timing
    // puts them than moved by a few seconds or line-intervals, alone or with the lines before them; and no
    // window heard there measured its own lag seconds from the timing.
    std::optional<QString> endNotHeard(const Run::Work& work, const LagFit& fit) const;
    // The windows (their starts) that would hear the film from its own start (or end) to the line an end
    // of the file is heard by, where lines passed over at that end still need that stretch heard, and
    // hearing it with nothing against the end there would have the end heard; and, for a file in another
    // language whose end the speech heard about it could not prove, those that hear more of its lines
    // further in (in `further`).
    QList<qint64> stretchesWanted(const Run::Work& work, const LagFit& fit,
                                  QList<qint64>* further = nullptr) const;
    void holdVerdictsToWhatWasHeard();
    // The file was called another cut on the lags of two windows alone, no plausible line through them.
    static bool cutOnTwoWindows(const Run::Work& work, const Judge::Verdict& verdict);
    void decideNext(const VerdictFit& best);
    // The next batch: spots the geometry's gap apart from every window heard, or gapS apart when given.
    void nextSpots(std::optional<int> gapS = std::nullopt);
    std::optional<Windows::Focus> focus() const;

    // ---- the verdict
    QCoro::Task<Run::Outcome> finish();
    struct Winner {
        Judge::Verdict verdict;
        Run::WorkRef work;
        LagFit fit;
    };
    std::optional<Winner> pickWinner() const;
    // A file that ends early against the film's length is partial only against the film's speech as far as
    // the run heard it: when its last line comes before the gate's share of the latest speech heard. Why it
    // is partial, or none.
    std::optional<QString> shortOfTheSpeech(const Run::Work& work, const LagFit& fit) const;
    // The winner that ends early held to the film's speech, one window heard past its last line when none
    // was: why it is refused, or none when it is whole as far as heard.
    QCoro::Task<std::optional<QString>> holdToTheSpeech(Run::WorkRef work, LagFit fit);
    // The end of a pass whose listening stopped, or heard nothing, before a winner could be named: the
    // outcome of what stopped it, with nothing remembered.
    Run::Outcome endOnTheStop();
    // Held as another cut, or as no match, by the windows heard.
    bool refutedByWhatWasHeard(const Run::Work& work) const;
    QString heldVerdict(const Run::Work& work) const;
    // Whether what was heard, on a listening cut short, refuted every file: its lines heard where the
    // film's are not (another cut), or speech heard past its last line (the files in `speechPastTheEnd`).
    // A "no-match" of windows that could not tie the file's lines to the speech (fewer than two anchored,
    // too few of those judged) is no refutation: the windows could not judge the file, and more of them
    // might have. Nor is a file refused for want of hearing past its last line.
    bool everyFileRefuted(const QSet<QString>& speechPastTheEnd) const;
    // replacing: a winner was remembered for the file, which the no-match replaces however little was heard;
    // never while a candidate never arrived or was refused on its coverage alone.
    QCoro::Task<Run::Outcome> cacheNoMatch(bool replacing = false);
    QCoro::Task<void> storeWinner(AssetEntry entry, bool share);
    struct Refined {
        Judge::Verdict verdict;
        LagFit fit;
    };
    QCoro::Task<Refined> refineEnds(Run::WorkRef work, Judge::Verdict verdict, LagFit fit);
    // One window heard at the ends and measured and judged against the file; nothing once the listening
    // was stopped for the rest of the job. A key fault met there stops it.
    QCoro::Task<void> edgeWindow(qint64 startS, Run::WorkRef work, LagFit fit);
    // Whether the listening was stopped for the rest of the job; the first time it is asked once it was,
    // a progress line says so.
    bool listeningEnded();
    // What stopped the listening, in a few words ("the speech-to-text service wants credit"); empty while
    // nothing did.
    QString stopCause() const;
    // The windows still to hear before the timing is proven at the ends, by their starts: over the file's
    // own first and last spoken lines where the fit puts them, each with the stretch beyond it (where
    // another cut has them), and over the film's ends where no such window reaches as far.
    QList<qint64> unheardEnds(const Run::Work& work, const LagFit& fit) const;
    // The timing after the ends' windows, held to all that was heard of the file.
    Refined refit(const Run::Work& work, const Judge::Verdict& verdict, const LagFit& fit);
    // How many of the heard lines (segments) begin one of the file's spoken lines, each line once, where this
    // timing puts them: how well a timing fits what was heard, whatever the file's language.
    qsizetype linesBegunBy(const Run::Work& work, const LagFit& fit) const;
    // The timing after the ends' windows: a proven physics line, else the words' anchors where they do
    // better; either only where it fits what was heard at least as well as the timing it would replace.
    Refined refitTiming(const Run::Work& work, const Judge::Verdict& verdict, const LagFit& fit);
    AssetEntry winnerEntry(const Run::Work& work, const Judge::Verdict& verdict, const LagFit& fit,
                           const QString& bible, const QString& bibleTarget) const;

    // ---- state
    const Run::Request req;
    const QString cache;
    const std::shared_ptr<Ledger> ledger; // shared with the concurrent parts of a step, which may outlive it
    const StepSink onStep;
    const CancelToken token;
    Clock& clock;
    const Millis t0;
    QStringList log;
    const Funnel::Store<AssetEntry> assets;
    const Funnel::Store<TranslationEntry> translations;

    qint64 size = 0;
    double dur = 0;
    std::optional<QString> movieHash;
    QString fileName;
    QString imdb;
    QString asset;
    std::optional<QString> guess;
    std::optional<QString> srcLang;
    QStringList wantLangs;
    QString videoName;
    QList<Providers::Candidate> rows;
    // The notes of the providers that did not answer a search: with them, nothing found is no finding.
    QStringList unanswered;
    QList<Run::WorkRef> cands;
    QList<Windows::Spot> spots;
    QList<Windows::Spot> batch;
    QList<EngineWindow> transcripts;
    // Starts heard with nothing spoken in them (music, silence): no window came of them, yet they were
    // heard and paid for, so no round asks for them again.
    QSet<qint64> unspoken;
    QMap<QString, VerdictFit> verdicts; // by file id
    std::optional<Judge::Verdict> best;
    std::optional<LagFit> bestFit;
    int emptyRounds = 0;
    // The first failure of the rounds in a row that heard nothing.
    std::optional<QString> firstAudioError;
    // This round's: a window's audio came but could not be transcribed for want of a key that works: no
    // speech-to-text key and no relay (which the pass tells before a refusal), or a key the service refused
    // (401, 403) or found without credit (402). Cleared as each round begins.
    std::optional<ASR::Err> keyFault;
    // What stopped the listening for the rest of the job, once something did: a missing key, a refused key
    // or want of credit (the error), or the service or the stream not answering two rounds in a row (no
    // error). Set by the round that stops and by a window at the ends that meets a key fault; once set,
    // nothing more is uploaded.
    struct ListeningStop {
        std::optional<ASR::Err> fault;
    };
    std::optional<ListeningStop> stopped;
    bool stopTold = false; // the line that nothing more is heard was written
    // The candidates whose download failed, and those whose coverage alone refused them: until a run
    // judges them whole, a no-match is no verdict on the film.
    QStringList neverArrived;
    QStringList refusedOnCoverage;
    // The refutations that rest on one of the file's own end lines heard off the line, by file id: a
    // no-match that rests on them is no verdict on the film either.
    QMap<QString, Judge::Verdict> refutedAtTheEnds;
    // The refutations that rest on lines of a window found by their words seconds off the line, together,
    // by file id: whatever the physics measured of the file, these are another layout of its lines.
    QMap<QString, Judge::Verdict> refutedByLinesOff;

  private:
    struct Refutation {
        Judge::Verdict verdict;
        enum class RestsOn { Other, OneEndLine, LinesOff } restsOn = RestsOn::Other;
    };
    std::optional<Refutation> refutation(const Run::Work& work, const VerdictFit& held) const;
    // A refutation taken for the file's verdict.
    void refute(const Run::Work& work, const Refutation& refuted);
    // The first window whose measurement of the file its own words, looked for at the lag measured, do not
    // confirm (three lines or more there, most of them together); none when every one is confirmed or the
    // file's words cannot meet what was heard. A lag the words do not confirm may be a false one, found
    // where the file's lines lie beyond the words' reach: no refusal of the file rests on it.
    std::optional<qint64> unconfirmedWindow(const Run::Work& work) const;
    // Whether a window heard, or heard nothing spoken, holds this film time well inside it.
    bool heardAround(double filmMs) const;
    // The stretch of film time (ms) a window of windowS seconds at this start hears whole: all but its
    // edges, except at the film's own start and end.
    std::pair<double, double> heardBy(qint64 start, int windowS) const;
    // What the windows heard, or heard nothing spoken in, hear whole, in order of their beginnings; with
    // windows at `alsoAt` as if they were heard too.
    std::vector<std::pair<double, double>> heardStretches(const QList<qint64>& alsoAt = {}) const;
    // Whether windows heard, or heard nothing spoken in, cover this stretch of film time (within the film),
    // each but at the film's own start and end well inside it; with windows at `alsoAt` as if they were
    // heard too.
    bool heardThrough(double fromMs, double toMs, const QList<qint64>& alsoAt = {}) const;
    // The starts of the fewest windows that, heard beside those heard, cover this stretch of film time:
    // each one's whole part beginning where what was heard ends.
    QList<qint64> windowsOver(double fromMs, double toMs) const;
    // The start of the file's first (or last) line its words can find that was heard, anywhere: lines
    // nobody was heard saying, where a window heard the place the timing puts them, are passed over.
    std::optional<qint64> endLine(const Run::Work& work, const LagFit& fit, bool atStart) const;
    // Whether an end of the file was heard (see endNotHeard), with windows at `alsoAt` as if they were
    // heard too and heard nothing; when it was not for want of a stretch of the film heard, that stretch
    // (film ms).
    struct EndHearing {
        bool heard = false;
        std::optional<std::pair<double, double>> unheard;
        // The stretch lies further in: what is heard there may prove the end, or not.
        bool further = false;
    };
    EndHearing endHearing(const Run::Work& work, const LagFit& fit, bool atStart,
                          const QList<qint64>& alsoAt = {}) const;
    // The same for a file in another language than the film's, by the timing of the speech alone.
    EndHearing endHearingAcross(const Run::Work& work, const LagFit& fit, bool atStart,
                                const QList<qint64>& alsoAt) const;
    // The stretch of film heard without a break around this film time, with windows at `alsoAt` as if they
    // were heard too.
    std::pair<double, double> heardRun(double aroundMs, const QList<qint64>& alsoAt) const;
    bool endHeard(const Run::Work& work, const LagFit& fit, bool atStart) const;
    // Candidates from both sources for these languages; the notes of the sources that failed.
    struct Search {
        QList<Providers::Candidate> candidates;
        QStringList notes;
    };
    QCoro::Task<Search> searchSources(QStringList languages);
    // The candidate's judge rows of the windows heard, in the order heard.
    QList<Judge::Row> judgedRows(const Run::Work& work) const;
};

// The whole seconds of a window's start, as every map of the pass keys windows.
qint64 windowStart(const EngineWindow& window);
// "HH:MM:SS" of a time in seconds.
QString clockTime(qint64 seconds);

} // namespace qm
