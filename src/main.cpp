#include <QApplication>

#include <csignal>

#include "app/MainWindow.h"
#include "app/Startup.h"
#include "core/LogFile.h"

namespace {
void quitOnSignal(int) {
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}
} // namespace

int main(int argc, char* argv[]) {
    // Without a display (a server, CI) run on the offscreen platform rather than failing to start.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    std::signal(SIGINT, quitOnSignal);
    std::signal(SIGTERM, quitOnSignal);

    const qm::app::Services services = qm::app::startServices();
    qm::app::MainWindow window;
    window.show();
    const int status = QApplication::exec();
    qm::LogFile::shared().waitUntilWritten(); // lines still queued reach the file
    return status;
}
