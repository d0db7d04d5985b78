/*
 * Builds the window and its menu before the services exist. A window made with sheets has its root
 * view from the start, and attach() hands that view the services; otherwise attach() makes the
 * view. Either way Settings is enabled before the view starts.
 */
#include "app/MainWindow.h"

#include <QApplication>
#include <QMenuBar>

#include "ui/Icons.h"

namespace qm::app {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Quillmoor"));
    setWindowIcon(ui::Icons::appIcon());
    setMinimumSize(minimumWindowSize);
    resize(defaultWindowSize);

    QMenu* menu = menuBar()->addMenu(QStringLiteral("&Quillmoor"));
    settingsAction_ = menu->addAction(QStringLiteral("Settings\u2026"));
    settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settingsAction_->setMenuRole(QAction::PreferencesRole);
    settingsAction_->setEnabled(false); // until the services are there
    connect(settingsAction_, &QAction::triggered, this, [this] {
        if (rootView_) rootView_->showSettings();
    });
    menu->addSeparator();
    quitAction_ = menu->addAction(QStringLiteral("Quit"));
    quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitAction_->setMenuRole(QAction::QuitRole);
    // Quit is the application's, not the window's: it works while a sheet or the Settings window is in front.
    quitAction_->setShortcutContext(Qt::ApplicationShortcut);
    // Queued, so quitting begins from the event loop, after the menu's or shortcut's own handling
    // has returned.
    connect(quitAction_, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
}

MainWindow::MainWindow(RootView::Sheets sheets, QWidget* shell, QWidget* parent) : MainWindow(parent) {
    rootView_ = new RootView(std::move(sheets), shell, this);
    setCentralWidget(rootView_);
}

RootView* MainWindow::attach(AppServices& services) {
    // With no view made beforehand, the other overload builds one with empty sheets and no shell.
    if (!rootView_) return attach(services, {}, nullptr);
    rootView_->attach(services);
    settingsAction_->setEnabled(true);
    rootView_->start();
    return rootView_;
}

RootView* MainWindow::attach(AppServices& services, RootView::Sheets sheets, QWidget* shell) {
    auto* root = new RootView(services, std::move(sheets), shell, this);
    // The window owns its central widget and deletes the one replaced, so rootView_ must move to
    // the new view.
    setCentralWidget(root);
    rootView_ = root;
    settingsAction_->setEnabled(true);
    root->start();
    return root;
}

} // namespace qm::app
