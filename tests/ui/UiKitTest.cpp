/*
 * Checks the shared widgets and link handling of the interface by driving real Qt widgets with
 * simulated keys and clicks, then reading back their geometry, pixels, signals and accessible
 * names. Sheets are tested through a small fixture whose flag decides whether content exists, so
 * closing by the user and closing by the program meet in the same setter. Tests of animated
 * widgets install a manual frame ticker first and step time themselves, so a width can be read
 * before, during and after a change. Link and menu tests replace the outside effect with a
 * recorder and compare what was recorded.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "platform/desktop/UrlOpener.h"
#include "support/Printers.h"
#include "ui/Accessibility.h"
#include "ui/ExternalUrl.h"
#include "ui/FocusRingButton.h"
#include "ui/Theme.h"
#include "ui/Icons.h"
#include "ui/ManualFrames.h"
#include "ui/PlexVerbPill.h"
#include "ui/Popover.h"
#include "ui/ProgressBar.h"
#include "ui/SegmentedControl.h"
#include "ui/SheetHost.h"
#include "ui/SymbolButton.h"
#include "ui/TitleActionsMenu.h"
#include "ui/ToolbarZones.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

// A sheet driven by a flag, as the root view drives the connect sheet by the gate's flag.
struct FlagSheet {
    QWidget window;
    // A member that is also a child of the window: it is declared after the window so that it is
    // destroyed first and leaves its parent. The other way round, the window would delete a child
    // it did not allocate.
    QPushButton content{QStringLiteral("the window's content"), &window};
    bool presented = false;
    // Counts contents built, not calls of the maker: a call with the flag down returns before the
    // count.
    int made = 0;
    std::function<void()> cancel;
    // Declared last, so it is destroyed first, while the window and the members its callbacks
    // reach through `this` still exist.
    std::unique_ptr<SheetBinding> binding;

    explicit FlagSheet(bool withCancel) {
        window.resize(400, 300);
        window.show();
        SheetHost::Options options;
        // The lambda looks up `cancel` when it is called, not now, so a test can assign it after
        // construction. It must be assigned before the sheet is dismissed, as calling an empty
        // std::function throws.
        if (withCancel) options.cancel = [this] { cancel(); };
        binding = std::make_unique<SheetBinding>(
            &window,
            [this]() -> QWidget* {
                // Null is how the maker says that no sheet should show; the binding asks again at
                // each update().
                if (!presented) return nullptr;
                ++made;
                return new QLabel(QStringLiteral("sheet %1").arg(made));
            },
            [this] { set(false); }, options);
    }
    void set(bool value) {
        // The new value is stored before update() runs, so the maker sees the flag as it now is.
        // Setting the value it already has does nothing, which keeps a repeated clear from
        // updating twice.
        if (std::exchange(presented, value) != value) binding->update();
    }
    void pressEscape() { QTest::keyClick(binding->host().dialog(), Qt::Key_Escape); }
};

TEST(Sheets, AFlagShowsTheSheetAndTheUserClosingItClearsTheFlag) {
    FlagSheet sheet(/*withCancel*/ false);
    sheet.set(true);
    ASSERT_TRUE(sheet.binding->host().isPresented());
    EXPECT_EQ(sheet.binding->host().dialog()->parentWidget(), &sheet.window);
    // The window's content takes no input while the sheet shows, yet the window is not blocked.
    EXPECT_FALSE(sheet.content.isEnabled());
    // Qt's own modality is not used: the content is disabled instead, so no modal window is
    // registered.
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);

    // With no cancel option, Escape ends in the dismissal callback, which lowers the flag through
    // set(false).
    sheet.pressEscape();
    EXPECT_FALSE(sheet.presented);
    EXPECT_FALSE(sheet.binding->host().isPresented());
    EXPECT_TRUE(sheet.content.isEnabled());

    // The program clearing the flag closes it too, and each presentation gets new content.
    sheet.set(true);
    EXPECT_EQ(sheet.made, 2);
    sheet.set(false);
    EXPECT_FALSE(sheet.binding->host().isPresented());
}

