#pragma once

#include <QSizeF>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

namespace qm {

// Justified rows of pictures, as a photo gallery lays them out: every row but the last spans the width
// exactly, the pictures of a row share its height, and the breaks are chosen so that row heights come
// as close as they can to a target. Knows nothing of pictures: sizes only.
namespace stillShelf {

// A half-open range of item indices.
using Row = std::pair<qsizetype, qsizetype>;

// The height at which k items whose aspects add up to `sum` span the width; infinite when it cannot.
double heightFor(qsizetype k, double sum, double width, double gap);
// One greedy walk: an item joins the row while the row is still taller than the target; the item that
// brings it to the target or below joins unless leaving it out lands closer (ties join).
std::vector<Row> rows(const std::vector<double>& aspects, double width, double target, double gap);
// A row's drawn height: the target when it cannot span the width, or when it is the last row and would
// be taller than the target; its spanning height otherwise.
double rowHeight(const std::vector<double>& aspects, Row row, bool isLast, double width, double target,
                 double gap);

struct Cell {
    qsizetype index = 0;
    QRectF rect; // in the shelf's coordinates, rows centred horizontally
};
// Every item's cell, rows stacked from the top with `gap` between them; `height` is the total.
std::vector<Cell> layout(const std::vector<double>& aspects, double width, double target, double gap,
                         double* height = nullptr);

} // namespace stillShelf

// The shelf as a widget: it asks its caller for each cell's widget with the size the layout gives it,
// and places them. Cells are made anew on every relayout of a new set of aspects.
class StillShelf : public QWidget {
    Q_OBJECT
  public:
    using CellFactory = std::function<QWidget*(qsizetype index, QSizeF size, QWidget* parent)>;

    explicit StillShelf(QWidget* parent = nullptr);

    void setItems(std::vector<double> aspects, double width, double target, double gap, CellFactory cell);
    double contentHeight() const { return height_; }
    const std::vector<QWidget*>& cells() const { return cells_; }

    QSize sizeHint() const override;

  private:
    std::vector<QWidget*> cells_;
    double width_ = 0;
    double height_ = 0;
};

} // namespace qm
