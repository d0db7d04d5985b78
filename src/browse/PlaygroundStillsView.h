#pragma once

#include <QWidget>

#include "browse/BrowseServices.h"
#include "browse/StillsModel.h"

class QLabel;
class QScrollArea;

namespace qm {

class PlaygroundPlexVerb;
class PlaygroundStore;
class StillShelf;

// The full-window stills panel of a browse wall: a dark backdrop, the focused film's gallery in
// justified rows (a trailer thumbnail opens its trailer), and a line with the film's name, year, a hint
// that the arrow keys step to the next film, and its verb. A click that no control takes closes it.
class PlaygroundStillsView : public QWidget {
    Q_OBJECT
  public:
    PlaygroundStillsView(PlaygroundStore& store, BrowseServices services, FilmStills* stills = nullptr,
                         QWidget* parent = nullptr);

    void setServices(const BrowseServices& services);
    StillsModel& model() { return *model_; }
    StillShelf* shelf() const { return shelf_; }
    QLabel* note() const { return note_; }
    QWidget* titleRow() const { return titleRow_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void rebuild();
    void refreshTitle();

    PlaygroundStore& store_;
    StillsModel* model_;
    QScrollArea* scroll_;
    StillShelf* shelf_;
    QLabel* note_;
    QWidget* titleRow_;
    QLabel* name_;
    QLabel* year_;
    PlaygroundPlexVerb* verb_;
};

} // namespace qm
