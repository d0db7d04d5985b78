#pragma once

#include <QSizeF>

#include <functional>

namespace qm {

class MosaicEngine;

// What a wall's bridge needs of the view its engine lives in: the engine (none until the view has a GL
// context and a size), whether the wall is on screen, the backing scale and the view's size, and a call
// after every frame. MosaicGPUView is one; tests stand in a host over an engine of their own.
class MosaicHost {
  public:
    virtual ~MosaicHost() = default;
    virtual MosaicEngine* engine() const = 0;
    virtual bool isShowing() const = 0;
    // The window's device pixel ratio, 2 without a window.
    virtual qreal backingScale() const = 0;
    virtual QSizeF boundsSize() const = 0;
    virtual void setFrameTick(std::function<void()> tick) = 0;
};

} // namespace qm
