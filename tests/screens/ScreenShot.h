#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class QWidget;

// Rendering surfaces for the screens program. A test builds a surface with fixture state and hands it
// to capture(), which shows it at its size, lets layouts and events settle and writes
// `<build>/screens/<name>.png`. Animations are at rest from the start (the program runs with less
// motion) and the look is the program's own (Theme::applyAppearance).
namespace qm::screens {

struct Options {
    // The size to render at; empty: the widget's size hint (or its current size once shown).
    QSize size;
    // Space of window background around a small control.
    int padding = 0;
};

// The folder the PNGs go to.
QString folder();
// Renders the widget and writes the PNG; returns the image. GL widgets inside it are drawn from their
// framebuffers.
QImage capture(QWidget& widget, const QString& name, Options options = {});
// True when this run can render OpenGL (a display is there); GL surfaces skip themselves otherwise.
bool hasOpenGL();

} // namespace qm::screens