TEST(Sheets, EscapeAndTheCloseControlAreTheContentsCancelWhichMayDecline) {
    FlagSheet sheet(/*withCancel*/ true);
    bool enabled = false; // "Not now" while connecting
    int cancels = 0;
    sheet.cancel = [&] {
        ++cancels;
        if (enabled) sheet.set(false);
    };
    sheet.set(true);
    sheet.pressEscape();
    // Closing the dialog directly takes the same route as Escape, so two attempts make two
    // cancels. Neither lowers the flag, and the sheet must stay up.
    sheet.binding->host().dialog()->close();
    EXPECT_EQ(cancels, 2);
    EXPECT_TRUE(sheet.presented);
    EXPECT_TRUE(sheet.binding->host().isPresented());

    enabled = true;
    sheet.pressEscape();
    EXPECT_FALSE(sheet.presented);
    EXPECT_FALSE(sheet.binding->host().isPresented());
}

TEST(Popover, StaysOpenWhenItsContentEmptiesAndFollowsItsSize) {
    QWidget window;
    auto* anchor = new QPushButton(QStringLiteral("Jobs"), &window);
    window.resize(300, 200);
    window.show();
    Popover popover;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* row = new QLabel(QStringLiteral("A row that makes the popover wide"));
    row->setFixedSize(260, 40);
    layout->addWidget(row);
    popover.setContent(content);
    popover.showBelow(anchor);
    ASSERT_TRUE(popover.isVisible());
    const QSize full = popover.size();

    // Deleting the row takes it out of the layout, but the new layout is requested by a posted
    // event, so the events are delivered before the size is read.
    delete row;
    QApplication::sendPostedEvents();
    QApplication::sendPostedEvents();
    EXPECT_TRUE(popover.isVisible());
    EXPECT_LT(popover.width(), full.width());
    EXPECT_LT(popover.height(), full.height());
    // Its arrow still points at the anchor's middle.
    const int anchorMiddle = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0)).x();
    // One pixel of slack covers the rounding of QRect::center(): a popover at x 0 and 100 wide has
    // its centre at 49, while half its width is 50.
    EXPECT_NEAR(popover.geometry().center().x(), anchorMiddle, 1);
    EXPECT_EQ(popover.y(), anchor->mapToGlobal(QPoint(0, anchor->height())).y());

    QSignalSpy closed(&popover, &Popover::closed);
    popover.close();
    EXPECT_EQ(closed.count(), 1);
}

TEST(SegmentedControl, ASegmentIsChosenOnceAndTheCompactFormKeepsItsNames) {
    // Declared before the control so that the control is destroyed while the shared ticker is
    // still installed.
    test::ManualFrames frames;
    SegmentedControl control({{QStringLiteral("Movies"), Symbol::film},
                              {QStringLiteral("TV Shows"), Symbol::tv},
                              {QStringLiteral("Collections"), Symbol::rectangleStack}});
    control.show();
    QSignalSpy chosen(&control, &SegmentedControl::currentIndexChanged);
    QTest::mouseClick(control.segmentButton(2), Qt::LeftButton);
    // Choosing the segment that is already current emits nothing, so the click's signal stays the
    // only one.
    control.setCurrentIndex(2);
    EXPECT_EQ(chosen.count(), 1);
    EXPECT_EQ(control.currentIndex(), 2);
    EXPECT_TRUE(control.segmentButton(2)->isChecked());
    EXPECT_FALSE(control.segmentButton(0)->isChecked());

    const int wide = control.sizeHint().width();
    control.setCompact(true);
    // The size hint follows the animation, so the change has to run to its end before the width is
    // compared.
    frames.run(600ms);
    EXPECT_LT(control.sizeHint().width(), wide);
    EXPECT_EQ(control.segmentButton(1)->accessibleName(), QStringLiteral("TV Shows"));
    EXPECT_EQ(control.segmentButton(1)->toolTip(), QStringLiteral("TV Shows"));
    control.setCompact(false);
    frames.run(600ms);
    EXPECT_EQ(control.sizeHint().width(), wide);
    // The tooltip stands in for the label in the compact form only, and goes when the label is
    // back.
    EXPECT_TRUE(control.segmentButton(1)->toolTip().isEmpty());
}

