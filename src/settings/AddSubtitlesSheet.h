#pragma once

#include <QWidget>

#include <functional>

#include "platform/Tasks.h"
#include "settings/AddSubtitlesModel.h"

class QComboBox;
class QGraphicsDropShadowEffect;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qm::ui {
class Animator;
}

namespace qm::settings {

// The add-subtitles sheet, 480 wide: the header (the film's title and year, the status line, Cancel or
// Close), the middle (the set-up with its preview and language pickers; the stage list; the busy notice;
// the outcome card) and the footer with its actions. Thin over AddSubtitlesModel; the status line is
// redrawn every second so the elapsed time ticks. A new middle page fades in over 0.22 s and new
// language lines over 0.15 s, both ease-in-out on the kit's frame ticker.
class AddSubtitlesSheet : public QWidget {
    Q_OBJECT
  public:
    AddSubtitlesSheet(AddSubtitlesModel* model, QWidget* parent = nullptr);
    ~AddSubtitlesSheet() override;

    AddSubtitlesModel& model() const { return *model_; }
    QLabel* statusLine() const { return status_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* redoButton() const { return redo_; }
    // The middle's page shown: 0 the set-up, 1 the stages, 2 the busy notice, 3 the outcome.
    int middleIndex() const { return page_; }
    // How far the middle page (set-up, stages, notice or outcome) and the language lines have faded
    // in: 1 at rest.
    double pageOpacity() const;
    double languageOpacity() const;
    QList<QComboBox*> linePickers() const { return pickers_; }
    QComboBox* secondPicker() const { return second_; }
    QToolButton* swapButton() const { return swap_; }
    QToolButton* removeButton() const { return remove_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fitHeight();
    QWidget* setUpArea();
    QWidget* stageArea();
    QWidget* busyArea();
    QWidget* outcomeArea();
    void refresh();
    void showPage(int index);
    void refreshStatus();
    void refreshLanguages();
    void refreshStages();
    void refreshOutcome();
    void fadePage(double opacity);
    void fadeLanguages(double opacity);

    static QCoro::Task<void> tick(QPointer<AddSubtitlesSheet> self, Clock* clock, CancelToken token);

    AddSubtitlesModel* model_;
    TaskHandle tick_;
    QLabel* status_;
    QPushButton* close_;
    QList<QWidget*> pages_;
    int page_ = -1;
    ui::Animator* pageFade_;
    ui::Animator* languageFade_;
    // set-up
    QWidget* preview_;
    QVBoxLayout* previewLines_;
    QWidget* languageRow_;
    QList<QComboBox*> pickers_;
    QToolButton* swap_ = nullptr;
    QToolButton* remove_ = nullptr;
    QComboBox* second_ = nullptr;
    QList<std::pair<QLabel*, QGraphicsDropShadowEffect*>> previewTexts_;
    QString languageShape_;
    // progress
    QVBoxLayout* stagesLayout_;
    QString stagesShape_;
    QLabel* busyStage_;
    // outcome
    QWidget* card_;
    QLabel* cardIcon_;
    QLabel* headline_;
    QVBoxLayout* cardLines_;
    QLabel* matched_;
    QWidget* checklist_;
    // footer
    QLabel* note_;
    QWidget* filler_;
    QPushButton* stop_;
    QPushButton* redo_;
    QPushButton* primary_;
};

// The sheet as the root view presents it: over `job` (the shared job's adapter), which the sheet keeps
// as its child and deletes with itself; the job model behind it goes on.
AddSubtitlesSheet* makeAddSubtitlesSheet(const LibraryTitle& title, std::function<void()> onClose, SubtitleJob* job);

} // namespace qm::settings
