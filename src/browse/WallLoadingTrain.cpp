/*
 * Draws a short train of fading cards that runs over a wall's empty cells during a remote search.
 * trainCars() turns the area, result count and elapsed seconds into rectangles and keeps no state,
 * so the widget mainly has to keep a clock. visibilityMaybeChanged() starts and freezes that
 * clock, drives the fade and holds the shared frame ticker while the cards move. Each frame asks
 * for a repaint, and paintEvent() computes the cards afresh through cars().
 */
#include "browse/WallLoadingTrain.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "playground/PlaygroundStore.h"
#include "ui/Accessibility.h"
#include "ui/Animator.h"
#include "ui/FrameTicker.h"
#include "ui/Theme.h"
#include "walls/DebugKnobs.h"
#include "walls/MosaicWall.h"

namespace qm {

// Lays out an empty MosaicWall so the cars line up with its cells. The column count is at least 1
// because trainCars() divides by it.
TrainGrid trainGrid(double width) {
    MosaicWall wall;
    wall.layout(float(std::max(width, 1.0)));
    return TrainGrid{std::max<qint64>(wall.columns, 1), double(wall.cellW), double(wall.cellH)};
}

std::vector<TrainCar> trainCars(QSizeF area, qint64 results, double elapsed, const TrainKnobs& knobs) {
    const TrainGrid grid = trainGrid(area.width());
    const qint64 rows = std::max<qint64>(qint64(std::ceil(area.height() / grid.rowStride())), 1);
    const qint64 capacity = std::max<qint64>(rows * grid.columns, 1);
    const qint64 filled = std::clamp<qint64>(results, 0, capacity);
    const qint64 empty = capacity - filled;
    if (empty < 1) return {};
    // A knob stored as infinity or NaN has no car count or position: nothing is drawn.
    if (!std::isfinite(knobs.sweep) || !std::isfinite(knobs.cars) || !std::isfinite(elapsed)) return {};

    // The floor keeps a zero or negative knob from dividing by zero or running the train
    // backwards.
    const double sweep = knobs.sweep <= 0.2 ? 0.2 : knobs.sweep;
    const double speed = double(capacity) / sweep;
    const double head = std::floor(std::max(elapsed, 0.0) * speed);
    if (head > 9.0e15) return {};
    // With 20 cells, 8 results, a sweep of 3 and 2 seconds elapsed, head is 13, and 13 mod 12 puts
    // the first car in cell 8 + 1 = 9.
    const qint64 first = filled + qint64(std::fmod(head, double(empty)));
    // Clamped before the cast, as a huge double does not fit an integer. There is at least one car
    // and no more than there are empty cells, so two never share a cell.
    const qint64 n = std::max<qint64>(std::min<qint64>(empty, qint64(std::clamp(knobs.cars, -1.0, 1.0e9))), 1);

    std::vector<TrainCar> cars;
    cars.reserve(size_t(n));
    for (qint64 i = 0; i < n; ++i) {
        // C++ keeps the sign of a negative remainder, hence the second modulo. In the example
        // above three cars take positions 1, 0 and 11, so the third sits in the last cell, 19.
        const qint64 position = (((first - filled - i) % empty) + empty) % empty;
        const qint64 cell = filled + position;
        const qint64 row = std::min(cell / grid.columns, rows - 1);
        const qint64 column = cell % grid.columns;
        // With a peak of 0.6 the cars get 0.6, 0.42 and 0.24; from the fifth on the value is
        // negative and paintEvent() skips them.
        cars.push_back({QRectF(double(column) * grid.columnStride(), double(row) * grid.rowStride(), grid.cellW,
                               grid.cellH),
                        knobs.peak * (1 - 0.3 * double(i))});
    }
    return cars;
}

WallLoadingTrain::WallLoadingTrain(PlaygroundStore& store, DebugKnobs& knobs, QWidget* parent)
    : QWidget(parent), store_(&store), knobs_(knobs), fade_(new ui::Animator(0, this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    connect(fade_, &ui::Animator::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&store, &PlaygroundStore::isRemoteSearchingChanged, this, &WallLoadingTrain::visibilityMaybeChanged);
    connect(&knobs, &DebugKnobs::trainOnChanged, this, &WallLoadingTrain::visibilityMaybeChanged);
    // A new run restarts the cars even when the train is already showing, which
    // visibilityMaybeChanged() does not see as a change.
    connect(&store, &PlaygroundStore::remoteSearchRunChanged, this, [this] {
        epochMs_ = ui::FrameTicker::shared().now().count();
        frozenElapsed_ = 0;
        update();
    });
    visibilityMaybeChanged();
}

WallLoadingTrain::~WallLoadingTrain() {
    if (ticking_) ui::FrameTicker::shared().release();
}

bool WallLoadingTrain::isTrainVisible() const {
    return knobs_.trainOn() && store_ && store_->isRemoteSearching();
}

double WallLoadingTrain::opacity() const {
    return fade_->value();
}

void WallLoadingTrain::setResults(qint64 results) {
    if (results_ == results) return;
    results_ = results;
    update();
}

void WallLoadingTrain::visibilityMaybeChanged() {
    const bool visible = isTrainVisible();
    if (visible != visible_) {
        visible_ = visible;
        if (visible) {
            epochMs_ = ui::FrameTicker::shared().now().count();
            frozenElapsed_ = 0;
        } else {
            // Read before the reset: without an epoch elapsed() returns frozenElapsed_, which
            // holds the cars in place while they fade out.
            frozenElapsed_ = elapsed();
            epochMs_.reset();
        }
        fade_->animateTo(visible ? 1 : 0, ui::Timed{Millis(180), QEasingCurve(QEasingCurve::OutQuad)});
    }
    // The timeline runs only while the train shows and motion is allowed.
    const bool tick = visible_ && !ui::Accessibility::reduceMotion();
    // Only a change goes on, which keeps retain() and release() paired; the destructor gives back
    // a hold that is still open.
    if (tick == ticking_) return;
    ticking_ = tick;
    auto& ticker = ui::FrameTicker::shared();
    if (tick) {
        connect(&ticker, &ui::FrameTicker::frame, this, &WallLoadingTrain::onFrame, Qt::UniqueConnection);
        ticker.retain();
    } else {
        disconnect(&ticker, &ui::FrameTicker::frame, this, &WallLoadingTrain::onFrame);
        ticker.release();
    }
}

void WallLoadingTrain::onFrame() {
    update();
}

double WallLoadingTrain::elapsed() const {
    if (!epochMs_) return frozenElapsed_;
    // With reduced motion the cars stay at the first empty cells.
    if (ui::Accessibility::reduceMotion()) return 0;
    return double(ui::FrameTicker::shared().now().count() - *epochMs_) / 1000.0;
}

std::vector<TrainCar> WallLoadingTrain::cars() const {
    return trainCars(QSizeF(size()), results_, elapsed(), {knobs_.sweep(), knobs_.cars(), knobs_.trainPeak()});
}

void WallLoadingTrain::paintEvent(QPaintEvent*) {
    const double alpha = fade_->value();
    if (alpha <= 0.001) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(alpha);
    QColor border = ui::Theme::separator();
    for (const TrainCar& car : cars()) {
        if (car.opacity <= 0) continue;
        QPainterPath shape;
        shape.addRoundedRect(car.rect, 4, 4);
        // A soft shadow three points below the car.
        for (int k = 3; k >= 1; --k) {
            // Three shadows grown by 6, 4 and 2 points overlap, so the shade is deepest close to
            // the car; each has alpha 15.
            QPainterPath shadow;
            shadow.addRoundedRect(car.rect.translated(0, 3).adjusted(-k * 2, -k * 2, k * 2, k * 2), 4 + k * 2,
                                  4 + k * 2);
            p.fillPath(shadow, QColor(0, 0, 0, int(255 * 0.25 / 4)));
        }
        p.fillPath(shape, QColor(255, 255, 255, int(std::clamp(car.opacity, 0.0, 1.0) * 255)));
        p.setPen(QPen(border, 1));
        p.drawPath(shape.translated(0, 0));
    }
}

} // namespace qm
