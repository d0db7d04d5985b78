#pragma once

#include "app/AppServices.h"
#include "app/RootView.h"

class QWidget;

namespace qm::app {

// The views the program is made of, wired where the window is made. A folder that builds one of them
// (the source picker, the add-subtitles sheet, the Settings window) adds its factory here; the root
// view shows nothing for a slot that has none.
RootView::Sheets programSheets();

// The main shell across the window.
QWidget* makeMainShell(AppServices& services);

} // namespace qm::app
