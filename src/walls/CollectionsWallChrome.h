#pragma once

#include <QAbstractButton>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "ui/Animator.h"
#include "walls/CollectionsWallBridge.h"
#include "walls/CollectionsWallChromeModel.h"

namespace qm {

namespace ui {
class PlexVerbPill;
}

// The titles of the lists under their fans, moved with the wall's scroll; never takes the pointer.
class CollectionsWallLabels : public QWidget {
    Q_OBJECT
  public:
    explicit CollectionsWallLabels(CollectionsWallBridge& bridge, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    CollectionsWallBridge& bridge_;
};

// The round button over a hovered list that shows and chooses how many titles the list keeps.
class CollectionsWallSizeButton : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int kSide = 34;
    explicit CollectionsWallSizeButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {kSide, kSide}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The layer over the hovered list: the verb pill at its bottom centre and the size picker in its top
// trailing corner, following the list on a spring. Only the two controls take the pointer; moving onto
// them keeps the list hovered (the pointer is still over its cell).
class CollectionsWallChrome : public QWidget {
    Q_OBJECT
  public:
    static constexpr ui::Spring kFollow{0.16, 1.0};

    // `wall`: the GL view the controls stand over (its coordinates are the bridge's).
    CollectionsWallChrome(CollectionsWallBridge& bridge, CollectionsWallChromeModel& model, QWidget* wall,
                          QWidget* parent = nullptr);

    ui::PlexVerbPill* verbPill() const { return verb_; }
    CollectionsWallSizeButton* sizeButton() const { return size_; }
    // The size menu while it is open.
    QMenu* sizeMenu() const { return menu_; }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();
    void place();
    // The verb at the bottom centre at its own width, the size in the top-trailing corner, and the
    // mask around them.
    void layoutControls();
    void openSizeMenu();
    void forwardPointer(QWidget* control, QEvent* event);

    CollectionsWallBridge& bridge_;
    CollectionsWallChromeModel& model_;
    QWidget* wall_;
    ui::PlexVerbPill* verb_;
    CollectionsWallSizeButton* size_;
    QPointer<QMenu> menu_;
    ui::Animator x_, y_;
    std::optional<QRectF> shownRect_;
};

} // namespace qm
