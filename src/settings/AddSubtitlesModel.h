#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "core/LibraryTitle.h"
#include "platform/Clock.h"
#include "settings/SubtitleJob.h"

namespace qm::settings {

// The add-subtitles sheet of one film, without widgets: which of its five states it is in, its header,
// the language set-up with its preview and menus, the stage list, the busy notice, the outcome card and
// the footer's actions. It owns nothing: everything comes from the title and the one subtitle job, and
// every language choice is written into the job. Closing never stops a job. Main thread.
class AddSubtitlesModel : public QObject {
    Q_OBJECT
  public:
    enum class State { runningHere, busyElsewhere, failedHere, doneHere, idle };

    AddSubtitlesModel(LibraryTitle title, SubtitleJob& job, std::function<void()> onClose, Clock* clock = nullptr,
                      QObject* parent = nullptr);

    const LibraryTitle& title() const { return title_; }
    SubtitleJob& job() const { return *job_; }
    Clock& clock() const { return *clock_; }
    State state() const;

    // ---- header
    QString displayTitle() const;
    std::optional<QString> year() const;
    // The status line, read at `now` (the view redraws it every second).
    QString statusTitle(const QDateTime& now) const;
    QString statusTitle() const { return statusTitle(clock_->now()); }
    static QString elapsedText(const QDateTime& start, const std::optional<QDateTime>& end, const QDateTime& now);
    QString closeTitle() const;
    void close();

    // ---- languages (the set-up, Idle)
    QStringList shownLanguages() const;
    void setLanguages(const QStringList& codes);
    void selectLanguage(const QString& code, int line);
    void swapLines();
    void removeSecondLanguage();
    void addSecondLanguage(const QString& code);
    // The preview's lines: each shown language's sample sentence, else its English name.
    QStringList previewLines() const;
    static std::optional<QString> sampleSentence(const QString& code);
    // A code's English name through the three-letter tables; the lower-cased code when they lack it.
    static QString englishName(const QString& code);
    using Language = SubtitleRun::Language;
    // The 19 offered languages, by English name.
    static const QList<Language>& offeredLanguages();
    // A line's menu: the recent codes first (then a divider), then the other offered languages.
    struct Menu {
        QList<Language> head; // before the divider; empty: no divider
        QList<Language> rest;
    };
    Menu lineMenu() const;
    // The "Second language" menu's languages (after its own entry and a divider): all but the shown one.
    QList<Language> secondMenu() const;
    QString removeAccessibleName() const;

    // ---- progress and outcome
    struct Stage {
        enum class Status { finished, current, upcoming };
        QString name;
        Status status = Status::upcoming;
        std::optional<QString> fact; // finished stages only
    };
    static QStringList stageNames();
    QList<Stage> stages() const;
    // The other film's stage in the busy notice (the last stage past the end).
    QString busyStageName() const;
    static inline const QString kBusyNotice =
        QStringLiteral("Subtitles are made one film at a time. Come back when that one is done.");
    struct Outcome {
        bool success = false;
        QString headline;
        QStringList lines;
        std::optional<QString> matched; // "Matched <release>"
        QList<SubtitleJob::ChecklistEntry> checklist;
    };
    Outcome outcome() const;

    // ---- footer
    QString footerNote() const;
    // The primary button's title ("Add subtitles", "Try again", "Done"); empty: none.
    QString primaryTitle() const;
    bool primaryEnabled() const;
    void primary();
    bool stopShown() const { return state() == State::runningHere; }
    QString stopTitle() const;
    bool stopEnabled() const;
    bool redoShown() const { return state() == State::doneHere; }
    static inline const QString kRedoTooltip =
        QStringLiteral("Judge the subtitle files again instead of reusing the saved verdict");

    void startRun(bool retry);
    void redoRun() { startRun(true); }
    void stopRun();

  Q_SIGNALS:
    void changed();

  private:
    bool runningHere() const;
    bool busyElsewhere() const;
    bool finishedHere() const;

    LibraryTitle title_;
    QPointer<SubtitleJob> job_;
    std::function<void()> onClose_;
    Clock* clock_;
};

} // namespace qm::settings
