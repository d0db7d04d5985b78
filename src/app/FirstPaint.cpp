#include "app/FirstPaint.h"

#include <QBackingStore>
#include <QEvent>
#include <QGuiApplication>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <memory>

#include "walls/MosaicGPUView.h"

namespace qm::app {

namespace {

class FirstExpose : public QObject {
  public:
    FirstExpose(QWidget* window, std::function<void()> then)
        : QObject(window), window_(window), then_(std::move(then)) {}
    ~FirstExpose() override { done(); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && window_ && window_->windowHandle() == watched &&
            window_->windowHandle()->isExposed()) {
            paint();
            watched->removeEventFilter(this);
            deleteLater(); // once the compositor's frame is drawn: the server may still be reading ours
            done();
        }
        return false;
    }

  private:
    void done() {
        if (std::function<void()> then = std::exchange(then_, {})) then();
    }

    void paint() {
        store_ = std::make_unique<QBackingStore>(window_->windowHandle());
        const QRect rect(QPoint(), window_->size());
        store_->resize(rect.size());
        store_->beginPaint(rect);
        {
            QPainter painter(store_->paintDevice());
            window_->render(&painter, QPoint(), QRegion(rect), QWidget::DrawWindowBackground);
            paintChildren(painter, window_, rect);
        }
        store_->endPaint();
        store_->flush(rect);
    }

    // Each child shown, inside its parent's part of the window (`clip`, in the window's coordinates), in
    // the order the window stacks them. A GL view drawn into an image would make its context first: a
    // wall's view draws its wall by raster instead, and any other leaves the window's background.
    void paintChildren(QPainter& painter, QWidget* parent, const QRect& clip) {
        for (QObject* child : parent->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (!widget || !widget->isVisible() || widget->isWindow()) continue;
            const QPoint at = widget->mapTo(window_, QPoint());
            const QRect area = clip & QRect(at, widget->size());
            if (area.isEmpty()) continue;
            if (qobject_cast<QOpenGLWidget*>(widget)) {
                if (auto* wall = qobject_cast<MosaicGPUView*>(widget)) {
                    painter.save();
                    painter.setClipRect(area);
                    wall->paintPreview(painter, at);
                    painter.restore();
                }
                continue;
            }
            widget->render(&painter, at, QRegion(area.translated(-at)), {});
            paintChildren(painter, widget, area);
        }
    }

    QPointer<QWidget> window_;
    std::function<void()> then_;
    std::unique_ptr<QBackingStore> store_;
};

} // namespace

void paintFirstFrameByRaster(QWidget* window, std::function<void()> then) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        if (then) then();
        return;
    }
    window->winId(); // the native window, so its expose can be watched
    window->windowHandle()->installEventFilter(new FirstExpose(window, std::move(then)));
}

void showMainWindow(QWidget* window) {
    MosaicGPUView::holdSetUp(true);
    paintFirstFrameByRaster(window, [] { MosaicGPUView::holdSetUp(false); });
    window->show();
}

} // namespace qm::app
