/*
 * Packs pictures, known by their aspect ratios, into justified rows and places one widget for
 * each. The row breaks are chosen first, then each row's height, then the cell rectangles, which
 * the widget fills through its caller's factory. Breaks and drawn heights rest on the same height
 * formula, so a row is drawn at the height it was judged by unless it falls back to the target.
 */
#include "browse/StillShelf.h"

#include <cmath>
#include <limits>

namespace qm {

namespace stillShelf {

double heightFor(qsizetype k, double sum, double width, double gap) {
    if (k < 1 || !(sum > 0) || !(width > 0)) return std::numeric_limits<double>::infinity();
    // Solves height * sum + gap * (k - 1) = width. Two items of aspect 1.5 with width 610 and gap
    // 10 give (610 - 10) / 3 = 200.
    return (width - gap * double(k - 1)) / sum;
}

std::vector<Row> rows(const std::vector<double>& aspects, double width, double target, double gap) {
    std::vector<Row> out;
    const qsizetype count = qsizetype(aspects.size());
    qsizetype start = 0;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        // With width 610, gap 10, target 220 and three aspects of 1.5, the first item alone gives
        // about 407 and stays open, the second brings 200 and closes the row, and the third is
        // left over.
        const double h = heightFor(i - start + 1, sum + aspects[size_t(i)], width, gap);
        if (h > target) {
            sum += aspects[size_t(i)];
            continue;
        }
        if (i > start) {
            const double hPrev = heightFor(i - start, sum, width, gap);
            if (hPrev - target < target - h) {
                out.emplace_back(start, i);
                // Item i may already be below the target by itself. The next item then finds hPrev
                // - target negative, so the row closes with that single item.
                start = i;
                sum = aspects[size_t(i)];
                continue;
            }
        }
        out.emplace_back(start, i + 1);
        start = i + 1;
        sum = 0;
    }
    // Items that never brought their row down to the target form the last row.
    if (start < count) out.emplace_back(start, count);
    return out;
}

double rowHeight(const std::vector<double>& aspects, Row row, bool isLast, double width, double target,
                 double gap) {
    double sum = 0;
    for (qsizetype i = row.first; i < row.second; ++i)
        sum += aspects[size_t(i)];
    const double h = heightFor(row.second - row.first, sum, width, gap);
    if (!std::isfinite(h)) return target;
    // Keeps a short last row from being blown up: a lone 1.5 would span 610 at about 407 but is
    // drawn at 220.
    if (isLast && h > target) return target;
    return h;
}

std::vector<Cell> layout(const std::vector<double>& aspects, double width, double target, double gap,
                         double* height) {
    std::vector<Cell> cells;
    const std::vector<Row> rs = rows(aspects, width, target, gap);
    double y = 0;
    for (size_t r = 0; r < rs.size(); ++r) {
        const double h = rowHeight(aspects, rs[r], r + 1 == rs.size(), width, target, gap);
        double rowWidth = 0;
        for (qsizetype i = rs[r].first; i < rs[r].second; ++i)
            rowWidth += aspects[size_t(i)] * h + (i > rs[r].first ? gap : 0);
        // Zero for a row that spans the width. The lone 1.5 at height 220 is 330 wide and starts
        // at (610 - 330) / 2 = 140.
        double x = (width - rowWidth) / 2;
        for (qsizetype i = rs[r].first; i < rs[r].second; ++i) {
            const double w = aspects[size_t(i)] * h;
            cells.push_back({i, QRectF(x, y, w, h)});
            x += w + gap;
        }
        y += h + (r + 1 < rs.size() ? gap : 0);
    }
    if (height) *height = y;
    return cells;
}

} // namespace stillShelf

StillShelf::StillShelf(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void StillShelf::setItems(std::vector<double> aspects, double width, double target, double gap, CellFactory cell) {
    // Hidden at once, deleted once the event that asked for the new layout is done.
    for (QWidget* w : cells_) {
        w->hide();
        w->deleteLater();
    }
    cells_.clear();
    width_ = width;
    const auto laid = stillShelf::layout(aspects, width, target, gap, &height_);
    for (const stillShelf::Cell& c : laid) {
        QWidget* w = cell(c.index, c.rect.size(), this);
        // toAlignedRect rounds outward, so the widget is never smaller than its cell, while the
        // factory was given the unrounded size.
        w->setGeometry(c.rect.toAlignedRect());
        // A child added to a parent that is already visible stays hidden until it is shown.
        w->show();
        cells_.push_back(w);
    }
    setFixedSize(int(std::ceil(std::max(width, 0.0))), int(std::ceil(height_)));
    updateGeometry();
}

// Rounds as setItems does, so the hint agrees with the fixed size; before the first items it is 0
// by 0.
QSize StillShelf::sizeHint() const {
    return QSize(int(std::ceil(std::max(width_, 0.0))), int(std::ceil(height_)));
}

} // namespace qm
