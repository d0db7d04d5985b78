#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "core/LibraryTitle.h"
#include "platform/Clock.h"
#include "platform/DefaultsStore.h"
#include "platform/Tasks.h"
#include "subtitles/run/Run.h"

namespace qm {

class AppConfig;
class EngineSupervisor;
class LibraryStore;
class LogFile;

// The one subtitle job the program runs at a time, as the add-subtitles sheet and the jobs list see it:
// a main-thread model whose every field is a getter with a change signal (signalled only on a real
// change). A job makes an SRT file for one library title from the best subtitle file timed against the
// film's own speech, writes it in the data folder's "subs", records it on the title and has the engine
// serve it and Plex re-read it. Its languages and recent languages are settings; the job under way is
// kept as "subs.pending" until it ends, so a job cut short by a quit starts again at the next launch.
//
// Outcome codes: "ok", "none", "no-match", "no-audio", "no-asr-key", "asr-key-refused", "asr-no-credit",
// "stopped", "unreadable", "providers-down", "download-failed" (from the pass), "translation-failed" (ok
// without a translated cue), "no-cues" (ok without a cue to write), "write-failed", "title-gone",
// "source-changed".
class SubtitleRun : public QObject {
    Q_OBJECT
  public:
    // The job left pending under "subs.pending".
    struct Pending {
        QString title; // the library title's name
        bool merged = false;
        QString lang1;
        QString lang2;
        bool retry = false;

        friend bool operator==(const Pending&, const Pending&) = default;
        QJsonObject toJson() const;
        // Every key required; none for anything else.
        static std::optional<Pending> fromJson(const QByteArray& bytes);
    };
    struct Language {
        QString code; // two letters
        QString name;
        friend bool operator==(const Language&, const Language&) = default;
    };
    struct ChecklistEntry {
        QString label;
        bool done = false;
        friend bool operator==(const ChecklistEntry&, const ChecklistEntry&) = default;
    };
    // Keeps the machine from idle sleep while the returned token lives (the desktop layer installs one;
    // none: the job runs without).
    using AwakeHolder = std::function<std::shared_ptr<void>(const QString& why)>;
    static void setAwakeHolder(AwakeHolder holder);

    struct Setup {
        std::shared_ptr<DefaultsStore> settings; // null: settingsDefaults()
        QString dataFolder;                      // empty: appSupportFolder()
        Clock* clock = nullptr;                  // null: Clock::shared()
        LogFile* logFile = nullptr;              // null: LogFile::shared()
    };

    static SubtitleRun& shared();
    explicit SubtitleRun(QObject* parent = nullptr);
    explicit SubtitleRun(Setup setup, QObject* parent = nullptr);
    ~SubtitleRun() override;

    // Settings: stored at every set, also when unchanged.
    bool merged() const { return merged_; }
    QString lang1() const { return lang1_; }
    QString lang2() const { return lang2_; }
    QStringList recents() const { return recents_; }
    void setMerged(bool value);
    void setLang1(const QString& value);
    void setLang2(const QString& value);

    QString titleName() const { return titleName_; }
    QString titleId() const { return titleId_; }
    bool running() const { return running_; }
    const TaskHandle& task() const { return task_; }
    bool awake() const { return awake_ != nullptr; }
    bool stopping() const { return stopping_; }
    int percent() const { return percent_; }
    QString phase() const { return phase_; }
    QStringList lines() const { return lines_; }
    QString result() const { return result_; }
    QString outcome() const { return outcome_; }
    int stageIndex() const { return stageIndex_; }
    QMap<int, QString> facts() const { return facts_; }
    QDateTime startedAt() const { return startedAt_; }
    std::optional<QDateTime> endedAt() const { return endedAt_; }
    std::optional<QString> output() const { return output_; }
    QString winnerRelease() const { return winnerRelease_; }
    bool timingSettled() const { return timingSettled_; }
    QString timingWhy() const { return timingWhy_; }
    double coverage() const { return coverage_; }
    int cueCount() const { return cueCount_; }

    // Starts a job for the title (ignored while one runs). retry: judge again, whatever was remembered.
    void start(const LibraryTitle& title, EngineSupervisor& engine, const AppConfig& config, bool retry);
    // Asks the running job to stop; it ends as "stopped".
    void stop();
    // At launch, once the library is loaded: starts the job the last run left pending, if its title is
    // still in the library.
    void resumePending(const LibraryStore& store, EngineSupervisor& engine, const AppConfig& config);

    // The languages the pickers offer, by English name.
    static const QList<Language>& languages();

