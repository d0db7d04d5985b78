#pragma once

#include <QMainWindow>

namespace qm::app {

// The main window. The sections, sheets and walls are filled in by the views that own them.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize minimumWindowSize{920, 560};
    static constexpr QSize defaultWindowSize{1280, 820};

    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace qm::app
