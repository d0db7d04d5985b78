#include "walls/MosaicGPUView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QThread>
#include <QTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <future>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>
#endif

#include "walls/MosaicGPUTexture.h"
#include "walls/MosaicGlGpu.h"
#include "walls/MosaicRasterGpu.h"

namespace qm {

namespace {

// Makes the view's context current for a scope unless it already is (inside initializeGL or resizeGL).
class CurrentContext {
  public:
    explicit CurrentContext(QOpenGLWidget* view)
        : view_(view), made_(view->context() && QOpenGLContext::currentContext() != view->context()) {
        if (made_) view_->makeCurrent();
    }
    ~CurrentContext() {
        if (made_) view_->doneCurrent();
    }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

  private:
    QOpenGLWidget* view_;
    bool made_;
};

// A line of a scrolling gesture that reports no pixel deltas, in points.
constexpr float kPointsPerLine = 16;

} // namespace

MosaicGPUView::MosaicGPUView(QWidget* parent, Options options)
    : QOpenGLWidget(parent), options_(std::move(options)), gpu_(std::make_unique<MosaicGlGpu>([this] {
          paintAsked_ = true;
          update();
      })) {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setAlphaBufferSize(8);
    setFormat(format);
    setMouseTracking(true);
    // A wall is a stop of the window's Tab chain: its keys move the focus from poster to poster.
    setFocusPolicy(Qt::StrongFocus);
    // Once a frame is on screen, the textures the next uploads will need are made.
    connect(this, &QOpenGLWidget::frameSwapped, this, &MosaicGPUView::makeTexturesAhead);
}

MosaicGPUView::~MosaicGPUView() {
    stopLink();
    clock_.reset();
    if (context()) QObject::disconnect(context(), nullptr, this, nullptr);
    makeCurrent();
    engine_.reset(); // once no bake that may still append to its arrivals is running
    gpu_->teardown();
    doneCurrent();
}

void MosaicGPUView::setShowing(bool showing) {
    if (isShowing_ == showing) return;
    isShowing_ = showing;
    if (clock_) clock_->setPaused(!showing);
}

void MosaicGPUView::setTopInset(float inset) {
    inset = std::max(inset, 0.0f);
    if (topInset_ == inset) return;
    topInset_ = inset;
    pushSize();
}

qreal MosaicGPUView::backingScale() const {
    return window() && window()->windowHandle() ? devicePixelRatioF() : 2.0;
}

namespace {
struct HeldSetUp {
    bool held = false;
    QList<QPointer<MosaicGPUView>> waiting;
};
HeldSetUp& heldSetUp() {
    static HeldSetUp held;
    return held;
}
} // namespace

void MosaicGPUView::holdSetUp(bool held) {
    HeldSetUp& state = heldSetUp();
    state.held = held;
    if (held) return;
    // Those on screen at once; the others one at a time on later turns of the event loop, so each is
    // ready (its first frame drawn) before it is first shown, and none delays the first frames.
    const QList<QPointer<MosaicGPUView>> waiting = std::exchange(state.waiting, {});
    for (const QPointer<MosaicGPUView>& view : waiting) {
        if (!view || view->context()) continue;
        if (view->isVisible())
            view->setUpHeld();
        else
            QTimer::singleShot(0, view, &MosaicGPUView::setUpHeld);
    }
}

void MosaicGPUView::waitForSetUp() {
    QList<QPointer<MosaicGPUView>>& waiting = heldSetUp().waiting;
    if (!waiting.contains(this)) waiting.append(this);
}

void MosaicGPUView::setUpHeld() {
    if (context() || heldSetUp().held || size().isEmpty() || !window()->windowHandle()) return;
    QResizeEvent resize(size(), size());
    QOpenGLWidget::resizeEvent(&resize);
}

bool MosaicGPUView::event(QEvent* event) {
    // A GL view is set up when shown, painted, resized, or put into a shown window; while set-up is held
    // it waits until it is let go.
    const bool setsUp = event->type() == QEvent::Show || event->type() == QEvent::WindowChangeInternal ||
                        event->type() == QEvent::Paint;
    if (setsUp && !context() && heldSetUp().held) {
        // Only what would have set it up now waits: a view put into a window hidden on purpose would not.
        if (event->type() != QEvent::WindowChangeInternal || !isHidden()) waitForSetUp();
        // A GL view's paint event sets it up: it paints nothing until then.
        return event->type() == QEvent::Paint || QWidget::event(event);
    }
    const bool handled = QOpenGLWidget::event(event);
    // On another screen the backing scale may differ: the engine gets the size again with it.
    if (event->type() == QEvent::ScreenChangeInternal) pushSize();
    return handled;
}

bool MosaicGPUView::platformShowsOpenGL(QStringView platformName) {
    // Platforms that draw windows into memory images: they may still make a GL context (the offscreen
    // one does on an X display), but a window there cannot show a GL widget, and one in it crashes the
    // window's first flush.
    static constexpr std::array<QStringView, 4> rasterOnly{u"offscreen", u"minimal", u"vnc", u"linuxfb"};
    return std::find(rasterOnly.begin(), rasterOnly.end(), platformName) == rasterOnly.end();
}

namespace {
// The sanitizer build's leak check runs after the display has closed, which unloads the GL driver
// (Mesa's *_dri.so) and with it the only pointers to the few blocks the driver keeps for the process: the
// check then reports those from a module it can no longer name. The drivers loaded by then stay to the
// end, so what they keep is theirs, reachable, as in every other run. Nothing changes in other builds.
void keepGlDriversForTheLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
    static bool registered = false;
    if (std::exchange(registered, true)) return;
    // Post routines run before the application closes its display.
    qAddPostRoutine([] {
        std::vector<std::string> drivers;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* out) {
                const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
                if (name.ends_with("_dri.so"))
                    static_cast<std::vector<std::string>*>(out)->emplace_back(name);
                return 0;
            },
            &drivers);
        for (const std::string& driver : drivers)
            dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
#endif
}

bool probeOpenGL() {
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QOpenGLContext probe;
    probe.setFormat(format);
    return probe.create() && probe.format().version() >= qMakePair(3, 3);
}

std::shared_future<bool>& openGLProbe() {
    static std::shared_future<bool> probe;
    return probe;
}
} // namespace

