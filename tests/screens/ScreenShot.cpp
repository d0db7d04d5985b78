#include "screens/ScreenShot.h"

#include <QApplication>
#include <QDir>
#include <QOpenGLWidget>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ui/Accessibility.h"
#include "ui/Theme.h"

namespace qm::screens {

namespace {
// Once per run: the program's look, animations at their end, and an empty folder for the PNGs.
class ScreensEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        ui::Theme::applyAppearance(*qApp);
        ui::Accessibility::setReduceMotion(true);
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
    }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ScreensEnvironment);

void settle() {
    for (int i = 0; i < 3; ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// Framebuffers of GL widgets are not part of a widget's grab: draw each over its place, then the widgets
// stacked above it (later siblings of it or of its parents) again over the frame, as the window shows them.
void drawGLChildren(QWidget& root, QImage& image) {
    QPainter painter(&image);
    for (QOpenGLWidget* gl : root.findChildren<QOpenGLWidget*>()) {
        if (!gl->isVisible()) continue;
        const QImage frame = gl->grabFramebuffer();
        if (frame.isNull()) continue;
        painter.drawImage(QRect(gl->mapTo(&root, QPoint(0, 0)), gl->size()), frame);
        for (QWidget* below = gl; below != &root && below->parentWidget(); below = below->parentWidget()) {
            const QObjectList& siblings = below->parentWidget()->children();
            for (qsizetype i = siblings.indexOf(below) + 1; i < siblings.size(); ++i) {
                auto* above = qobject_cast<QWidget*>(siblings[i]);
                if (!above || above->isWindow() || !above->isVisible()) continue;
                // A widget under a graphics effect (a fading panel) is drawn through the effect's own
                // copy, which render() would shift by the offset a second time.
                if (above->graphicsEffect()) {
                    QPixmap copy(above->size() * above->devicePixelRatioF());
                    copy.setDevicePixelRatio(above->devicePixelRatioF());
                    copy.fill(Qt::transparent);
                    above->render(&copy, QPoint(), QRegion(), QWidget::DrawChildren);
                    painter.drawPixmap(above->mapTo(&root, QPoint(0, 0)), copy);
                    continue;
                }
                // A masked widget is drawn from the top-left of its mask.
                const QRegion mask = above->mask();
                const QPoint at = above->mapTo(&root, mask.isEmpty() ? QPoint(0, 0) : mask.boundingRect().topLeft());
                above->render(&painter, at, QRegion(), QWidget::DrawChildren);
            }
        }
    }
}
} // namespace

QString folder() {
    return QStringLiteral(QM_SCREENS_DIR);
}

bool hasOpenGL() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

QImage capture(QWidget& widget, const QString& name, Options options) {
    QWidget* target = &widget;
    std::unique_ptr<QWidget> frame;
    if (options.padding > 0) {
        // A small control on a piece of window, so its edges show.
        frame = std::make_unique<QWidget>();
        frame->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(frame.get());
        layout->setContentsMargins(options.padding, options.padding, options.padding, options.padding);
        layout->addWidget(&widget);
        target = frame.get();
    }
    if (!options.size.isEmpty())
        target->resize(options.size);
    else if (!target->isVisible())
        target->resize(target->sizeHint().expandedTo(target->minimumSizeHint()));
    target->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(target)) << name.toStdString();
    settle();
    QImage image = target->grab().toImage();
    drawGLChildren(*target, image);
    if (frame) {
        widget.setParent(nullptr);
        widget.hide();
    }
    const QString path = folder() + u'/' + name + QStringLiteral(".png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    EXPECT_FALSE(image.isNull()) << name.toStdString();
    return image;
}

} // namespace qm::screens
