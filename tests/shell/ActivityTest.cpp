#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QTemporaryDir>

#include <algorithm>

#include "app/AppWorld.h"
#include "platform/Clock.h"
#include "platform/StoreHealth.h"
#include "shell/ActivityPage.h"
#include "shell/ActivityTab.h"
#include "support/Printers.h"

namespace qm::shell {
namespace {

ActivityLog::Event event(const char* title, const QDateTime& at) {
    ActivityLog::Event e;
    e.id = QUuid::createUuid();
    e.at = at;
    e.title = QString::fromLatin1(title);
    return e;
}

QStringList layout(const QList<ActivityPage::Group>& groups) {
    QStringList out;
    for (const ActivityPage::Group& group : groups) {
        out << group.name + u':';
        for (const ActivityLog::Event& e : group.events)
            out << e.title;
    }
    return out;
}

// Days begin at midnight where the user is: in Sydney (UTC+10 in May) 14:30 UTC is already tomorrow.
TEST(ActivityPage, EventsAreGroupedByTheLocalCalendarNewestFirst) {
    const QTimeZone sydney("Australia/Sydney");
    ASSERT_TRUE(sydney.isValid());
    const QDateTime now(QDate(2026, 5, 2), QTime(9, 0), sydney); // 23:00 UTC on 1 May
    const auto local = [&](int day, int hour, int minute) {
        return QDateTime(QDate(2026, 5, day), QTime(hour, minute), sydney).toUTC();
    };
    struct Case {
        const char* name;
        QList<ActivityLog::Event> events;
        QStringList expected;
    };
    const Case cases[] = {
        {"today and yesterday",
         {event("late last night", local(1, 23, 59)), event("breakfast", local(2, 7, 30)),
          event("just now", local(2, 8, 55)), event("dawn", local(2, 0, 5))},
         {QStringLiteral("Today:"), QStringLiteral("just now"), QStringLiteral("breakfast"),
          QStringLiteral("dawn"), QStringLiteral("Yesterday:"), QStringLiteral("late last night")}},
        {"only yesterday",
         {event("evening", local(1, 20, 0))},
         {QStringLiteral("Yesterday:"), QStringLiteral("evening")}},
        {"equal times keep the log's order",
         {event("first", local(2, 8, 0)), event("second", local(2, 8, 0))},
         {QStringLiteral("Today:"), QStringLiteral("first"), QStringLiteral("second")}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(layout(ActivityPage::groups(c.events, now, sydney)), c.expected) << c.name;
}

TEST(ActivityPage, APlaySessionShowsItsPositionOnlyWhenPlexGaveBothFigures) {
    struct Case {
        std::optional<qint64> offset, duration;
        bool direct;
        bool bar;
        QString position;
        double fraction;
    };
    const qint64 film = ((1 * 60 + 48) * 60 + 30) * 1000;
    const Case cases[] = {
        {(12 * 60 + 34) * 1000, film, true, true, QStringLiteral("12:34 of 1:48:30"), 754.0 / 6510.0},
        {(59 * 60 + 59) * 1000, film, false, true, QStringLiteral("59:59 of 1:48:30"), 3599.0 / 6510.0},
        {film + 5000, film, true, true, QStringLiteral("1:48:35 of 1:48:30"), 1.0},
        {1000, 0, true, false, QString(), 0},
        {std::nullopt, film, false, false, QString(), 0},
    };
    for (const Case& c : cases) {
        ActivityLog::Playing session;
        session.offsetMs = c.offset;
        session.durationMs = c.duration;
        session.direct = c.direct;
        const ActivityPage::Playback line = ActivityPage::playback(session);
        EXPECT_EQ(line.mode, c.direct ? QStringLiteral("Direct play") : QStringLiteral("Converted by Plex"));
        EXPECT_EQ(line.hasBar, c.bar);
        EXPECT_EQ(line.position, c.position);
        EXPECT_NEAR(line.fraction, c.fraction, 1e-9);
    }
}

// The log's times are the locale's short time of day, never with seconds.
TEST(ActivityPage, TimesAreShortTimesOfDay) {
    const QTime evening(21, 4, 37);
    EXPECT_EQ(ActivityPage::shortTime(evening, QLocale::c()), QStringLiteral("21:04"));
    // The space before PM is the locale's own (a narrow one in newer locale data).
    const QString american = ActivityPage::shortTime(evening, QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(american.startsWith(QStringLiteral("9:04")) && american.endsWith(QStringLiteral("PM")))
        << american.toStdString();
    EXPECT_FALSE(american.contains(QStringLiteral("37")));
    EXPECT_EQ(ActivityPage::shortTime(evening, QLocale(QLocale::German)), QStringLiteral("21:04"));
}

QStringList labels(QWidget& root) {
    QStringList out;
    for (QLabel* label : root.findChildren<QLabel*>())
        if (!label->text().isEmpty()) out << label->text();
    return out;
}

TEST(ActivityTab, TheBannerShowsWhileAnEngineHasFailedForGoodAndOffersTheExport) {
    test::AppWorld world;
    ActivityLog activity(std::nullopt);
    int exports = 0;
    ActivityTab& tab = *ActivityTab::forEngine(activity, &world.engine(), [&] { ++exports; });
    tab.resize(640, 480);
    tab.show();
    // A quiet day: the empty log's heading and text, and no button at all.
    EXPECT_TRUE(labels(tab).contains(QStringLiteral("Last 24 hours")));
    EXPECT_TRUE(tab.findChildren<QPushButton*>().isEmpty());

    EXPECT_FALSE(tab.engineStuck()); // the supervisor gave up on no engine
    tab.setEngineStuck(true);
    const QList<QPushButton*> buttons = tab.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.first()->text(), QStringLiteral("Export Diagnostics…"));
    buttons.first()->click();
    EXPECT_EQ(exports, 1);
    EXPECT_TRUE(labels(tab).contains(QStringLiteral("Quillmoor ran into a problem it can't fix on its own")));
    EXPECT_TRUE(labels(tab).contains(ActivityPage::bannerDetail()));
    delete &tab;
}

// A data folder that cannot hold the activity log (a file stands where its folder should be): the tab
// names each file that cannot be saved, with the system's reason, and never says all is quiet meanwhile.
TEST(ActivityTab, FilesThatCannotBeSavedAreNamedWithTheirReasonInsteadOfAQuietDay) {
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("data")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    test::RecordingClock& clock = test::keptClock();
    StoreHealth health(&clock);
    ScopedSharedStoreHealth installed(health);
    ActivityLog activity(dir.filePath(QStringLiteral("data/activity.json")), clock);
    ActivityTab tab(activity, {});
    tab.followStoreHealth(health);
    const QString quiet =
        QStringLiteral("Nothing yet. What you play and the titles Quillmoor adds to Plex show up here.");
    EXPECT_TRUE(labels(tab).contains(quiet));

    const QString library = dir.filePath(QStringLiteral("data/library.json"));
    const QString full = QStringLiteral("cannot write ") + library + QStringLiteral(": No space left on device");
    health.reportFailure(library, full);
    EXPECT_TRUE(labels(tab).contains(QStringLiteral("Quillmoor can't save library.json")));
    EXPECT_TRUE(labels(tab).contains(full));
    EXPECT_FALSE(labels(tab).contains(quiet));
    EXPECT_TRUE(tab.findChildren<QPushButton*>().isEmpty()); // the export belongs to a stuck engine

    // Outside text stays text: a title that looks like markup is shown as it came.
    const QString title = QStringLiteral("<b>Heat</b> & <i>Ronin</i>");
    activity.record(ActivityLog::Event::Kind::Added, title, QStringLiteral("<a href=\"x\">2 titles</a>"));
    EXPECT_TRUE(labels(tab).contains(QStringLiteral("Quillmoor can't save 2 of its files")));
    EXPECT_TRUE(labels(tab).contains(QStringLiteral("activity.json")));
    for (QLabel* label : tab.findChildren<QLabel*>()) {
        if (label->text().contains(u'<')) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    EXPECT_TRUE(labels(tab).contains(title));

    health.reportSaved(library);
    health.reportSaved(dir.filePath(QStringLiteral("data/activity.json")));
    EXPECT_TRUE(tab.failingSaves().isEmpty());
    EXPECT_FALSE(labels(tab).contains(QStringLiteral("activity.json")));
    EXPECT_TRUE(labels(tab).contains(title));
}

// A day of events: each new one adds its row on top and the rows already there stay as they are (the
// same widgets, not made again), an event pruned takes its row with it, a session's progress leaves the
// rows alone, and the first time the pointer comes over a row its texts can be selected.
TEST(ActivityTab, ANewEventAddsItsRowAndLeavesTheOthersAsTheyAre) {
    VirtualClock clock(QDateTime::currentDateTimeUtc().addSecs(-20 * 3600));
    ActivityLog activity(std::nullopt, clock);
    ActivityTab tab(activity, {});
    tab.resize(640, 480);
    tab.show();
    const auto label = [&](const QString& title) -> QLabel* {
        for (QLabel* l : tab.findChildren<QLabel*>())
            if (l->text() == title) return l;
        return nullptr;
    };
    // The titles from the top of the page down.
    const auto shown = [&] {
        QApplication::sendPostedEvents(); // laid out
        QList<QLabel*> titles;
        for (QLabel* l : tab.findChildren<QLabel*>())
            if (l->text().startsWith(QLatin1String("Film"))) titles << l;
        std::sort(titles.begin(), titles.end(), [&](QLabel* a, QLabel* b) {
            return a->mapTo(tab.widget(), QPoint()).y() < b->mapTo(tab.widget(), QPoint()).y();
        });
        QStringList out;
        for (QLabel* l : titles)
            out << l->text();
        return out;
    };
    const auto record = [&](const QString& title) {
        activity.record(ActivityLog::Event::Kind::Added, title, QStringLiteral("Popular movies"));
        clock.advance(Millis(3'600'000));
    };
    record(QStringLiteral("Film A"));
    record(QStringLiteral("Film B"));
    const QPointer<QLabel> a = label(QStringLiteral("Film A"));
    const QPointer<QLabel> b = label(QStringLiteral("Film B"));
    ASSERT_TRUE(a && b);
    record(QStringLiteral("Film C"));
    EXPECT_EQ(shown(), QStringList({QStringLiteral("Film C"), QStringLiteral("Film B"), QStringLiteral("Film A")}));
    EXPECT_EQ(label(QStringLiteral("Film A")), a.data());
    EXPECT_EQ(label(QStringLiteral("Film B")), b.data());

    activity.setNowPlaying({ActivityLog::Playing{QStringLiteral("s1"), QStringLiteral("Heat"), std::nullopt,
                                                 QStringLiteral("Living Room"), 60'000, 600'000, true}});
    EXPECT_EQ(label(QStringLiteral("Film B")), b.data());
    EXPECT_TRUE(label(QStringLiteral("Heat")));

    // A day on, Film A is more than 24 hours old: the next event prunes it, and its row goes.
    clock.advance(Millis(22 * 3'600'000));
    record(QStringLiteral("Film D"));
    EXPECT_FALSE(a);
    EXPECT_EQ(label(QStringLiteral("Film B")), b.data());
    EXPECT_EQ(shown(), QStringList({QStringLiteral("Film D"), QStringLiteral("Film C"), QStringLiteral("Film B")}));

    EXPECT_FALSE(b->textInteractionFlags() & Qt::TextSelectableByMouse);
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QApplication::sendEvent(b->parentWidget(), &enter);
    EXPECT_TRUE(b->textInteractionFlags() & Qt::TextSelectableByMouse);
}

} // namespace
} // namespace qm::shell
