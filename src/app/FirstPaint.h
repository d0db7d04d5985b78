#pragma once

#include <functional>

class QWidget;

namespace qm::app {

// A window whose widgets include GL views is drawn through a GL compositor, so its first frame waits for
// the GL driver to load, the compositor's shaders to compile and the GL views' first frames: with a
// software renderer, more than the rest of the start together. This draws the window once by plain
// raster as soon as it is exposed (a wall's GL view draws its wall by raster, other GL views leave the
// window's background), so the whole window is there at once; the compositor's first frame replaces it.
// Call it before the window is shown; `then` runs once the frame is on screen (or the window is gone
// first). X11 only: elsewhere `then` runs at once.
void paintFirstFrameByRaster(QWidget* window, std::function<void()> then);

// Shows the program's main window: drawn by raster first, its GL views set up once that frame is on
// screen.
void showMainWindow(QWidget* window);

} // namespace qm::app
