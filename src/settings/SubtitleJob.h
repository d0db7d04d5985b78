#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/LibraryTitle.h"
#include "subtitles/run/SubtitleRun.h"

namespace qm::settings {

// The one subtitle job as the add-subtitles sheet sees and drives it: its language choice, its progress
// and its outcome, and start and stop. `changed` follows every change of what it reports. The program's
// is SharedSubtitleJob over the shared job model; the sheet owns nothing of it. Main thread.
class SubtitleJob : public QObject {
    Q_OBJECT
  public:
    using ChecklistEntry = SubtitleRun::ChecklistEntry;
    using QObject::QObject;

    virtual bool merged() const = 0;
    virtual QString lang1() const = 0;
    virtual QString lang2() const = 0;
    virtual QStringList recents() const = 0;
    virtual void setMerged(bool value) = 0;
    virtual void setLang1(const QString& value) = 0;
    virtual void setLang2(const QString& value) = 0;

    virtual QString titleName() const = 0;
    virtual QString titleId() const = 0;
    virtual bool running() const = 0;
    virtual bool stopping() const = 0;
    virtual QString phase() const = 0;
    virtual QString outcome() const = 0;
    virtual int stageIndex() const = 0;
    virtual QMap<int, QString> facts() const = 0;
    virtual QDateTime startedAt() const = 0;
    virtual std::optional<QDateTime> endedAt() const = 0;
    virtual QString winnerRelease() const = 0;
    virtual bool timingSettled() const = 0;
    virtual QString timingWhy() const = 0;
    virtual double coverage() const = 0;

    // Texts the job model makes of its state and its log.
    virtual bool failed() const = 0;
    virtual QString languageLabel() const = 0;
    virtual QString outcomeDetail() const = 0;
    virtual QList<ChecklistEntry> checklist() const = 0;

    // Ignored while a job runs. retry: judge the subtitle files again, whatever verdict is saved.
    virtual void start(const LibraryTitle& title, bool retry) = 0;
    virtual void stop() = 0;

  Q_SIGNALS:
    void changed();
};

} // namespace qm::settings
