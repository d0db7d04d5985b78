#pragma once

#include <QMainWindow>
#include <QPointer>

#include "app/RootView.h"

namespace qm::app {

class AppServices;

// The main window: 1280 × 820 at first, never smaller than 920 × 560, with the program's menu
// (Settings… Ctrl+, and Quit Ctrl+Q, which works wherever the program has the focus). The program makes
// it with its content, the root view over the shell, before the services are open, and hands them over
// once they are (attach).
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    static constexpr QSize minimumWindowSize{920, 560};
    static constexpr QSize defaultWindowSize{1280, 820};

    explicit MainWindow(QWidget* parent = nullptr);
    // With the root view over the shell in place from the start.
    MainWindow(RootView::Sheets sheets, QWidget* shell, QWidget* parent = nullptr);

    // The services, once they are open: the root view takes them and starts the start-up task.
    RootView* attach(AppServices& services);
    // Puts the root view over the services in place, with the views' sheets and the main shell, and
    // starts the start-up task.
    RootView* attach(AppServices& services, RootView::Sheets sheets, QWidget* shell);
    RootView* rootView() const { return rootView_; }
    QAction* settingsAction() const { return settingsAction_; }
    QAction* quitAction() const { return quitAction_; }

  private:
    QPointer<RootView> rootView_;
    QAction* settingsAction_;
    QAction* quitAction_;
};

} // namespace qm::app
