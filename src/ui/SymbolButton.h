#pragma once

#include <QAbstractButton>
#include <QColor>

#include "ui/Icons.h"

namespace qm::ui {

// A button that is a symbol: drawn in one colour at a size, centred in a frame whose whole rectangle
// takes clicks, optionally on a circle (bordered, or filled with a colour). Dimmed when disabled.
// Without a text of its own, its tooltip is what a screen reader says of it, unless it was given an
// accessible name.
class SymbolButton : public QAbstractButton {
    Q_OBJECT
  public:
    SymbolButton(Symbol symbol, int symbolSize, QSize frame, QWidget* parent = nullptr);

    void setSymbol(Symbol symbol);
    Symbol symbol() const { return symbol_; }
    void setColour(const QColor& colour);
    QColor colour() const { return colour_; }
    // A thin circle around the symbol.
    void setBordered(bool bordered);
    // A filled circle behind the symbol (invalid: none).
    void setFill(const QColor& fill);
    QColor fill() const { return fill_; }
    void setFrameSize(QSize frame);

    QSize sizeHint() const override { return frame_; }
    QSize minimumSizeHint() const override { return frame_; }

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    Symbol symbol_;
    int symbolSize_;
    QSize frame_;
    QColor colour_;
    QColor fill_;
    bool bordered_ = false;
    bool hovered_ = false;
    QString nameFromTooltip_; // the accessible name the tooltip gave it
};

} // namespace qm::ui
