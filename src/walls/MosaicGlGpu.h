#pragma once

#include <array>
#include <functional>
#include <vector>

#include "walls/MosaicGpu.h"

class QColor;
class QOpenGLContext;
class QOpenGLFunctions_3_3_Core;

namespace qm {

// The mosaic's GPU on OpenGL 3.3 core: the instanced-quad pipeline, BGRA textures and three instance
// buffers matching the renderer's ring. Every call needs the view's context current. present() uploads
// the frame's records and asks for a paint; paint() (from the widget's paintGL) draws the frame last
// presented, so a window repaint shows it again without a new frame.
class MosaicGlGpu final : public MosaicGpu {
  public:
    explicit MosaicGlGpu(std::function<void()> requestPaint);
    ~MosaicGlGpu() override;

    // Compiles the pipeline on the current context; false (and not ready) when it is not OpenGL 3.3
    // core or better, or the shaders do not build.
    bool initialize(QOpenGLContext* context);
    // Frees every GL object while the context is still current (the context is going).
    void teardown();
    // A software renderer (Mesa's llvmpipe) builds a variant of the pipeline for each kind of texture a
    // draw samples (its sides powers of two or not) and for one instance or several, the first time a
    // draw needs it: tens of milliseconds of the calling thread each, inside a frame. This draws the next
    // of those kinds once, unseen (a clear record of one pixel), into the framebuffer bound, so they are
    // built one at a time before the wall needs them; false once every kind is drawn. Context current.
    bool prepareNextVariant();
    bool variantsPrepared() const;
    // Clears to the background and draws the last frame. The drawable keeps its top-left corner at the
    // framebuffer's while a resize is still on its way to the engine.
    void paint(qint64 framebufferHeight, const QColor& background);

    bool isReady() const override { return ready_; }
    MosaicTextureId makeTexture(qint64 width, qint64 height) override;
    void writeTexture(MosaicTextureId texture, const uchar* pixels, qint64 width, qint64 top, qint64 rows,
                      qint64 stride) override;
    void releaseTexture(MosaicTextureId texture) override;
    void setDrawableSize(qint64 pixelWidth, qint64 pixelHeight) override;
    bool present(const MosaicFrame& frame) override;

  private:
    void deleteTextures(std::vector<quint32>& names);

    std::function<void()> requestPaint_;
    QOpenGLFunctions_3_3_Core* gl_ = nullptr;
    bool ready_ = false;
    int variantsMade_ = 0;
    quint32 program_ = 0, vao_ = 0;
    std::array<quint32, 3> buffers_{};
    std::array<qint64, 3> bufferBytes_{};
    int uView_ = -1, uPointsPerPixel_ = -1, uTexture_ = -1;
    qint64 pixelWidth_ = 1, pixelHeight_ = 1;
    bool hasFrame_ = false;
    int slot_ = 0;
    float viewWidth_ = 1, viewHeight_ = 1;
    std::vector<MosaicDrawRun> runs_;
    // A released texture may still be named by the frame on screen, which a repaint draws again: it is
    // deleted once a frame made after its release has been presented.
    std::vector<quint32> released_, releasedBeforeLastFrame_;
    std::vector<uchar> repack_;
};

} // namespace qm
