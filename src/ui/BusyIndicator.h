#pragma once

#include <QTimer>
#include <QWidget>

namespace qm::ui {

// The small spinning indicator of work under way (a sign-in waiting on the browser, a check): an arc
// that turns while the widget is on screen. It is still with reduced motion. Diameter in pixels.
class BusyIndicator : public QWidget {
    Q_OBJECT
  public:
    explicit BusyIndicator(int diameter = 14, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {diameter_, diameter_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int diameter_;
    int angle_ = 0;
    QTimer turn_;
};

} // namespace qm::ui
