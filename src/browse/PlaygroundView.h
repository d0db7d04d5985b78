#pragma once

#include <QWidget>

#include "browse/BrowseServices.h"
#include "browse/PlaygroundScreenModel.h"
#include "browse/PlaygroundWallGPUView.h"

class QLabel;
class QPushButton;

namespace qm {

class PlaygroundLoadingWall;

// The content of the Movies or the TV Shows section: an animated loading wall with one line that says
// what is happening until the store's first films are in, then the browse wall, or, when nothing could
// be loaded, "Couldn’t load the catalog.", the reason and "Try Again". It holds the wall's keys: arrows
// move the focus, space opens or closes the stills, Escape closes them and any episode picker. Thin over
// PlaygroundScreenModel.
class PlaygroundView : public QWidget {
    Q_OBJECT
  public:
    PlaygroundView(PlaygroundStore& store, BrowseServices services, PlaygroundWallGPUView::Options options = {},
                   QWidget* parent = nullptr);

    // The services, once they are open (a screen made before them shows its store all the same).
    void setServices(BrowseServices services);
    PlaygroundScreenModel& model() { return *model_; }
    // The browse wall; on screen once the store has films.
    PlaygroundWallGPUView* wall() const { return wall_; }
    QWidget* loadingWall() const;
    QLabel* failedLabel() const { return failed_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* tryAgainButton() const { return tryAgain_; }
    void setActive(bool active);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void follow();
    void placeTexts();

    PlaygroundStore& store_;
    BrowseServices services_;
    PlaygroundWallGPUView::Options options_;
    PlaygroundScreenModel* model_;
    PlaygroundWallGPUView* wall_ = nullptr; // made with the screen, shown once the first films are in
    bool revealed_ = false;
    PlaygroundLoadingWall* loading_;
    QLabel* failed_;
    QLabel* note_;
    QPushButton* tryAgain_;
};

} // namespace qm
