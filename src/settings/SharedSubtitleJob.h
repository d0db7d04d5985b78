#pragma once

#include <QPointer>

#include "settings/SubtitleJob.h"

namespace qm {
class AppConfig;
class EngineSupervisor;
class SubtitleRun;
} // namespace qm

namespace qm::settings {

// The shared subtitle job model as the sheet's job: its fields and texts as they are, its language
// setters, and a start handed the engine supervisor and the settings the program runs with.
class SharedSubtitleJob final : public SubtitleJob {
    Q_OBJECT
  public:
    SharedSubtitleJob(SubtitleRun& run, EngineSupervisor* engine, AppConfig* config, QObject* parent = nullptr);

    bool merged() const override;
    QString lang1() const override;
    QString lang2() const override;
    QStringList recents() const override;
    void setMerged(bool value) override;
    void setLang1(const QString& value) override;
    void setLang2(const QString& value) override;
    QString titleName() const override;
    QString titleId() const override;
    bool running() const override;
    bool stopping() const override;
    QString phase() const override;
    QString outcome() const override;
    int stageIndex() const override;
    QMap<int, QString> facts() const override;
    QDateTime startedAt() const override;
    std::optional<QDateTime> endedAt() const override;
    QString winnerRelease() const override;
    bool timingSettled() const override;
    QString timingWhy() const override;
    double coverage() const override;
    bool failed() const override;
    QString languageLabel() const override;
    QString outcomeDetail() const override;
    QList<ChecklistEntry> checklist() const override;
    void start(const LibraryTitle& title, bool retry) override;
    void stop() override;

  private:
    SubtitleRun& run_;
    QPointer<EngineSupervisor> engine_;
    QPointer<AppConfig> config_;
};

} // namespace qm::settings
