#pragma once

#include <QPointer>

#include "ui/Popover.h"
#include <QWidget>

#include "browse/BrowseServices.h"
#include "browse/MosaicGPUBridge.h"
#include "browse/PlaygroundWallModel.h"

class QLabel;

namespace qm {

class FilmStills;
class PlaygroundPlexPill;
class PlaygroundStillsView;
class PlaygroundStore;
class WallLoadingTrain;
namespace ui {
class Animator;
}

// Seams of a browse wall for tests and the screens.
struct PlaygroundWallOptions {
    MosaicGPUBridgeOptions bridge;
    Clock* clock = nullptr;       // the fill's delay
    FilmStills* stills = nullptr; // null: the shared store
};

// One browse wall on screen: the mosaic fed by its bridge, the controls over the hovered poster, the
// wall's context menu, the episode picker of a series, the loading train of a remote search, the line
// an empty wall says and the stills panel. Thin over PlaygroundWallModel.
class PlaygroundWallGPUView : public QWidget {
    Q_OBJECT
  public:
    using Options = PlaygroundWallOptions;

    PlaygroundWallGPUView(PlaygroundStore& store, BrowseServices services, Options options = {},
                          QWidget* parent = nullptr);
    ~PlaygroundWallGPUView() override;

    MosaicGPUBridge& bridge() { return *bridge_; }
    PlaygroundWallModel& model() { return *model_; }
    PlaygroundPlexPill* pill() const { return pill_; }
    WallLoadingTrain* train() const { return train_; }
    PlaygroundStillsView* stillsView() const { return stills_; }
    ui::Popover* episodePopover() const { return popover_; }
    // The line an empty wall says ("Nothing matches …"), hidden while the wall has titles.
    QLabel* emptyLabel() const { return empty_; }

    // The services, once they are open.
    void setServices(const BrowseServices& services);
    void setInPlex(const QSet<QString>& inPlex);
    void setActive(bool active);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void layoutOverlays();
    void stillsOpenChanged();
    void pickingChanged();
    // The focused title is the wall's accessible description.
    void describeFocus();
    // The wall's menu for the poster the pointer or the keys are on, at `at` (global), or under that
    // poster when opened from the keyboard.
    void openWallMenu(std::optional<QPoint> at);

    PlaygroundStore& store_;
    BrowseServices services_;
    Options options_;
    MosaicGPUBridge* bridge_;
    PlaygroundWallModel* model_;
    PlaygroundPlexPill* pill_;
    WallLoadingTrain* train_;
    QLabel* empty_;
    PlaygroundStillsView* stills_ = nullptr;
    ui::Animator* stillsFade_ = nullptr;
    QPointer<ui::Popover> popover_;
    QWidget* pickAnchor_;
    bool attached_ = false;
    QPoint pressAt_;
};

} // namespace qm