// A symbol has no text to read: a screen reader reads its tooltip, as it changes, unless the button
// was given a name of its own.
TEST(SymbolButton, AScreenReaderReadsItsTooltipUnlessItHasANameOfItsOwn) {
    const auto spoken = [](ui::SymbolButton& b) {
        return QAccessible::queryAccessibleInterface(&b)->text(QAccessible::Name);
    };
    ui::SymbolButton search(ui::Symbol::magnifyingGlass, 15, QSize(25, 25));
    search.setToolTip(QStringLiteral("Search posters"));
    EXPECT_EQ(spoken(search), QStringLiteral("Search posters"));
    // A second tooltip shows that the name follows the current one and is not fixed by the first.
    search.setToolTip(QStringLiteral("Clear search"));
    EXPECT_EQ(spoken(search), QStringLiteral("Clear search"));

    ui::SymbolButton named(ui::Symbol::magnifyingGlass, 15, QSize(25, 25));
    named.setAccessibleName(QStringLiteral("Find"));
    named.setToolTip(QStringLiteral("Search posters"));
    EXPECT_EQ(spoken(named), QStringLiteral("Find"));
}

// A button over a wall that keys reach: Tab stops on it (a click leaves the keys where they were), Enter,
// Return and Space press it, and only while it holds the keys is it ringed in the accent.
TEST(FocusRingButton, ATabStopThatEnterAndSpacePressRingedInTheAccentWhileItHasTheKeys) {
    QWidget window;
    auto* before = new QLineEdit(&window);
    auto* button = new FocusRingButton(QStringLiteral("Try Again"), &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(before);
    layout->addWidget(button);
    window.show();
    window.activateWindow();
    // A widget has the keyboard focus only in the active window, so the focus checks below depend
    // on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto accentPixels = [&] {
        const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor accent = Theme::accentColor();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Addition binds tighter than the comparison, so each pixel adds 0 or 1. Channel
                // differences of 10, 15 and 14 sum to 39 and count as accent; a sum of 40 does
                // not.
                count += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                             std::abs(c.blue() - accent.blue()) <
                         40;
            }
        return count;
    };
    before->setFocus();
    const QSize size = button->size();
    EXPECT_EQ(accentPixels(), 0);
    QSignalSpy clicked(button, &QPushButton::clicked);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(before->hasFocus());

    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());
    // More than the button's perimeter: a 100 × 30 button needs over 260 accent pixels, while a
    // line one pixel thick round its edge has only 256.
    EXPECT_GT(accentPixels(), 2 * (size.width() + size.height()));
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        QTest::keyClick(button, key);
    // One click from the mouse and one from each of the three keys.
    EXPECT_EQ(clicked.count(), 4);
}

TEST(ToolbarZones, TheCentreStaysInTheMiddleWhateverTheSidesHold) {
    ToolbarZones bar;
    auto* leading = new QWidget;
    leading->setFixedSize(30, 20);
    auto* centre = new QWidget;
    centre->setFixedSize(200, 28);
    auto* trailing = new QWidget;
    trailing->setFixedSize(260, 20);
    bar.addLeading(leading);
    bar.addCentre(centre);
    bar.addTrailing(trailing);
    bar.resize(1000, ToolbarZones::kHeight);
    bar.show();
    QApplication::sendPostedEvents();
    // (1000 - 200) / 2 = 400, the true middle, although the trailing side is 230 wider than the
    // leading one.
    EXPECT_EQ(centre->mapTo(&bar, QPoint(0, 0)).x(), 400);
    EXPECT_EQ(trailing->mapTo(&bar, QPoint(trailing->width(), 0)).x(), 1000 - ToolbarZones::kMargin);
    // Too narrow for the middle: the centre gives way to the trailing side rather than covering it.
    bar.resize(560, ToolbarZones::kHeight);
    QApplication::sendPostedEvents();
    // Centred in 560, the middle would span 180 to 380, but a trailing side 260 wide starts at 300
    // or before. The centre therefore has to move left; touching is allowed.
    EXPECT_LE(centre->mapTo(&bar, QPoint(centre->width(), 0)).x(), trailing->mapTo(&bar, QPoint(0, 0)).x());
}

