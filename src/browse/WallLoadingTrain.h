#pragma once

#include <QDateTime>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

#include "playground/PlaygroundStore.h"

namespace qm {

class DebugKnobs;
namespace ui {
class Animator;
}

// The cell grid of a browse wall at a width, as the mosaic lays out an empty wall (150-point cells of
// aspect 1.5, 1-point gaps).
struct TrainGrid {
    qint64 columns = 1;
    double cellW = 0, cellH = 0;
    double columnStride() const { return cellW + 1; }
    double rowStride() const { return cellH + 1; }
};
TrainGrid trainGrid(double width);

// The knobs the train reads on every frame.
struct TrainKnobs {
    double sweep = 3;   // seconds for the head to pass a screen of cells
    double cars = 3;    // truncated
    double peak = 0.6;  // the head car's opacity
};

struct TrainCar {
    QRectF rect;
    double opacity = 0;
};

// The cars of the train `elapsed` seconds into its run, over an area of the wall whose first `results`
// cells hold films: the head moves through the empty cells after them at a screen of cells per sweep,
// the others trail it cell by cell, and all wrap back to the first empty cell. Nothing when no cell is
// empty, or when a knob is not finite.
std::vector<TrainCar> trainCars(QSizeF area, qint64 results, double elapsed, const TrainKnobs& knobs);

// The train as a widget over the wall: it takes no input (clicks and wheel reach the wall beneath),
// fades in while the store searches the catalog, and restarts at the first empty cell with every new
// remote search. Paused (the cars stay where they are) while hidden or with reduced motion.
class WallLoadingTrain : public QWidget {
    Q_OBJECT
  public:
    WallLoadingTrain(PlaygroundStore& store, DebugKnobs& knobs, QWidget* parent = nullptr);
    ~WallLoadingTrain() override;

    void setResults(qint64 results);
    qint64 results() const { return results_; }
    bool isTrainVisible() const;
    double opacity() const;
    // The cars as they are drawn now (tests and the screens).
    std::vector<TrainCar> cars() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void visibilityMaybeChanged();
    void onFrame();
    double elapsed() const;

    QPointer<PlaygroundStore> store_;
    DebugKnobs& knobs_;
    qint64 results_ = 0;
    bool visible_ = false;
    std::optional<qint64> epochMs_; // on the frame ticker's clock
    double frozenElapsed_ = 0;
    bool ticking_ = false;
    ui::Animator* fade_;
};

} // namespace qm
