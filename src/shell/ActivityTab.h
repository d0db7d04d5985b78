#pragma once

#include <QScrollArea>

#include <functional>

#include "shell/FailingSaves.h"

namespace qm {
class ActivityLog;
class EngineSupervisor;
class StoreHealth;
} // namespace qm

namespace qm::shell {

// The Settings window's Activity tab: a problem banner while an engine has failed for good (with the
// page's one action, "Export Diagnostics…"), a banner naming the store files that cannot be saved, a card
// per play session on the Plex server, and the day's events, newest first, under "Today" and "Yesterday".
// Outside text (titles, players, details) is shown as plain text. It only reads shared state and redraws when it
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

    // Store files whose last save failed: their banner shows, in place of the empty log's text.
    void setFailingSaves(const QList<FailingSaves::File>& files);
    const QList<FailingSaves::File>& failingSaves() const { return failingSaves_; }
    // Follows `health`'s failing files from now on.
    void followStoreHealth(StoreHealth& health);

    // Builds the page again from the state as it is (the tab does so whenever that state changes).
    void rebuild();

  private:
    QWidget* banner();
    QWidget* savesBanner();
    QWidget* nowPlaying();
    QWidget* eventLog();

    ActivityLog& activity_;
    std::function<void()> onExportDiagnostics_;
    bool engineStuck_ = false;
    QList<FailingSaves::File> failingSaves_;
};

} // namespace qm::shell
