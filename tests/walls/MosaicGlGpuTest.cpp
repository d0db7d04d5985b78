#include <gtest/gtest.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QTest>

#include "walls/MosaicGPUView.h"
#include "walls/MosaicGlGpu.h"

namespace qm {
namespace {

// The variants of the pipeline a software renderer would build inside the first frames that need them
// are made ahead, one draw each, and those draws leave the framebuffer as it was.
TEST(MosaicGlGpuTest, ItsVariantsAreMadeOneDrawAtATimeAndDrawNothing) {
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    QOpenGLContext context;
    context.setFormat(format);
    ASSERT_TRUE(context.create());
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));
    QOpenGLFramebufferObject framebuffer(8, 8);
    ASSERT_TRUE(framebuffer.bind());
    QOpenGLFunctions* f = context.functions();
    f->glClearColor(0.2f, 0.4f, 0.6f, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);

    MosaicGlGpu gpu([] {});
    ASSERT_TRUE(gpu.initialize(&context));
    EXPECT_FALSE(gpu.variantsPrepared());
    int draws = 1;
    while (gpu.prepareNextVariant())
        ++draws;
    EXPECT_EQ(draws, 8); // four shapes of texture, each with one instance and with several
    EXPECT_TRUE(gpu.variantsPrepared());
    EXPECT_FALSE(gpu.prepareNextVariant());
    EXPECT_EQ(f->glGetError(), GLenum(GL_NO_ERROR));
    const QImage image = framebuffer.toImage();
    EXPECT_EQ(image.pixelColor(0, 7), QColor::fromRgbF(0.2f, 0.4f, 0.6f)); // the corner they draw in
    EXPECT_EQ(image.pixelColor(4, 4), QColor::fromRgbF(0.2f, 0.4f, 0.6f));

    // A new context makes them again.
    gpu.teardown();
    ASSERT_TRUE(gpu.initialize(&context));
    EXPECT_FALSE(gpu.variantsPrepared());
    gpu.teardown();
    framebuffer.release();
    context.doneCurrent();
}

// A view makes its variants on the turns of the event loop after its set-up.
TEST(MosaicGlGpuTest, AViewMakesItsVariantsOnceSetUp) {
    MosaicGPUView view;
    view.resize(300, 300);
    view.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.variantsPrepared(); }));
}

} // namespace
} // namespace qm