// Records addresses in place of launching them, and reports success so that the caller's own
// result can be checked too.
struct RecordingOpener final : UrlOpener {
    QList<QUrl> opened;
    bool launch(const QUrl& url) override {
        opened.append(url);
        return true;
    }
};

TEST(ExternalUrl, OnlyWebLinksReachTheBrowser) {
    RecordingOpener opener;
    UrlOpener::setShared(&opener);
    const QUrl web(QStringLiteral("https://app.plex.tv/desktop/#!/server/abc"));
    EXPECT_TRUE(openExternalURL(web));
    // The web scheme alone is not enough: an https address without a host is refused like the
    // other schemes and the relative path.
    for (const char* refused : {"file:///etc/passwd", "mailto:someone@example.org", "javascript:alert(1)",
                                "plex://open", "https:///no-host", "relative/path"})
        EXPECT_FALSE(openExternalURL(QUrl(QString::fromLatin1(refused)))) << refused;
    // The shared opener points at a local object, so it is reset before that goes. EXPECT checks
    // carry on after a failure and still get here; an ASSERT above would return first.
    UrlOpener::setShared(nullptr);
    EXPECT_EQ(opener.opened, QList<QUrl>({web}));
}

TEST(Icons, EverySymbolHasADrawingOfItsOwnThatTakesAColour) {
    // Casts each number from 0 to infoCircle to a symbol, so a symbol placed after infoCircle in
    // the enum would not be checked.
    for (int i = 0; i <= int(Symbol::infoCircle); ++i) {
        const Symbol symbol = Symbol(i);
        EXPECT_FALSE(Icons::bundled(symbol).isNull()) << Icons::name(symbol).toStdString();
        const QImage image = Icons::tinted(symbol, QSize(24, 24), Qt::red).toImage();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Faint edge pixels are skipped, as their colour is rounded at low alpha. For the
                // rest rgb() ignores alpha, so only the tint is compared.
                if (pixel.alpha() > 128) {
                    EXPECT_EQ(pixel.rgb(), QColor(Qt::red).rgb());
                    ++red;
                }
            }
        EXPECT_GT(red, 10) << Icons::name(symbol).toStdString();
        EXPECT_FALSE(Icons::icon(symbol).isNull());
    }
    EXPECT_FALSE(Icons::appIcon().isNull());
}

// Flattens entries to their labels with a dash for each divider, so order and grouping can be
// compared as one list.
QStringList texts(const QList<MenuEntry>& entries) {
    QStringList out;
    for (const MenuEntry& e : entries)
        out.append(e.divider ? QStringLiteral("—") : e.text);
    return out;
}

