#include "app/MainWindow.h"

namespace qm::app {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Quillmoor"));
    setMinimumSize(minimumWindowSize);
    resize(defaultWindowSize);
}

} // namespace qm::app
