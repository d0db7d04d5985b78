#pragma once

#include <QAbstractButton>
#include <QWidget>

#include "pickers/EpisodePickerModel.h"
#include "ui/ClickableWidget.h"

class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace qm::pickers {

class EpisodeRowView;

// The row that continues the series: the action line over the episode line, the play (or retry) symbol
// in an accent circle, and the job's state at the trailing end. The whole rounded row is the button.
class ContinueRow : public ui::ClickableWidget {
    Q_OBJECT
  public:
    explicit ContinueRow(QWidget* parent = nullptr);
    void setTarget(const WatchNowService::ContinueTarget& target);
    QString actionText() const;
    QString episodeText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* icon_;
    QLabel* action_;
    QLabel* episode_;
    QWidget* spinner_;
    QLabel* check_;
};

// The episode picker of one series, 470 × 540: the header with the poster, the name, the subtitle and
// the "More" menu; the continue row; then the spinner, the load failure, or the season chips and the
// episode list. Thin over EpisodePickerModel; `dismissRequested` asks the presenter to close it.
class EpisodePickerView : public QWidget {
    Q_OBJECT
  public:
    EpisodePickerView(EpisodePickerModel* model, QWidget* parent = nullptr);

    EpisodePickerModel& model() const { return *model_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QToolButton* moreButton() const { return more_; }
    ContinueRow* continueRow() const { return continue_; }
    QStackedWidget* content() const { return content_; }
    QList<QAbstractButton*> chips() const { return chipButtons_; }
    QList<EpisodeRowView*> rows() const { return rows_; }
    QAbstractButton* upcomingRow() const { return upcoming_; }
    QWidget* list() const { return list_; }
    QScrollArea* listArea() const { return scroll_; }
    QScrollArea* seasonStrip() const { return stripArea_; }

  Q_SIGNALS:
    void dismissRequested();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    void rebuildList();
    void fillMore();
    void moveSelection(int step);
    // The strip grows by its scroll bar's height while the bar stands below the chips.
    void fitSeasonStrip();

    EpisodePickerModel* model_;
    QLabel* subtitle_;
    QToolButton* more_;
    ContinueRow* continue_;
    QWidget* continueHolder_;
    QStackedWidget* content_;
    QWidget* strip_;
    QScrollArea* stripArea_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QList<QAbstractButton*> chipButtons_;
    QList<EpisodeRowView*> rows_;
    QAbstractButton* upcoming_ = nullptr;
    QString listShape_;
};

// The picker as its presenter makes it: the series, the watch-now service, and the other services
// (a null one leaves out what needs it). Links open in the user's browser.
EpisodePickerView* makeEpisodePicker(CatalogMeta meta, WatchNowService& watchNow, EpisodePickerModel::Services services,
                                     QWidget* parent = nullptr);

} // namespace qm::pickers