TEST(TitleActionsMenu, ItemsAndDividersFollowTheFlagsAndTheActionsGiven) {
    // Does nothing: entries() depends on which actions are set, not on what they do.
    const auto some = [] {};
    TitleActions all;
    all.onOpenInPlex = all.onAddToPlex = all.onChooseSource = all.onAddSubtitles = all.onPickEpisode =
        all.onRemoveFromPlex = some;
    // Takes the actions by value, so setting the flags for one case leaves the shared set as it
    // was for the next.
    const auto with = [](TitleActions actions, bool inPlex, bool show, bool source) {
        actions.isInPlex = inPlex;
        actions.isShow = show;
        actions.hasSource = source;
        return actions;
    };
    TitleActions openAndRemove;
    openAndRemove.onOpenInPlex = openAndRemove.onRemoveFromPlex = some;
    TitleActions removeOnly;
    removeOnly.onRemoveFromPlex = some;
    TitleActions subtitlesAndRemove;
    subtitlesAndRemove.onAddSubtitles = subtitlesAndRemove.onRemoveFromPlex = some;

    struct Case {
        TitleActions actions;
        QStringList expected;
    };
    const QString d = QStringLiteral("—");
    // Remove needs both its action and the title being in Plex, so removeOnly outside Plex gives
    // an empty list. Dividers stand only between groups that have items: open and remove get one,
    // a lone item none. A source already chosen turns "Choose source…" into "Choose another
    // source…", and a show offers an episode instead.
    const Case cases[] = {
        {with(all, false, false, true),
         {QStringLiteral("Add to Plex"), d, QStringLiteral("Choose another source…"),
          QStringLiteral("Add subtitles…")}},
        {with(all, true, true, false),
         {QStringLiteral("Open in Plex"), d, QStringLiteral("Pick an episode…"),
          QStringLiteral("Add subtitles…"), d, QStringLiteral("Remove from Plex")}},
        {with(all, true, false, false),
         {QStringLiteral("Open in Plex"), d, QStringLiteral("Choose source…"),
          QStringLiteral("Add subtitles…"), d, QStringLiteral("Remove from Plex")}},
        {with(openAndRemove, true, true, false),
         {QStringLiteral("Open in Plex"), d, QStringLiteral("Remove from Plex")}},
        {with(removeOnly, true, false, false), {QStringLiteral("Remove from Plex")}},
        {with(removeOnly, false, false, false), {}},
        {with(subtitlesAndRemove, false, false, false), {QStringLiteral("Add subtitles…")}},
        {TitleActions{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(c.actions.entries()), c.expected);

    // In a menu, each item runs its own action only; the remove item is the destructive one.
    QStringList ran;
    TitleActions actions;
    actions.isInPlex = true;
    actions.onOpenInPlex = [&] { ran << QStringLiteral("open"); };
    actions.onRemoveFromPlex = [&] { ran << QStringLiteral("remove"); };
    QMenu menu;
    fillMenu(menu, actions.entries());
    // Open, divider, remove: the separator counts as an action, so remove is at index 2.
    ASSERT_EQ(menu.actions().size(), 3);
    EXPECT_TRUE(menu.actions()[1]->isSeparator());
    EXPECT_TRUE(menu.actions()[2]->property("destructive").toBool());
    menu.actions()[2]->trigger();
    EXPECT_EQ(ran, QStringList{QStringLiteral("remove")});
}

TEST(TitleChrome, TheProgressFillIsNeverNarrowerThanTheBarIsHighAndTheFullWidthAtTheTop) {
    EXPECT_EQ(ProgressBar::filledWidth(226, 0, 6), 6);
    // 1% of 226 is about 2 pixels, raised to the bar's height of 6; 40% of 200 is 80 and needs no
    // raising.
    EXPECT_EQ(ProgressBar::filledWidth(226, 1, 6), 6);
    EXPECT_EQ(ProgressBar::filledWidth(200, 40, 6), 80);
    EXPECT_EQ(ProgressBar::filledWidth(252, 100, 6), 252);

    test::ManualFrames frames;
    ProgressBar bar(200, 6);
    bar.setPercent(50);
    frames.run(350ms);
    // Still on its way at 350 ms: past the minimum of 6 but short of the target, 50% of 200 = 100.
    EXPECT_GT(bar.drawnFillWidth(), 6);
    EXPECT_LT(bar.drawnFillWidth(), 100);
    frames.run(400ms);
    EXPECT_EQ(bar.drawnFillWidth(), 100);
    // Without the detail only the bar remains, still as wide.
    const int withDetail = bar.sizeHint().height();
    bar.setShowDetail(false);
    EXPECT_EQ(bar.sizeHint(), QSize(200, 6));
    EXPECT_GT(withDetail, 6);
}

TEST(TitleChrome, TheVerbPillsWidthFollowsANewVerb) {
    test::ManualFrames frames;
    PlexVerbPill pill(QStringLiteral("Add"));
    const int narrow = pill.sizeHint().width();
    EXPECT_EQ(pill.sizeHint().height(), PlexVerbPill::kHeight);
    pill.setVerb(QStringLiteral("Adding to Plex"));
    EXPECT_EQ(pill.sizeHint().width(), narrow); // the old width at the start of the change
    frames.run(100ms);
    // Kept until the final width is known, since a width strictly between the two shows that the
    // pill grows and does not jump.
    const int midway = pill.sizeHint().width();
    frames.run(900ms);
    const int wide = pill.sizeHint().width();
    EXPECT_GT(midway, narrow);
    EXPECT_LT(midway, wide);
    EXPECT_EQ(pill.accessibleName(), QStringLiteral("Adding to Plex"));
}

} // namespace
} // namespace qm::ui
