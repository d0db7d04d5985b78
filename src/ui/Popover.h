#pragma once

#include <QPointer>
#include <QWidget>

namespace qm::ui {

// A popover: a popup panel below an anchor, its arrow at the middle of the anchor's bottom edge. It
// closes when the user clicks outside it (or presses Escape) and when close() is called, never because
// its content became empty: it then keeps its padding and waits. Its size follows the content's.
class Popover : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kArrowHeight = 8;
    static constexpr int kRadius = 10;

    explicit Popover(QWidget* parent = nullptr);

    // The popover takes the content over; `padding` surrounds it.
    void setContent(QWidget* content, int padding = 14);
    QWidget* content() const { return content_; }
    void showBelow(QWidget* anchor);
    // Follows the anchor and the content's size.
    void reposition();

  Q_SIGNALS:
    void closed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> content_;
    QPointer<QWidget> anchor_;
};

} // namespace qm::ui