void MosaicGPUView::prepareOpenGL() {
    keepGlDriversForTheLeakCheck();
    std::shared_future<bool>& probe = openGLProbe();
    if (probe.valid()) return;
    if (!platformShowsOpenGL(QGuiApplication::platformName())) {
        std::promise<bool> none;
        none.set_value(false);
        probe = none.get_future().share();
        return;
    }
    probe = std::async(std::launch::async, probeOpenGL).share();
}

bool MosaicGPUView::openGLAvailable() {
    prepareOpenGL();
    return openGLProbe().get();
}

void MosaicGPUView::initializeGL() {
    keepGlDriversForTheLeakCheck();
    // The context is made again when the widget moves to another window: the textures go with the old
    // one, and the engine keeps its wall and asks for its posters again.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &MosaicGPUView::contextGoing,
            Qt::DirectConnection);
    if (!gpu_->initialize(context())) return;
    if (engine_ && !engine_->renderer().restoreDevice()) {
        stopLink();
        engine_.reset();
    }
    setUpEngine();
    // A new context: the wall is drawn anew and its posters asked for again.
    wakeLink();
    // Its pipeline's variants are built one per turn of the event loop from the next on (the view's
    // framebuffer is made once this returns), not inside the frames that first need them.
    QTimer::singleShot(0, this, &MosaicGPUView::prepareVariant);
}

bool MosaicGPUView::variantsPrepared() const {
    return gpu_->variantsPrepared();
}

void MosaicGPUView::prepareVariant() {
    if (!context() || !gpu_->isReady()) return;
    makeCurrent();
    const bool more = gpu_->prepareNextVariant();
    doneCurrent();
    if (more) QTimer::singleShot(0, this, &MosaicGPUView::prepareVariant);
}

