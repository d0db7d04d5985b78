#pragma once

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QWidget>

#include "ui/Animator.h"
#include "ui/Icons.h"

namespace qm::ui {

// A segmented control: one segment per choice, the chosen one on a raised thumb that slides between
// them. A compact control shows each segment's symbol instead of its text (the text stays the
// segment's accessible name and becomes its tooltip); the change of form animates the segments'
// widths. Each segment is a button of its own, so keyboard and assistive technology reach it.
class SegmentedControl : public QWidget {
    Q_OBJECT
  public:
    struct Segment {
        QString text;
        Symbol symbol;
    };
    static constexpr int kHeight = 28;

    explicit SegmentedControl(QList<Segment> segments, QWidget* parent = nullptr);

    int currentIndex() const { return current_; }
    // Chooses a segment (no signal when it is already the current one).
    void setCurrentIndex(int index);
    bool isCompact() const { return compact_; }
    void setCompact(bool compact, Spring spring = Spring{0.2, 1.0});
    int count() const { return int(buttons_.size()); }
    QAbstractButton* segmentButton(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  Q_SIGNALS:
    // The user chose a segment (or setCurrentIndex chose another).
    void currentIndexChanged(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    class SegmentButton;
    int segmentWidth(int index, double compactness) const;
    void layoutSegments();

    QList<Segment> segments_;
    QList<SegmentButton*> buttons_;
    int current_ = 0;
    bool compact_ = false;
    Animator compactness_; // 0 = text, 1 = symbols
    Animator thumb_;       // the thumb's place, in segments
};

} // namespace qm::ui
