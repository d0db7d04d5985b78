#pragma once

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QUuid>
#include <QVBoxLayout>

#include <functional>
#include <vector>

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
// changes, each part on its own: a new event adds its row and keeps the rows already there (a day holds up
// to a thousand), a play session's progress redraws only the sessions. Main thread.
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

    // Brings the whole page up to the state as it is (the tab does so, part by part, whenever that state
    // changes).
    void rebuild();

  private:
    class EventRow;
    // The events of one day group: its name over a rounded box of rows, newest first. The rows stand in
    // runs of a few dozen, each run a widget of its own, so a row put on top moves the rows of its run and
    // the runs, not every row of the day.
    struct Group {
        QString name;
        QWidget* block = nullptr;
        QVBoxLayout* runs = nullptr; // the box's column of runs
        QList<EventRow*> order;
    };
    static constexpr int kRunRows = 40;

    void rebuildBanners();
    void rebuildNowPlaying();
    // Rows for new events, rows of events gone removed, the order as the groups give it; the rows of
    // events still there stay as they are.
    void updateEventLog();
    Group& group(const QString& name, int position);
    void place(Group& group, QList<EventRow*> order);
    QWidget* banner();
    QWidget* savesBanner();
    QWidget* nowPlaying();
    QWidget* emptyLog();

    ActivityLog& activity_;
    std::function<void()> onExportDiagnostics_;
    bool engineStuck_ = false;
    QList<FailingSaves::File> failingSaves_;
    QWidget* banners_ = nullptr; // the two banners' place
    QWidget* playing_ = nullptr; // the sessions' place
    QWidget* log_ = nullptr;     // the event log's place: the empty log's text, or the groups
    QWidget* empty_ = nullptr;
    std::vector<Group> groups_;
    QHash<QUuid, EventRow*> rows_;
};

} // namespace qm::shell
