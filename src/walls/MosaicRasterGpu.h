#pragma once

#include <QPainter>

#include "walls/MosaicGpu.h"

namespace qm {

// The mosaic's frames drawn with a QPainter, for a wall shown before its GL view can draw (the window's
// first frame, drawn by raster while the GL driver loads): tinted rounded cells, the in-Plex strips, the
// fans' turned cards and the focus ring; soft shadows are left out. Its textures hold no pixels (a fresh
// engine has no poster yet): a textured instance is drawn in its tint. Draws at `origin`.
class MosaicRasterGpu : public MosaicGpu {
  public:
    MosaicRasterGpu(QPainter& painter, QPointF origin) : painter_(painter), origin_(origin) {}

    bool isReady() const override { return true; }
    MosaicTextureId makeTexture(qint64, qint64) override { return ++lastTexture_; }
    void writeTexture(MosaicTextureId, const uchar*, qint64, qint64, qint64, qint64) override {}
    void releaseTexture(MosaicTextureId) override {}
    void setDrawableSize(qint64, qint64) override {}
    bool present(const MosaicFrame& frame) override;

    // Frames drawn so far.
    int frames() const { return frames_; }

  private:
    QPainter& painter_;
    QPointF origin_;
    int frames_ = 0;
    MosaicTextureId lastTexture_ = 0;
};

} // namespace qm
