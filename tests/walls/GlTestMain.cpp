// The main of the GL view tests (which touch no settings or data): a QApplication on the X server named
// by DISPLAY (xvfb-run under CI).
// Without a display, or without an OpenGL 3.3 core context, the run is skipped (exit 77, which ctest
// shows as skipped), unless QM_REQUIRE_GL is set, as the test script sets it: then it fails.
#include <QApplication>
#include <QOpenGLContext>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

int unavailable(const char* why) {
    if (qEnvironmentVariableIsSet("QM_REQUIRE_GL")) {
        std::fprintf(stderr, "GL view tests cannot run: %s\n", why);
        return 1;
    }
    std::printf("GL view tests skipped: %s (run them under xvfb-run)\n", why);
    return 77;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return unavailable("no X display");
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    {
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        QOpenGLContext probe;
        probe.setFormat(format);
        if (!probe.create() || probe.format().version() < qMakePair(3, 3))
            return unavailable("no OpenGL 3.3 core context on this display");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
