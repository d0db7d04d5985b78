#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>

#include "pickers/StreamPickerModel.h"
#include "ui/Popover.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QGridLayout;

namespace qm::ui {
class BusyIndicator;
class CachedImageView;
} // namespace qm::ui

namespace qm::pickers {

class SourceHoverLayer;

// The scroll view of the source grid: focusable, the arrow keys move the selection, the hover layer
// over it; its own coordinates are the space the cells report the pointer in.
class SourceGridView : public QScrollArea {
    Q_OBJECT
  public:
    SourceGridView(StreamPickerModel& model, QWidget* parent = nullptr);
    SourceHoverLayer* hoverLayer() const { return layer_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // Scrolls the selected source into view (an arrow key may move it out of sight).
    void revealSelection();

    StreamPickerModel& model_;
    SourceHoverLayer* layer_;
};

// The "Choose a source" sheet for one film: header (poster, title, sources ready, notice), the middle
// area (finding sources, the load's error, or the grid with the "Other" list), and the footer (the
// selected source's summary and details, Cancel and Use Source). Thin over StreamPickerModel.
class StreamPickerSheet : public QWidget {
    Q_OBJECT
  public:
    // `onDismiss` closes the sheet (the presenter's slot is emptied); the sheet's load starts once it is
    // shown, or at once with start().
    StreamPickerSheet(StreamPickerModel::Inputs inputs, StreamPickerModel::Services services,
                      std::function<void()> onDismiss, QWidget* parent = nullptr);
    ~StreamPickerSheet() override;

    StreamPickerModel& model() { return *model_; }
    SourceGridView* grid() const { return grid_; }
    QPushButton* useButton() const { return useButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QToolButton* detailsButton() const { return detailsButton_; }
    ui::Popover* detailsPopover() const { return details_; }
    // The cells showing sources now, grid and "Other" list.
    QList<class SourceCell*> cells() const;

    void start();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    void rebuildResults();
    QString resultsSignature() const;
    QWidget* buildResults();
    QWidget* buildCell(const StreamPickerProcessor::Row& row, int band);
    void updateDetails();

    std::unique_ptr<StreamPickerModel> model_;
    std::function<void()> onDismiss_;
    ui::CachedImageView* poster_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* loadingHint_ = nullptr;
    QWidget* notice_ = nullptr;
    StreamPickerModel::Notice shownNotice_ = StreamPickerModel::Notice::none;
    QStackedWidget* middle_ = nullptr;
    QWidget* errorBox_ = nullptr;
    SourceGridView* grid_ = nullptr;
    QLabel* summary1_ = nullptr;
    QLabel* summary2_ = nullptr;
    QToolButton* detailsButton_ = nullptr;
    ui::BusyIndicator* pickSpinner_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* useButton_ = nullptr;
    QPointer<ui::Popover> details_;
    QString signature_;
};

} // namespace qm::pickers
