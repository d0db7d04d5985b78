#pragma once

#include <QWidget>

#include "walls/MosaicHost.h"

namespace qm {

// Where a wall stands when its window cannot show OpenGL (the offscreen platform): a plain widget in the
// window's background colour that hosts no engine, so the wall's bridge deals into nothing and its chrome
// and labels stay empty.
class MosaicPlaceholderView : public QWidget, public MosaicHost {
    Q_OBJECT
  public:
    explicit MosaicPlaceholderView(QWidget* parent = nullptr);

    MosaicEngine* engine() const override { return nullptr; }
    bool isShowing() const override { return isShowing_; }
    void setShowing(bool showing) { isShowing_ = showing; }
    qreal backingScale() const override;
    QSizeF boundsSize() const override { return QSizeF(size()); }
    void setFrameTick(std::function<void()>) override {}

  private:
    bool isShowing_ = true;
};

} // namespace qm
