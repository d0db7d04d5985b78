#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace qm::ui {

// The small spinning progress indicator: twelve spokes fading round, turning while shown (held still
// with reduced motion). `size` is its side in pixels.
class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(int size = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    int size_;
    int angle_ = 0;
    QBasicTimer timer_;
};

} // namespace qm::ui
