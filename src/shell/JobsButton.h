#pragma once

#include <QAbstractButton>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include "shell/JobsModel.h"
#include "ui/Animator.h"
#include "ui/Popover.h"

namespace qm::ui {
class ProgressBar;
}

namespace qm::shell {

class JobRowView;
class FailingSaveView;

// The popover's list: a line per store file that cannot be saved, then one row per job, each with its
// name, a progress bar with the phase, and the actions that fit it ("Open", the cross that clears,
// "Stop"). Follows the jobs as they change: a job's row is kept while the job is there and only what
// changed in it changes, so its bar moves on from where it stood.
class JobsList : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 280 - 2 * 14;

    explicit JobsList(JobsModel& model, QWidget* parent = nullptr);
    ~JobsList() override;
    void rebuild();
    // The progress bar of the row with that id, while it is shown.
    ui::ProgressBar* bar(const QString& rowId) const;

  private:
    JobsModel& model_;
    QHash<QString, JobRowView*> rows_;         // by JobRow::id
    QHash<QString, FailingSaveView*> saves_;   // by path
};

// The toolbar's jobs button: a ring of the combined progress around the number of jobs, that swells a
// moment when work arrives (not with less motion), and an orange dot while a store file cannot be saved.
// Clicking it opens the jobs popover below it; the popover stays open when the list empties, while the
// button is disabled (enabled while a save fails, to show which).
class JobsButton : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int kLabel = 17;

    explicit JobsButton(JobsModel& model, QWidget* parent = nullptr);
    ~JobsButton() override;

    ui::Popover* popover() const { return popover_; }
    JobsList* list() const { return list_; }
    bool isOpen() const;
    void setOpen(bool open);
    int count() const { return count_; }
    bool showsWarning() const { return warning_; }
    double drawnFraction() const { return arc_.value(); }
    double drawnScale() const { return scale_.value(); }

    QSize sizeHint() const override { return {30, 30}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refresh();

    JobsModel& model_;
    QPointer<JobsModel> modelAlive_;
    QPointer<ui::Popover> popover_;
    JobsList* list_ = nullptr;
    int count_ = 0;
    bool warning_ = false;
    ui::Animator arc_;
    ui::Animator scale_;
};

} // namespace qm::shell
