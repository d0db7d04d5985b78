#pragma once

#include <QWidget>

class QEnterEvent;
class QEvent;
class QMouseEvent;

namespace qm::ui {

// A widget that is one button as a whole: a left click released inside it emits `clicked`, and the
// pointer over it makes it hovered (repainted, and told through `hoverChanged`). It is a plain widget,
// not a QAbstractButton, so labels inside it keep their palette colours. An inert one (a row that offers
// nothing yet) is never hovered and ignores clicks.
class ClickableWidget : public QWidget {
    Q_OBJECT
  public:
    explicit ClickableWidget(QWidget* parent = nullptr);

    bool isHovered() const { return hovered_; }
    void setHovered(bool hovered);
    bool isInert() const { return inert_; }
    void setInert(bool inert);
    // What a click does: emits `clicked` unless inert.
    void click();

  Q_SIGNALS:
    void clicked();

  protected:
    // After the hover state changed; the widget is repainted either way.
    virtual void hoverChanged() {}
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool hovered_ = false;
    bool inert_ = false;
};

} // namespace qm::ui
