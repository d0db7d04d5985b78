/*
 * Stands in for the subtitle job that the model reads, with no work behind it: the getters return
 * public fields, and the test decides when a run ends. The setters, start, stop and end all go
 * through edit, which changes the fields first and then emits one signal. A field written directly
 * announces nothing. A run stays running from start, past any stop, until end is called.
 */
#pragma once

#include <QList>
#include <QMap>

#include <functional>

#include "settings/AddSubtitlesModel.h"
#include "settings/SubtitleJob.h"
#include "subtitles/run/SubtitleRun.h"

namespace qm::test {

// A subtitle-run double: the fields the test sets, the starts and stops the sheet asked for, and a
// change announced for every edit, as the shared job model does.
class FakeSubtitleJob final : public settings::SubtitleJob {
  public:
    bool merged_ = true;
    // lang1 is the top line and lang2 the bottom one; without merging, lang2 is the only language.
    QString lang1_ = QStringLiteral("en");
    QString lang2_ = QStringLiteral("vi");
    QStringList recents_;
    QString titleName_;
    QString titleId_;
    bool running_ = false;
    bool stopping_ = false;
    QString phase_;
    QString outcome_;
    int stageIndex_ = 0;
    QMap<int, QString> facts_;
    QDateTime startedAt_;
    std::optional<QDateTime> endedAt_;
    QString winnerRelease_;
    bool timingSettled_ = false;
    QString timingWhy_;
    // A share from 0 to 1, not a percentage.
    double coverage_ = 1.0;
    QString detail_;
    QList<ChecklistEntry> checklist_;
    QList<bool> starts; // the retry flag of each start
    int stops = 0;

    // Several fields can change under one signal, so a listener that reads back never meets a
    // half-made change.
    void edit(const std::function<void(FakeSubtitleJob&)>& change) {
        change(*this);
        Q_EMIT changed();
    }

    bool merged() const override { return merged_; }
    QString lang1() const override { return lang1_; }
    QString lang2() const override { return lang2_; }
    QStringList recents() const override { return recents_; }
    void setMerged(bool v) override { edit([v](FakeSubtitleJob& j) { j.merged_ = v; }); }
    void setLang1(const QString& v) override { edit([v](FakeSubtitleJob& j) { j.lang1_ = v; }); }
    void setLang2(const QString& v) override { edit([v](FakeSubtitleJob& j) { j.lang2_ = v; }); }
    QString titleName() const override { return titleName_; }
    QString titleId() const override { return titleId_; }
    bool running() const override { return running_; }
    bool stopping() const override { return stopping_; }
    QString phase() const override { return phase_; }
    QString outcome() const override { return outcome_; }
    int stageIndex() const override { return stageIndex_; }
    QMap<int, QString> facts() const override { return facts_; }
    QDateTime startedAt() const override { return startedAt_; }
    std::optional<QDateTime> endedAt() const override { return endedAt_; }
    QString winnerRelease() const override { return winnerRelease_; }
    bool timingSettled() const override { return timingSettled_; }
    QString timingWhy() const override { return timingWhy_; }
    double coverage() const override { return coverage_; }
    // A job without an outcome has not failed; it is new or still running.
    bool failed() const override { return !outcome_.isEmpty() && outcome_ != QLatin1String("ok"); }
    // Uses the real label function, so the fake's wording cannot drift from it.
    QString languageLabel() const override { return SubtitleRun::languageLabelOf(merged_, lang1_, lang2_); }
    QString outcomeDetail() const override { return detail_; }
    QList<ChecklistEntry> checklist() const override { return checklist_; }
    void start(const LibraryTitle& title, bool retry) override {
        // Returns before recording, so starts lists accepted runs only.
        if (running_) return;
        starts << retry;
        edit([&](FakeSubtitleJob& j) {
            j.running_ = true;
            // The file name serves as the id that ties the job to its sheet. The start time is
            // left alone for the test to set.
            j.titleId_ = title.name;
            j.titleName_ = QStringLiteral("Some Film");
            j.outcome_.clear();
            j.stageIndex_ = 0;
            j.phase_ = QStringLiteral("Starting…");
            j.endedAt_.reset();
        });
    }
    void stop() override {
        // Counts every call, and leaves running_ as it is.
        ++stops;
        edit([](FakeSubtitleJob& j) {
            j.stopping_ = true;
            j.phase_ = QStringLiteral("Stopping…");
        });
    }
    // For the test alone. The end time is passed in because the fake has no clock.
    void end(const QString& outcome, const QDateTime& at) {
        edit([&](FakeSubtitleJob& j) {
            j.running_ = false;
            j.stopping_ = false;
            j.outcome_ = outcome;
            j.endedAt_ = at;
        });
    }
};

} // namespace qm::test
