#pragma once

#include "app/AppServices.h"
#include "app/RootView.h"
#include "browse/BrowseServices.h"
#include "settings/SettingsView.h"
#include "shell/MainShellView.h"

class QWidget;

namespace qm {
class SubtitleRun;
}

namespace qm::app {

// The views the program is made of, wired where the window is made. A folder that builds one of them
// (the source picker, the add-subtitles sheet, the Settings window, a wall) adds its factory here; the
// root view shows nothing for a sheet that has none, and the shell an empty state for a missing wall.
RootView::Sheets programSheets();
// The application shell's views the Settings window places: the token field, the Plex sign-in button
// and the Activity tab over the shared activity log.
settings::SettingsParts settingsParts();
shell::WallFactories programWalls(AppServices& services);
// What the browse walls are handed: the services and the poster-action hub's sheets.
BrowseServices browseServices(AppServices& services);

// The main shell across the window: the walls and the toolbar over the services, its jobs button
// following the one shared subtitle job (`subtitles`: that job's model; tests give their own).
QWidget* makeMainShell(AppServices& services);
QWidget* makeMainShell(AppServices& services, SubtitleRun& subtitles);
// The same before the services are open: the toolbar and the browse walls over their stores; the
// services come with attachMainShell (and with them the collections wall and the subtitle job).
QWidget* makeMainShell();
void attachMainShell(QWidget* shell, AppServices& services);
// The jobs button's subtitle row follows `run`: its row while it runs, its "Stop", its progress.
void followSubtitleRun(shell::JobsModel& jobs, SubtitleRun& run);

} // namespace qm::app
