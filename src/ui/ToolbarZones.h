#pragma once

#include <QWidget>

class QHBoxLayout;

namespace qm::ui {

// A toolbar's three zones: leading (navigation), centre (the principal control, kept in the middle of
// the bar whatever the sides hold, as long as it fits between them) and trailing (primary actions).
class ToolbarZones : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 44;
    static constexpr int kMargin = 12;
    static constexpr int kSpacing = 8;

    explicit ToolbarZones(QWidget* parent = nullptr);

    void addLeading(QWidget* widget);
    void addCentre(QWidget* widget);
    void addTrailing(QWidget* widget);
    // A fixed gap among the trailing items.
    void addTrailingSpacing(int width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void placeZones();

    QWidget* leading_;
    QWidget* centre_;
    QWidget* trailing_;
};

} // namespace qm::ui
