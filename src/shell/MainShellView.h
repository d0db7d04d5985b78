#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

#include "playground/PlaygroundStore.h"
#include "shell/JobsModel.h"
#include "shell/ShellModel.h"

class QMenu;
class QStackedLayout;

namespace qm::ui {
class SegmentedControl;
class SymbolButton;
class ToolbarZones;
} // namespace qm::ui

namespace qm::shell {

class JobsButton;
class WallDateLabel;
class WallSearchField;

// A wall as the shell holds it: its widget, and how it is told whether it is the one on screen (an
// inactive wall pauses its drawing) and, for the collections wall, which catalog it shows.
struct WallView {
    QWidget* widget = nullptr;
    std::function<void(bool active)> setActive;
    std::function<void(const QString& mediaType)> setMediaType;
};

// The walls, made by the folders that build them; a wall without its factory is an empty state.
struct WallFactories {
    std::function<WallView(PlaygroundStore& store)> browse;
    std::function<WallView(const QString& mediaType)> collections;
};

// The main window's content: the toolbar (jobs button, section picker, filter menu, search field) over
// the three walls of Movies, TV Shows and Collections, with the date label in the bottom-trailing
// corner, and Ctrl+1 to Ctrl+3 for the sections. All three walls are made once and stay; a change of
// section only changes which one is shown and active. Thin over ShellModel.
//
// The shell is made and drawn before the services are open (its browse walls need none of them to show
// their stores); attach() hands them over once they are, and a wall that needs them (the collections
// wall) takes its place then (setWall).
class MainShellView : public QWidget {
    Q_OBJECT
  public:
    // The stores are the shell's own unless given (tests).
    explicit MainShellView(WallFactories walls, std::unique_ptr<PlaygroundStore> movies = {},
                           std::unique_ptr<PlaygroundStore> shows = {}, QWidget* parent = nullptr);
    // Made with its services at once; catalogStore null: no watchlist.
    MainShellView(JobsModel::Sources jobs, CatalogStore* catalogStore, WallFactories walls,
                  std::unique_ptr<PlaygroundStore> movies = {}, std::unique_ptr<PlaygroundStore> shows = {},
                  QWidget* parent = nullptr);
    ~MainShellView() override;

    // The services once they are open: what the jobs button shows, and the catalog store whose
    // watchlist the walls follow.
    void attach(JobsModel::Sources jobs, CatalogStore* catalogStore);
    // Puts `view` in the section's place, instead of the wall there (which goes).
    void setWall(ShellSection section, WallView view);

    ShellModel& model() { return *model_; }
    JobsModel& jobs() { return *jobs_; }
    PlaygroundStore& moviesStore() { return *movies_; }
    PlaygroundStore& showsStore() { return *shows_; }
    QWidget* wall(ShellSection section) const;
    ui::SegmentedControl* sectionPicker() const { return picker_; }
    ui::SymbolButton* filterButton() const { return filterButton_; }
    QMenu* filterMenu() const { return filterMenu_; }
    WallSearchField* searchField() const { return search_; }
    WallDateLabel* dateLabel() const { return dateLabel_; }
    JobsButton* jobsButton() const { return jobsButton_; }
    ui::ToolbarZones* toolbar() const { return toolbar_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    WallView emptyWall(ShellSection section);
    void fillFilterMenu();
    void showSection();
    void followStore();
    void placeDateLabel();

    std::unique_ptr<PlaygroundStore> movies_;
    std::unique_ptr<PlaygroundStore> shows_;
    std::unique_ptr<ShellModel> model_;
    std::unique_ptr<JobsModel> jobs_;
    std::array<WallView, 3> walls_;
    QWidget* body_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    ui::ToolbarZones* toolbar_ = nullptr;
    JobsButton* jobsButton_ = nullptr;
    ui::SegmentedControl* picker_ = nullptr;
    ui::SymbolButton* filterButton_ = nullptr;
    QMenu* filterMenu_ = nullptr;
    WallSearchField* search_ = nullptr;
    WallDateLabel* dateLabel_ = nullptr;
    QPointer<PlaygroundStore> followed_;
};

} // namespace qm::shell
