#pragma once

#include <QOpenGLWidget>

#include <functional>
#include <memory>
#include <optional>

#include "walls/MosaicEngine.h"
#include "walls/MosaicFrameClock.h"
#include "walls/MosaicGPUTexture.h"
#include "walls/MosaicHost.h"

namespace qm {

class MosaicGlGpu;

// The widget every poster wall is drawn in. It owns the wall's engine (made once it has a GL context
// and a size above 1 × 1 point), drives it from a frame clock on the screen's refresh, and turns wheel,
// pointer and right-button events into posts to the engine's inbox. It decides nothing about what the
// wall shows: a bridge owns the view, posts walls and posters, and reads what the engine publishes.
// While the engine is at rest the clock sleeps: any post to the engine (input, a wall, a poster, a
// resize), a new GL context or a timed change the engine names wakes it.
class MosaicGPUView : public QOpenGLWidget, public MosaicHost {
    Q_OBJECT

  public:
    struct Options {
        MosaicFrameClockFactory frameClock; // default: ScreenFrameClock
        MosaicTimeSource time;              // default: the monotonic clock
    };

    explicit MosaicGPUView(QWidget* parent = nullptr, Options options = {});
    // Whether a window of this program can show the view: the platform draws GL widgets and gives an
    // OpenGL 3.3 core context. Where it does not (the offscreen platform), a wall must not make the view:
    // a GL widget there brings its whole window down. Waits for prepareOpenGL's answer, or finds out now.
    static bool openGLAvailable();
    // Finds out on a worker thread, as soon as the application exists: the first context loads the GL
    // driver (with a software renderer, its compiler), which takes longer than making the window, and a
    // window with GL views cannot be drawn before it is loaded.
    static void prepareOpenGL();
    static bool platformShowsOpenGL(QStringView platformName);
    // While held, views make no GL context yet (a context, its framebuffer and the wall's shaders cost
    // tens of milliseconds each under a software renderer); once let go, those on screen are set up at
    // once and the others that would have been set up meanwhile on the following turns of the event
    // loop. The program holds them until its window's first frame is on screen.
    static void holdSetUp(bool held);
    ~MosaicGPUView() override;

    MosaicEngine* engine() const override { return engine_.get(); }
    qreal backingScale() const override;
    QSizeF boundsSize() const override { return QSizeF(size()); }
    // Called after every engine frame, for an owner that needs per-frame work on the main thread.
    void setFrameTick(std::function<void()> tick) override { frameTick_ = std::move(tick); }
    // Handed to the engine when it is made; set them before the view is first shown.
    std::optional<MosaicEngine::CellShape> cellShape;
    std::optional<MosaicEngine::Fan> fan;

    // Whether the wall is on screen; false pauses the frames (no drawing, no poster requests).
    bool isShowing() const override { return isShowing_; }
    void setShowing(bool showing);
    // The height of chrome laid over the top of the wall, posted with the size (a fan wall keeps its
    // first row below it).
    void setTopInset(float inset);
    bool hasFrameClock() const { return clock_ && clock_->isRunning(); }
    // Whether the variants of its GL pipeline are all built, ahead of the frames that need them.
    bool variantsPrepared() const;

    // What the wall shows first, asked when its window is drawn by raster before the view is set up: the
    // wall the owner holds for the engine, or none (the view's place then shows the window's background).
    using PreviewWall = std::function<std::optional<MosaicEngine::PostedWall>()>;
    void setPreviewWall(PreviewWall wall) { previewWall_ = std::move(wall); }
    // Draws that wall's first frame by raster, the view's top-left at `at`, as an engine of its own
    // would lay it out at the view's size (cells in their placeholder tints, no posters yet). False when
    // there is no wall to show.
    bool paintPreview(QPainter& painter, QPointF at) const;

  protected:
    bool event(QEvent* event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    // Sets up a view held back, now that views may be set up.
    void setUpHeld();
    // Held back until set-up is let go (once however often it is asked).
    void waitForSetUp();
    // What the engine is told of the view's size.
    MosaicEngine::Size engineSize() const;
    // An engine on `gpu` at the view's size, told of the size (and the top inset) at once.
    std::unique_ptr<MosaicEngine> makeEngine(MosaicGpu& gpu) const;
    void setUpEngine();
    void pushSize();
    void startLink();
    void stopLink();
    void displayTick();
    // After a frame: the clock sleeps while the engine is at rest and no texture is left to make ahead.
    void restIfIdle();
    // Something may change a frame: a sleeping clock ticks again.
    void wakeLink();
    void contextGoing();
    void makeTexturesAhead();
    // Builds the next variant of the GL pipeline ahead of the frames (see MosaicGlGpu), and asks for the
    // one after on the next turn.
    void prepareVariant();

    Options options_;
    PreviewWall previewWall_;
    std::unique_ptr<MosaicGlGpu> gpu_;
    // Goes only after the bakes queued for it: when the view goes, and when a new context cannot be
    // restored.
    std::unique_ptr<MosaicEngine, MosaicEngineAfterBakes> engine_;
    std::unique_ptr<MosaicFrameClock> clock_;
    std::function<void()> frameTick_;
    bool isShowing_ = true;
    bool paintAsked_ = false;     // the engine's frame presented
    bool slept_ = false;          // the clock slept since the engine's last frame
    bool texturesWanted_ = false; // the pool would take more textures made ahead
    float topInset_ = 0;
};

} // namespace qm
