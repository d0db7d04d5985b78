#pragma once

#include <QScrollArea>

#include <functional>

namespace qm {
class ActivityLog;
class EngineSupervisor;
} // namespace qm

namespace qm::shell {

// The Settings window's Activity tab: a problem banner while an engine has failed for good (with the
// page's one action, "Export Diagnostics…"), a card per play session on the Plex server, and the day's
// events, newest first, under "Today" and "Yesterday". It only reads shared state and redraws when it
// changes. Main thread.
class ActivityTab : public QScrollArea {
    Q_OBJECT
  public:
    ActivityTab(ActivityLog& activity, std::function<void()> onExportDiagnostics, QWidget* parent = nullptr);
    // The tab as the Settings window shows it: the banner follows the engine's `stuck` set (none: never).
    static ActivityTab* forEngine(ActivityLog& activity, EngineSupervisor* engine,
                                  std::function<void()> onExportDiagnostics, QWidget* parent = nullptr);

    // An engine the supervisor gave up restarting: the banner shows.
    void setEngineStuck(bool stuck);
    bool engineStuck() const { return engineStuck_; }

    // Builds the page again from the state as it is (the tab does so whenever that state changes).
    void rebuild();

  private:
    QWidget* banner();
    QWidget* nowPlaying();
    QWidget* eventLog();

    ActivityLog& activity_;
    std::function<void()> onExportDiagnostics_;
    bool engineStuck_ = false;
};

} // namespace qm::shell