    // ---- texts of the progress and the outcome
    bool failed() const;
    QString languageLabel() const;
    QString outcomeDetail() const;
    QList<ChecklistEntry> checklist() const;
    static QString outcomeHeadline(const QString& code);
    static QString timingPhrase(const QString& why);
    static QString languageLabelOf(bool merged, const QString& lang1, const QString& lang2);
    static std::optional<QString> phaseText(const QString& text, int cueCount);
    static std::optional<QString> filmFact(const QString& text);
    static std::optional<int> firstNumber(const QString& text, const QString& pattern);
    static QString classifyOutcome(const Run::Outcome& outcome, bool stopping);
    static QString outcomeText(const QString& code, const QString& lines, const QString& result);
    // A progress line of the job (the pass's, or the job's own), redacted as it comes in.
    void onStep(const QString& line);
    // Text of the job on its way out of the process (the window, the run log, the log file): keys, tokens
    // and private link ids blanked by the log file's own rules. Every line and the end's reason pass here.
    static QString shown(const QString& text);

    // The display title and year of a library name ("Some Film (1995) {imdb-tt1234567}.mkv").
    static QString cleanTitle(const QString& name);
    static std::optional<QString> titleYear(const QString& name);
    // Compiles every pattern the job's title and progress lines are read with (a pattern is compiled at
    // its first match, tens of ms for the first of the process).
    static void compilePatterns();
    // A language code as two letters where the tables know it ("ENG" → "en").
    static QString twoLetter(const QString& code);

  Q_SIGNALS:
    void mergedChanged(bool value);
    void lang1Changed(const QString& value);
    void lang2Changed(const QString& value);
    void recentsChanged(const QStringList& value);
    void titleNameChanged(const QString& value);
    void titleIdChanged(const QString& value);
    void runningChanged(bool value);
    void taskChanged();
    void awakeChanged(bool value);
    void stoppingChanged(bool value);
    void percentChanged(int value);
    void phaseChanged(const QString& value);
    void linesChanged(const QStringList& value);
    void resultChanged(const QString& value);
    void outcomeChanged(const QString& value);
    void stageIndexChanged(int value);
    void factsChanged(const QMap<int, QString>& value);
    void startedAtChanged(const QDateTime& value);
    void endedAtChanged(const std::optional<QDateTime>& value);
    void outputChanged(const std::optional<QString>& value);
    void winnerReleaseChanged(const QString& value);
    void timingSettledChanged(bool value);
    void timingWhyChanged(const QString& value);
    void coverageChanged(double value);
    void cueCountChanged(int value);

  private:
    // What the job's task holds: copies of its inputs and weak references to the model and the engine.
    struct Job;
    static QCoro::Task<void> runTask(QPointer<SubtitleRun> self, std::shared_ptr<const Job> job, CancelToken token);
    static QCoro::Task<Run::Outcome> runPass(class RunPass& pass);
    static QCoro::Task<std::optional<QString>> refreshStreamURL(std::optional<QString> rdLink, QString rdKey,
                                                                Clock* clock, CancelToken token);
    void finish(const Run::Outcome& outcome, const Job& job);
    void writeSRT(const Run::Outcome& outcome, const LibraryTitle& current, const Job& job);
    void writeRunLog(const LibraryTitle& title);
    void noteRecents(const QStringList& codes);
    void savePending(const QString& title, bool retry);
    std::optional<Pending> loadPending() const;
    void removePending();
    void reset(const QString& titleName, const QString& titleId);
    void recordFacts(const QString& text);
    void log(const QString& line) const;
    QString subsFolder() const;

    void setTitleName(const QString& value);
    void setTitleId(const QString& value);
    void setRunning(bool value);
    void setAwake(std::shared_ptr<void> token);
    void setStopping(bool value);
    void setPercent(int value);
    void setPhase(const QString& value);
    void setLines(const QStringList& value);
    void setResult(const QString& value);
    void setOutcome(const QString& value);
    void setStageIndex(int value);
    void setFacts(const QMap<int, QString>& value);
    void setStartedAt(const QDateTime& value);
    void setEndedAt(const std::optional<QDateTime>& value);
    void setOutput(const std::optional<QString>& value);
    void setWinnerRelease(const QString& value);
    void setTimingSettled(bool value);
    void setTimingWhy(const QString& value);
    void setCoverage(double value);
    void setCueCount(int value);
    void setRecents(const QStringList& value);

    std::shared_ptr<DefaultsStore> settings_;
    QString dataFolder_;
    Clock* clock_;
    LogFile* logFile_;

    bool merged_ = true;
    QString lang1_;
    QString lang2_;
    QStringList recents_;
    QString titleName_;
    QString titleId_;
    bool running_ = false;
    TaskHandle task_;
    std::shared_ptr<void> awake_;
    bool stopping_ = false;
    int percent_ = 0;
    QString phase_;
    QStringList lines_;
    QString result_;
    QString outcome_;
    int stageIndex_ = 0;
    QMap<int, QString> facts_;
    QDateTime startedAt_;
    std::optional<QDateTime> endedAt_;
    std::optional<QString> output_;
    QString winnerRelease_;
    bool timingSettled_ = false;
    QString timingWhy_;
    double coverage_ = 1.0;
    int cueCount_ = 0;
};

} // namespace qm
