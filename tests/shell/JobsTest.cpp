/*
 * Checks how work on its way to Plex (watch-now jobs, collections being published, a subtitle run)
 * becomes a list of rows, and how a button with a popover shows them. The row, progress and
 * tooltip rules are tested as static functions on a hand-filled Inputs. The widget tests give the
 * model a function that builds Inputs from local variables; they change those variables, call
 * refresh() and look at the button. Animations run on hand-driven frames, so bar widths and scales
 * can be compared after a stated time.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "shell/JobsButton.h"
#include "shell/JobsModel.h"
#include "support/Printers.h"
#include "ui/Accessibility.h"
#include "ui/ManualFrames.h"
#include "ui/Popover.h"
#include "ui/ProgressBar.h"

namespace qm::shell {
namespace {

using namespace std::chrono_literals;
using Kind = WatchNowService::Phase::Kind;

// The fixed base for the dates below, which lie a number of minutes after it, so the expected
// order of rows does not depend on the real time.
const QDateTime kNoon(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// Only a ready job gets an address to open, which is what later gives its row the "open" mark.
WatchNowService::Job job(const char* id, Kind kind, int minute) {
    WatchNowService::Job j;
    j.id = QString::fromLatin1(id);
    j.displayName = QStringLiteral("Job ") + j.id;
    j.phase.kind = kind;
    j.startedAt = kNoon.addSecs(minute * 60);
    if (kind == Kind::ready) j.openURL = QUrl(QStringLiteral("https://app.plex.tv/desktop/#!/item/") + j.id);
    return j;
}

// Without a minute the collection has no publish date at all. Minute 0 is a real date, noon
// itself, because the optional is tested and not its value.
CatalogCollection list(const char* name, int members, std::optional<int> publishedMinute,
                       CollectionSource source = CollectionSource::manual()) {
    CatalogCollection c;
    c.id = QUuid::createUuid();
    c.name = QString::fromLatin1(name);
    c.source = source;
    for (int i = 0; i < members; ++i)
        c.itemImdbIds.append(QStringLiteral("tt%1").arg(1000 + i));
    if (publishedMinute) c.lastPublishedAt = kNoon.addSecs(*publishedMinute * 60);
    return c;
}

// The comparable part of a row. Its callbacks cannot be compared, so they are reduced to whether
// they are set; a failed comparison prints a missing percent as -1.
struct Shown {
    QString name;
    std::optional<int> percent;
    std::optional<QString> label;
    bool open = false, clear = false, stop = false, clickable = false;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend void PrintTo(const Shown& s, std::ostream* os) {
        *os << s.name.toStdString() << " " << s.percent.value_or(-1) << " "
            << s.label.value_or(QString()).toStdString() << (s.open ? " open" : "")
            << (s.clear ? " clear" : "") << (s.stop ? " stop" : "") << (s.clickable ? " clickable" : "");
    }
};

QList<Shown> shown(const QList<JobRow>& rows) {
    QList<Shown> out;
    for (const JobRow& r : rows)
        out.append({r.name, r.percent, r.label, r.openURL.has_value(), r.dismissKey.has_value(), bool(r.stop),
                    bool(r.open)});
    return out;
}

TEST(Jobs, EachKindOfWorkGivesItsRowAndTheRowsRunOldestFirst) {
    JobsModel::Inputs in;
    // Given out of time order (minutes 30, 1, 20, 25), so the expected list can only come from
    // sorting. The failed job is the oldest dated one, yet it gets no row.
    in.watchNow = {job("ready", Kind::ready, 30), job("failed", Kind::failed, 1),
                   job("finding", Kind::resolving, 20), job("adding", Kind::publishing, 25)};
    const CatalogCollection empty = list("Empty", 0, 10);
    const CatalogCollection full = list("Full", 40, 11);
    CatalogCollection scanning = list("Scanning", 40, std::nullopt);
    // Never published, so its place comes from the date of its last change: minute 12, between
    // Full at 11 and the subtitle run at 15.
    scanning.lastChangedAt = kNoon.addSecs(12 * 60);
    const CatalogCollection library = list("Library", 5, 0, CollectionSource::library());
    const CatalogCollection undated = list("Undated", 10, std::nullopt);
    const CatalogCollection idle = list("Idle", 10, 0);
    in.collections = {empty, full, scanning, library, undated, idle};
    // Being listed here is not enough for a row: the collection with the library source is listed
    // and still left out. Idle is in none of the three sets and is left out too.
    in.resolving = {empty.id, scanning.id, library.id, undated.id};
    // Full is in this set alone and already has its 40 members in Plex, yet it keeps a row, held
    // at 98 percent.
    in.followUps = {full.id};
    // Scanning is also in the resolving set; applying wins for the label, while the percent still
    // comes from the count, 12 of 40 = 30.
    in.applying = {scanning.id};
    in.libraryCount = [&](const CatalogCollection& c) -> qsizetype {
        if (c.id == full.id) return 40;
        if (c.id == scanning.id) return 12;
        if (c.id == undated.id) return 1;
        return 0;
    };
    SubtitleJobState subtitle{true,
                              false,
                              QStringLiteral("Cold Harbour"),
                              QStringLiteral("Cold Harbour.mkv"),
                              0,
                              QStringLiteral("Listening"),
                              kNoon.addSecs(15 * 60)};
    // The subtitle run stands at 0 percent, but its row is expected at 2, so a bar that has just
    // started is not empty.
    in.subtitle = subtitle;
    bool stopped = false;
    in.stopSubtitle = [&] { stopped = true; };

    const QList<Shown> expected = {
        {QStringLiteral("Undated"), 10, QStringLiteral("1 of 10 in Plex")}, // no dates: the distant past
        {QStringLiteral("Empty"), 2, QStringLiteral("0 of 0 in Plex")},
        {QStringLiteral("Full"), 98, QStringLiteral("40 of 40 in Plex")},
        {QStringLiteral("Scanning"), 30, QStringLiteral("Plex is scanning…")},
        {QStringLiteral("Cold Harbour"), 2, QStringLiteral("Listening"), false, false, true, false},
        {QStringLiteral("Job finding"), 25, QStringLiteral("Finding sources")},
        {QStringLiteral("Job adding"), 75, QStringLiteral("Adding to Plex")},
        {QStringLiteral("Job ready"), 100, QStringLiteral("Ready in Plex"), true, true},
    };
    const QList<JobRow> rows = JobsModel::rows(in);
    EXPECT_EQ(shown(rows), expected);
    // Row 4 is the subtitle run; its stop must lead to the callback given in the inputs.
    rows[4].stop();
    EXPECT_TRUE(stopped);

    // Stopping: the row stays without its stop button; its title in the library makes the name a way in.
    subtitle.stopping = true;
    // The inputs hold their own copy of the state, so the change has to be assigned again before
    // the rows are rebuilt.
    in.subtitle = subtitle;
    // An empty title is enough: its presence, together with the callback, makes the name
    // clickable. The start time is unchanged, so the row is still at index 4.
    in.subtitleTitle = LibraryTitle{};
    std::optional<LibraryTitle> opened;
    in.openSubtitle = [&](const LibraryTitle& title) { opened = title; };
    const QList<JobRow> later = JobsModel::rows(in);
    EXPECT_FALSE(later[4].stop);
    ASSERT_TRUE(later[4].open);
    later[4].open();
    EXPECT_TRUE(opened);
}

TEST(Jobs, TheCombinedProgressAndTheTooltipCountTheRows) {
    JobsModel::Inputs in;
    in.watchNow = {job("a", Kind::ready, 1), job("b", Kind::resolving, 2)};
    in.subtitle =
        SubtitleJobState{true, false, QStringLiteral("S"), QStringLiteral("S"), 40, QString(), kNoon};
    // The mean of the rows' percents: ready 100, resolving 25 and the subtitle run 40 make 165,
    // over 3 rows 55 percent. With no rows the result is 0, not a division by zero.
    EXPECT_DOUBLE_EQ(JobsModel::overallFraction(JobsModel::rows(in)), 0.55);
    EXPECT_EQ(JobsModel::overallFraction({}), 0.0);
    struct Case {
        qsizetype count;
        const char* text;
    };
    for (const Case& c : {Case{0, "Nothing on the way to Plex"}, Case{1, "1 thing on the way to Plex"},
                          Case{3, "3 things on the way to Plex"}})
        EXPECT_EQ(JobsModel::tooltip(c.count), QString::fromLatin1(c.text));
    struct Percent {
        qsizetype done, total;
        int percent;
    };
    // The share is cut down to a whole percent and kept within 2 to 98: 1 of 40 is 2.5 and gives
    // 2, 39 of 40 is 97.5 and gives 97, 40 of 40 gives 98. A total of 0 gives the lower bound.
    for (const Percent& p : {Percent{0, 0, 2}, Percent{0, 40, 2}, Percent{1, 40, 2}, Percent{12, 40, 30},
                             Percent{39, 40, 97}, Percent{40, 40, 98}})
        EXPECT_EQ(JobsModel::publishPercent(p.done, p.total), p.percent) << p.done << "/" << p.total;
}

TEST(JobsButton, CountsTheJobsSwellsWhenWorkArrivesAndItsPopoverOutlivesAnEmptyList) {
    test::ManualFrames frames;
    const SubtitleJobState run{
        true, false, QStringLiteral("Cold Harbour"), QStringLiteral("x"), 40, QStringLiteral("Listening"),
        kNoon};
    bool running = false;
    // The function reads `running` by reference, so flipping it and calling refresh() is how work
    // starts and ends in this test.
    JobsModel model([&] {
        JobsModel::Inputs in;
        if (running) in.subtitle = run;
        return in;
    });
    JobsButton button(model);
    button.show();
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Nothing on the way to Plex"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("0 in progress"));

    running = true;
    model.refresh();
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.toolTip(), QStringLiteral("1 thing on the way to Plex"));
    // Caught in mid-swell; the longer run after it must bring the scale back to exactly 1.
    frames.run(100ms);
    EXPECT_GT(button.drawnScale(), 1.1);
    frames.run(2000ms);
    EXPECT_DOUBLE_EQ(button.drawnScale(), 1.0);
    EXPECT_DOUBLE_EQ(button.drawnFraction(), 0.4);

    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(button.isOpen());
    running = false;
    model.refresh();
    EXPECT_TRUE(button.isOpen()); // stays, showing nothing
    EXPECT_FALSE(button.isEnabled());
    frames.run(100ms);
    EXPECT_DOUBLE_EQ(button.drawnScale(), 1.0); // a falling count does not swell

    // With less motion nothing swells.
    ui::Accessibility::setReduceMotion(true);
    running = true;
    model.refresh();
    // Put back before the checks, since the setting is static and would otherwise carry over into
    // later tests. The refresh above has already handled the new job under reduced motion.
    ui::Accessibility::setReduceMotion(false);
    EXPECT_DOUBLE_EQ(button.drawnScale(), 1.0);
    // Nothing may still hold the ticker once the button is at rest, or frames would go on being
    // asked for with nothing to move.
    EXPECT_EQ(frames.ticker.holders(), 0);
}

// A job's bar moves on from where it stands when anything changes, never again from empty; the row's
// controls follow the job ("Stop" goes once asked, and the bar widens).
TEST(JobsButton, ARowThatStaysKeepsItsBarAndOnlyWhatChangedChanges) {
    test::ManualFrames frames;
    SubtitleJobState run{true, false, QStringLiteral("Cold Harbour"), QStringLiteral("x"), 40,
                         QStringLiteral("Listening"), kNoon};
    int stops = 0;
    QList<WatchNowService::Job> watchNow;
    JobsModel model([&] {
        JobsModel::Inputs in;
        in.subtitle = run;
        in.stopSubtitle = [&] { ++stops; };
        in.watchNow = watchNow;
        return in;
    });
    JobsButton button(model);
    button.show();
    button.setOpen(true);
    frames.run(2000ms);
    // Bars are found by the job's key. The pointer is kept to show below that refreshing reuses
    // the same widget and does not build a new one.
    ui::ProgressBar* bar = button.list()->bar(QStringLiteral("subtitle-run"));
    ASSERT_TRUE(bar);
    // With its "Stop" button in place the row leaves the bar 226 wide, so 40 percent fills 90.4.
    EXPECT_DOUBLE_EQ(bar->drawnFillWidth(), 226 * 0.4);

    watchNow = {job("a", Kind::resolving, 10)}; // another job arrives
    run.percent = 50;
    model.refresh();
    EXPECT_EQ(button.list()->bar(QStringLiteral("subtitle-run")), bar);
    EXPECT_DOUBLE_EQ(bar->drawnFillWidth(), 226 * 0.4); // moving on from 40 %, not from empty
    frames.run(2000ms);
    EXPECT_DOUBLE_EQ(bar->drawnFillWidth(), 226 * 0.5);
    EXPECT_EQ(bar->phase(), QStringLiteral("Listening"));

    QAbstractButton* stop = nullptr;
    // Visibility is asked relative to the popover, so a hidden "Stop" is passed over.
    for (QAbstractButton* b : button.popover()->findChildren<QAbstractButton*>())
        if (b->accessibleName() == QStringLiteral("Stop") && b->isVisibleTo(button.popover())) stop = b;
    ASSERT_TRUE(stop);
    stop->click();
    EXPECT_EQ(stops, 1);
    // The callback here only counts, so the test itself reports the run as stopping, and refresh()
    // then updates the row.
    run.stopping = true;
    model.refresh();
    EXPECT_FALSE(stop->isVisibleTo(button.popover()));
    frames.run(2000ms);
    // The space freed by "Stop" goes to the bar, 226 to 252, so the same 50 percent now fills 126
    // and not 113.
    EXPECT_DOUBLE_EQ(bar->drawnFillWidth(), 252 * 0.5);
}

// A job's name comes from outside: its "&" is a character, not the mark of a shortcut letter.
TEST(JobsButton, AJobsNameIsShownAsItIs) {
    JobsModel model([] {
        JobsModel::Inputs in;
        in.watchNow = {job("a", Kind::resolving, 1)};
        in.watchNow.first().displayName = QStringLiteral("Fast & <b>Loud</b>");
        return in;
    });
    JobsButton button(model);
    button.setOpen(true);
    QStringList shown;
    for (QAbstractButton* b : button.popover()->findChildren<QAbstractButton*>())
        shown << b->text();
    // Qt shows "&&" in a button's text as a single "&", so the doubled form is what displays the
    // name unchanged. The angle brackets stay as they came.
    EXPECT_TRUE(shown.contains(QStringLiteral("Fast && <b>Loud</b>"))) << shown.join(u'|').toStdString();
}

// A store file that cannot be saved is no job, yet the button says so: enabled, marked, the headline
// under its tooltip, and the file with its reason at the top of the popover.
TEST(JobsButton, AFileThatCannotBeSavedMarksTheButtonAndHeadsThePopover) {
    // Maps the full path of each file to the reason it could not be saved. The headlines show only
    // the file name, while the reason is shown whole.
    QHash<QString, QString> failing;
    JobsModel model([&] {
        JobsModel::Inputs in;
        in.failingSaves = failing;
        return in;
    });
    JobsButton button(model);
    button.show();
    EXPECT_FALSE(button.showsWarning());

    const QString reason = QStringLiteral("cannot write /data/library.json: Permission denied");
    failing.insert(QStringLiteral("/data/library.json"), reason);
    model.refresh();
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(button.showsWarning());
    EXPECT_EQ(button.count(), 0);
    EXPECT_EQ(button.toolTip(), QStringLiteral("Nothing on the way to Plex\nQuillmoor can't save library.json"));
    // The name still counts jobs only; the save failure is told to a screen reader through the
    // description.
    EXPECT_EQ(button.accessibleName(), QStringLiteral("0 in progress"));
    EXPECT_EQ(button.accessibleDescription(), QStringLiteral("Quillmoor can't save library.json"));
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(button.isOpen());
    QStringList texts;
    for (QLabel* label : button.popover()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Can't save library.json")));
    EXPECT_TRUE(texts.contains(reason));

    failing.insert(QStringLiteral("/data/collections.json"), reason);
    // There is no refresh() after the insert, so the second file is seen only because
    // failingSaves() asks the input function again. From two files on, the headline gives their
    // number and no name.
    EXPECT_EQ(JobsModel::tooltip(2, model.failingSaves()),
              QStringLiteral("2 things on the way to Plex\nQuillmoor can't save 2 of its files"));
    failing.clear();
    model.refresh();
    // With no job and no failing file left, the button goes back to disabled, even though its
    // popover was opened above.
    EXPECT_FALSE(button.isEnabled());
    EXPECT_FALSE(button.showsWarning());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Nothing on the way to Plex"));
}

} // namespace
} // namespace qm::shell
