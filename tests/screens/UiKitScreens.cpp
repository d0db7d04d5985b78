// The UI kit's controls on one page, as every view shows them.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>

#include "screens/ScreenShot.h"
#include "ui/Glass.h"
#include "ui/Icons.h"
#include "ui/PlexVerbPill.h"
#include "ui/Popover.h"
#include "ui/ProgressBar.h"
#include "ui/SegmentedControl.h"
#include "ui/Theme.h"
#include "ui/TitleActionsMenu.h"
#include "ui/ToolbarZones.h"

namespace qm::ui {
namespace {

// The label has no parent here; it gets one when the caller puts it in a layout. The palette is
// copied and only WindowText replaced, so the label's other colours stay as they were.
QLabel* caption(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(Theme::font(Theme::TextStyle::callout));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::secondaryText());
    label->setPalette(palette);
    return label;
}

// Builds a new control on each call, because a widget can sit in only one place: the page uses one
// plain, one compact and one in the toolbar's centre.
SegmentedControl* sections() {
    return new SegmentedControl({{QStringLiteral("Movies"), Symbol::film},
                                 {QStringLiteral("TV Shows"), Symbol::tv},
                                 {QStringLiteral("Collections"), Symbol::rectangleStack}});
}

// A strip of poster-like colour behind the glass, so its translucency shows.
class Backdrop final : public QWidget {
  public:
    // Adding the content to this widget's own layout makes it a child, so the backdrop owns it
    // from here on. The trailing stretch takes the spare width and leaves the content at the left.
    explicit Backdrop(QWidget* content) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 12, 16, 12);
        layout->addWidget(content);
        layout->addStretch();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor colours[] = {QColor(120, 40, 40), QColor(40, 90, 130), QColor(60, 110, 60),
                                  QColor(130, 100, 30)};
        // Integer division can lose up to three pixels, so each band gets one more to leave no gap
        // at the right edge. A width of 103 gives 25 + 1 = 26, and four bands reach 104; what
        // overhangs is clipped.
        const int w = width() / 4 + 1;
        for (int i = 0; i < 4; ++i)
            painter.fillRect(i * w, 0, w, height(), colours[i]);
    }
};

// Every row's widget is created without a parent and passed to the grid, which makes it a child of
// the page. The page lives on the stack and deletes them all when the test ends.
TEST(UiKitScreens, Controls) {
    QWidget page;
    page.setAutoFillBackground(true);
    auto* grid = new QGridLayout(&page);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(14);
    int row = 0;
    // Captures the row by reference, so rows follow the order of the calls. The caption reads the
    // number first and the widget's line then advances it, which keeps the two side by side. The
    // alignment flags hold a widget at its own size instead of stretching it over the cell.
    const auto add = [&](const QString& name, QWidget* widget) {
        grid->addWidget(caption(name), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(widget, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);
    };

    add(QStringLiteral("Segmented control"), sections());
    SegmentedControl* compact = sections();
    compact->setCurrentIndex(1);
    compact->setCompact(true);
    add(QStringLiteral("…while scrolling"), compact);
    add(QStringLiteral("Verb pill on glass"), new Backdrop(new PlexVerbPill(QStringLiteral("Add to Plex"))));

    auto* progress = new QWidget;
    auto* bars = new QVBoxLayout(progress);
    bars->setContentsMargins(0, 0, 0, 0);
    // The pairs must all deduce to the same type, int and QString, or the braced list won't
    // compile. The percentages cover both ends and a middle that agrees with its text: 12 of 30 is
    // 40.
    for (const auto& [percent, phase] :
         {std::pair{0, QStringLiteral("Finding sources")}, std::pair{40, QStringLiteral("12 of 30 in Plex")},
          std::pair{100, QStringLiteral("Ready in Plex")}}) {
        auto* bar = new ProgressBar(252, 6);
        bar->setPercent(percent);
        bar->setPhase(phase);
        bars->addWidget(bar);
    }
    add(QStringLiteral("Progress bars"), progress);

    auto* toolbar = new ToolbarZones;
    // The grid would otherwise give the toolbar just its preferred width; a fixed one leaves room
    // to see the three zones apart.
    toolbar->setFixedWidth(560);
    auto* leading = new QLabel(QStringLiteral("lead"));
    auto* trailing = new QLabel(QStringLiteral("trail"));
    toolbar->addLeading(leading);
    toolbar->addCentre(sections());
    toolbar->addTrailing(trailing);
    add(QStringLiteral("Toolbar zones"), toolbar);

    auto* icons = new QWidget;
    auto* iconRow = new QHBoxLayout(icons);
    iconRow->setContentsMargins(0, 0, 0, 0);
    // Walks the enumeration by number, so it relies on the values running from 0 to diamond
    // without a gap. A symbol declared after diamond would not be drawn until this bound is moved.
    // Numbers 0, 5, 10 and so on take the accent colour, which shows both tints in one row.
    for (int i = 0; i <= int(Symbol::diamond); ++i) {
        auto* icon = new QLabel;
        icon->setPixmap(Icons::tinted(Symbol(i), QSize(18, 18),
                                      i % 5 == 0 ? Theme::accentColor() : Theme::primaryText(),
                                      icon->devicePixelRatioF()));
        icon->setToolTip(Icons::name(Symbol(i)));
        iconRow->addWidget(icon);
    }
    add(QStringLiteral("Symbols"), icons);

    // The size hint is complete only once the last row is in, so it is read here. The larger value
    // wins in each direction: a hint of 700 by 600 gives 820 by 600, and one of 900 by 600 stays
    // as it is.
    screens::capture(page, QStringLiteral("ui-kit"), {QSize(820, 0).expandedTo(page.sizeHint()), 0});
}

TEST(UiKitScreens, TitleMenuAndPopover) {
    TitleActions actions;
    actions.isInPlex = true;
    // Nothing is triggered in this test, so one empty callback serves all four actions. They have
    // to be set before entries() is read below.
    actions.onOpenInPlex = actions.onChooseSource = actions.onAddSubtitles = actions.onRemoveFromPlex = [] {};
    QMenu menu;
    fillMenu(menu, actions.entries());
    screens::capture(menu, QStringLiteral("ui-title-menu"));

    QWidget window;
    window.resize(360, 220);
    // The anchor is created before show(), which shows existing children with their window; a
    // child added afterwards would stay hidden. The window is up before the popover is placed, so
    // the anchor has a position on screen to point at.
    auto* anchor = new QLabel(QStringLiteral("anchor"), &window);
    anchor->move(150, 10);
    window.show();
    Popover popover;
    auto* content = new QLabel(QStringLiteral("A popover keeps its padding\nand its arrow at the anchor."));
    content->setFixedWidth(252);
    popover.setContent(content);
    popover.showBelow(anchor);
    screens::capture(popover, QStringLiteral("ui-popover"));
}

} // namespace
} // namespace qm::ui
