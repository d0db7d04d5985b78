#pragma once

#include <QPointer>
#include <QWidget>

#include "pickers/StreamPickerModel.h"

namespace qm::pickers {

// One source of the stream picker, in the grid or the "Other" list (which adds a short tag): its marks,
// name and badges, and its seeders and size in fixed columns so the figures of a column line up. A click
// selects it, a double click confirms it; the pointer over it drives the details card, reported in the
// coordinates of `area` (the grid's scroll view). It reads the sheet's state when it paints.
class SourceCell : public QWidget {
    Q_OBJECT
  public:
    SourceCell(StreamPickerModel& model, StreamPickerProcessor::Choice choice, QString tag, QWidget* area,
               QWidget* parent = nullptr);

    const StreamPickerProcessor::Choice& choice() const { return choice_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {60, sizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    StreamPickerModel& model_;
    StreamPickerProcessor::Choice choice_;
    QString tag_;
    QPointer<QWidget> area_;
};

} // namespace qm::pickers
