#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/AppServices.h"
#include "core/CatalogMeta.h"
#include "core/LibraryTitle.h"
#include "platform/Tasks.h"

namespace qm::ui {
class SheetBinding;
}

namespace qm::app {

// The main window's content: the main shell across the whole window, the sheets any view can ask for,
// and the start-up task. It holds no state of its own: each sheet shows while a field of a shared
// service holds a value (the connect gate's flag, the poster-action hub's two slots) and empties that
// field when the user closes it, so any view holding the service can open it.
//
// It is made with the window, before the services are open, so the shell is drawn at once; the sheets
// and the start-up task come with the services (attach).
class RootView : public QWidget {
    Q_OBJECT
  public:
    // The views behind the sheets, made by the folders that own them. A sheet without its factory
    // shows nothing (and says so in the log) until that view exists.
    struct Sheets {
        // The connect sheet (the gate's flag); it connects through the services.
        std::function<QWidget*(AppServices&)> connect;
        // The source picker for a film; `onPick` is its completion with the title the choice made.
        std::function<QWidget*(const CatalogMeta&, std::function<void(const LibraryTitle&)> onPick,
                               const ViewServices&)>
            sourcePicker;
        // The add-subtitles sheet for a library title; `onClose` empties the slot.
        std::function<QWidget*(const LibraryTitle&, std::function<void()> onClose, const ViewServices&)>
            addSubtitles;
        // The Settings window's content (a window of its own, not a sheet).
        std::function<QWidget*(const SettingsServices&)> settings;
    };

    RootView(Sheets sheets, QWidget* shell, QWidget* parent = nullptr);
    // Made with its services at once.
    RootView(AppServices& services, Sheets sheets, QWidget* shell, QWidget* parent = nullptr);
    ~RootView() override;

    // The services once they are open: the sheets follow the connect gate and the poster-action hub
    // from then on. Once.
    void attach(AppServices& services);
    AppServices* services() const { return services_; }

    // Starts the start-up task (the launch bootstrap, then what waits for it, then the connect sheet
    // when the user is not connected) unless a root view of this process already did: a second window
    // never bootstraps the services again.
    void start();
    const TaskHandle& startupTask() const { return startupTask_; }
    // Opens the Settings window, or brings it forward (nothing before the services are there).
    void showSettings();
    QWidget* settingsWindow() const { return settingsWindow_; }
    QWidget* shell() const { return shell_; }

    ui::SheetBinding& connectSheet() const { return *connectSheet_; }
    ui::SheetBinding& sourcePickerSheet() const { return *sourcePickerSheet_; }
    ui::SheetBinding& subtitlesSheet() const { return *subtitlesSheet_; }

    // Only for tests that build more than one root view in a process.
    static void resetStartedForTests();

  private:
    QPointer<AppServices> services_;
    Sheets sheets_;
    QWidget* shell_;
    std::unique_ptr<ui::SheetBinding> connectSheet_;
    std::unique_ptr<ui::SheetBinding> sourcePickerSheet_;
    std::unique_ptr<ui::SheetBinding> subtitlesSheet_;
    QPointer<QWidget> settingsWindow_;
    TaskHandle startupTask_;
};

} // namespace qm::app