void MosaicGPUView::contextGoing() {
    CurrentContext current(this);
    if (engine_) engine_->renderer().loseDevice();
    gpu_->teardown();
}

void MosaicGPUView::resizeGL(int, int) {
    pushSize();
}

void MosaicGPUView::paintGL() {
    // A GL widget is composited under the window's other widgets, so nothing shows through it: where no
    // poster is drawn it shows the window's own background colour.
    const QColor background = palette().color(QPalette::Window);
    if (gpu_->isReady()) {
        gpu_->paint(qint64(std::lround(height() * devicePixelRatioF())), background);
        return;
    }
    QOpenGLFunctions* f = context()->functions();
    f->glClearColor(background.redF(), background.greenF(), background.blueF(), 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
}

MosaicEngine::Size MosaicGPUView::engineSize() const {
    return {float(width()), float(height()), float(backingScale()), topInset_};
}

std::unique_ptr<MosaicEngine> MosaicGPUView::makeEngine(MosaicGpu& gpu) const {
    const MosaicEngine::Size size = engineSize();
    std::unique_ptr<MosaicEngine> engine =
        MosaicEngine::create(size.width, size.height, size.scale, gpu, cellShape, fan, options_.time);
    // The first size post carries the top inset, so a wall that is never resized still gets it.
    if (engine) engine->postSize(size);
    return engine;
}

void MosaicGPUView::setUpEngine() {
    if (engine_ || width() <= 1 || height() <= 1 || !gpu_->isReady()) return;
    {
        CurrentContext current(this);
        engine_.reset(makeEngine(*gpu_).release());
    }
    if (!engine_) return;
    engine_->renderer().setTexturesAhead(true);
    // Posters arrive from the bake queue's thread: their ring wakes the clock from the main thread's event
    // loop (a queued call to a view that is gone is dropped with it; the view outlives every bake).
    engine_->setDoorbell([this] {
        if (QThread::currentThread() == thread()) {
            wakeLink();
            return;
        }
        QMetaObject::invokeMethod(
            this, [this] { wakeLink(); }, Qt::QueuedConnection);
    });
    startLink();
}

bool MosaicGPUView::paintPreview(QPainter& painter, QPointF at) const {
    if (!previewWall_ || width() <= 1 || height() <= 1) return false;
    std::optional<MosaicEngine::PostedWall> wall = previewWall_();
    if (!wall) return false;
    MosaicRasterGpu gpu(painter, at);
    const std::unique_ptr<MosaicEngine> engine = makeEngine(gpu);
    if (!engine) return false;
    engine->postWall(std::move(*wall));
    engine->frame();
    return gpu.frames() > 0;
}

void MosaicGPUView::pushSize() {
    if (!engine_) {
        setUpEngine();
        return;
    }
    if (width() <= 1 || height() <= 1) return;
    engine_->postSize(engineSize());
}

void MosaicGPUView::startLink() {
    if (!engine_ || !isVisible()) return;
    if (!clock_)
        clock_ = options_.frameClock ? options_.frameClock(this) : std::make_unique<ScreenFrameClock>(this);
    if (clock_->isRunning()) return;
    clock_->setPaused(!isShowing_);
    clock_->start([this] { displayTick(); });
}

void MosaicGPUView::stopLink() {
    if (clock_) clock_->stop();
}

void MosaicGPUView::resizeEvent(QResizeEvent* event) {
    // A GL view makes its context, its framebuffer and its wall at its first resize: while set-up is held
    // it waits. One not shown gets a resize only when its window is drawn into an image (the first frame):
    // that one is set up when it is shown, as it would have been.
    if (!context() && heldSetUp().held) {
        if (isVisible()) waitForSetUp();
        return;
    }
    QOpenGLWidget::resizeEvent(event);
}

void MosaicGPUView::showEvent(QShowEvent* event) {
    QOpenGLWidget::showEvent(event);
    // A view that comes back to a window gets its frames again; without them the wall would freeze.
    if (engine_) {
        startLink();
    } else {
        setUpEngine();
    }
}

void MosaicGPUView::hideEvent(QHideEvent* event) {
    QOpenGLWidget::hideEvent(event);
    stopLink();
}

void MosaicGPUView::displayTick() {
    if (engine_) {
        if (std::exchange(slept_, false)) engine_->resume(clock_->interval());
        makeCurrent();
        paintAsked_ = false;
        engine_->frame();
        // A frame that drew nothing leaves its time to making textures; one that drew makes them once it
        // is on screen.
        if (!paintAsked_) makeTexturesAhead();
        doneCurrent();
    }
    if (frameTick_) frameTick_();
    restIfIdle();
}

void MosaicGPUView::restIfIdle() {
    if (!engine_ || !clock_ || texturesWanted_) return;
    const std::optional<MosaicEngine::Rest> rest = engine_->rest();
    if (!rest) return;
    clock_->sleep(rest->wakeIn);
    slept_ = clock_->isAsleep();
}

void MosaicGPUView::wakeLink() {
    if (clock_ && clock_->isAsleep()) clock_->wake();
}

void MosaicGPUView::makeTexturesAhead() {
    texturesWanted_ = false;
    if (!engine_ || !gpu_->isReady()) return;
    CurrentContext current(this);
    // At least one, more while the next one, as long as the longest so far, still ends within 2 ms: on a
    // software GL one allocation can take several milliseconds, none of them inside a frame.
    constexpr qint64 kBudgetNs = 2'000'000;
    QElapsedTimer timer;
    timer.start();
    qint64 longest = 0;
    for (qint64 start = 0; start == 0 || start + longest < kBudgetNs; start = timer.nsecsElapsed()) {
        if (!engine_->renderer().prepareTexture(MosaicEngine::kUploadPerFrameBytes)) return;
        longest = std::max(longest, timer.nsecsElapsed() - start);
    }
    // Out of time with the pool not yet stocked: the next frames make the rest.
    texturesWanted_ = true;
    wakeLink();
}

void MosaicGPUView::wheelEvent(QWheelEvent* event) {
    if (!engine_) return QOpenGLWidget::wheelEvent(event);
    event->accept();
    // The system's inertial scrolling is left out: the engine coasts on its own.
    if (event->phase() == Qt::ScrollMomentum) return;
    // A positive entry moves the content up, towards larger offsets.
    if (event->pixelDelta().isNull() && event->phase() == Qt::NoScrollPhase) {
        // A wheel of notches: a notch is the desktop's lines per notch (three unless set otherwise) in rows
        // of the wall, as Qt's own lists scroll a notch by that many items; the engine glides there.
        const float rows = -float(event->angleDelta().y()) / 120.0f * float(QApplication::wheelScrollLines());
        if (rows != 0) engine_->postWheelRows(rows);
        return;
    }
    // A gesture (a touchpad) in points; one that gives no pixel deltas, by lines of 16 points.
    const float dy = event->pixelDelta().isNull() ? float(event->angleDelta().y()) / 120.0f * kPointsPerLine
                                                  : float(event->pixelDelta().y());
    engine_->postScroll(-dy, event->phase() == Qt::ScrollEnd);
}

void MosaicGPUView::mouseMoveEvent(QMouseEvent* event) {
    QOpenGLWidget::mouseMoveEvent(event);
    // Like a tracking area active in the key window: a window in the background does not hover.
    if (!engine_ || !isActiveWindow()) return;
    engine_->postPointer(MosaicPoint{float(event->position().x()), float(event->position().y())});
}

void MosaicGPUView::leaveEvent(QEvent* event) {
    QOpenGLWidget::leaveEvent(event);
    if (engine_) engine_->postPointerLeft();
}

void MosaicGPUView::mousePressEvent(QMouseEvent* event) {
    // Before the context menu the owner attached opens: the engine then holds the hovered cell.
    if (engine_ && event->button() == Qt::RightButton) engine_->setMenuOpening();
    QOpenGLWidget::mousePressEvent(event);
}

} // namespace qm
