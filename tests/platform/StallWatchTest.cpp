#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>

#include "platform/StallWatch.h"

namespace qm::test {

using namespace std::chrono_literals;

// Holds the main thread until the watchdog has sampled its stack: what a stall's samples should name.
[[gnu::noinline]] void holdTheMainThreadUntilSampled(const StallWatch& watch) {
    const QDeadlineTimer bound(30s);
    while (watch.samplesOfCurrentStretch() == 0 && !bound.hasExpired()) {
    }
}

namespace {

// The watch of the test program (installed by the test main), on a clock the test moves, with its reports
// kept.
class StallWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        watch_ = StallWatch::active();
        ASSERT_TRUE(watch_);
        StallWatch::install(100ms, [this](const QString& line) { lines_ << line; });
        watch_->setClockForTests([this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); });
        QObject::connect(watch_, &StallWatch::stalled, &receiver_, [this](const StallWatch::Stall& s) { stalls_ << s; });
    }
    void TearDown() override {
        QObject::disconnect(watch_, nullptr, &receiver_, nullptr);
        watch_->setClockForTests({});
        StallWatch::install(50ms, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    }
    void pass(std::chrono::milliseconds time) { now_ += std::chrono::nanoseconds(time).count(); }
    // Runs `work` as a posted call on the main thread's loop.
    void deliver(std::function<void()> work) {
        QMetaObject::invokeMethod(&receiver_, std::move(work), Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(&receiver_);
    }

    StallWatch* watch_ = nullptr;
    QObject receiver_;
    std::atomic<qint64> now_{1'000'000'000};
    QList<StallWatch::Stall> stalls_;
    QStringList lines_;
};

TEST_F(StallWatchTest, AStretchOverTheThresholdIsReportedWithWhatRanInIt) {
    deliver([this] { pass(99ms); });
    EXPECT_TRUE(stalls_.isEmpty());

    QObject inner;
    deliver([&] {
        pass(20ms);
        QMetaObject::invokeMethod(&inner, [this] { pass(90ms); }, Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(&inner); // an event delivered inside this one
        pass(10ms);
    });
    ASSERT_EQ(stalls_.size(), 1);
    EXPECT_EQ(stalls_[0].length, 120ms);
    EXPECT_TRUE(stalls_[0].what.startsWith(QStringLiteral("MetaCall to QObject; inside: 90 ms MetaCall to QObject")))
        << stalls_[0].what.toStdString();
    EXPECT_EQ(lines_, QStringList{stalls_[0].text()});
    EXPECT_TRUE(lines_[0].startsWith(QStringLiteral("[stall] 120 ms: MetaCall to QObject"))) << lines_[0].toStdString();
}

// A menu or a dialog runs an event loop of its own inside an event: the time that loop waits is no stall,
// only the work on each side of it.
TEST_F(StallWatchTest, TheTimeAnEventLoopInsideAnEventWaitsIsNotCounted) {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    deliver([&] {
        pass(60ms);
        QEventLoop loop;
        // The person looks at the menu for half a second.
        const QMetaObject::Connection waiting =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &receiver_, [this] { pass(500ms); });
        QTimer::singleShot(0, &loop, [&] {
            pass(30ms);
            loop.quit();
        });
        loop.exec();
        QObject::disconnect(waiting);
        pass(60ms);
    });
    EXPECT_TRUE(stalls_.isEmpty()) << stalls_.value(0).text().toStdString();
}

TEST_F(StallWatchTest, ALongStretchIsSampledWhileItRuns) {
    deliver([this] {
        pass(150ms);
        holdTheMainThreadUntilSampled(*watch_);
    });
    ASSERT_EQ(stalls_.size(), 1);
    ASSERT_FALSE(stalls_[0].stacks.isEmpty());
    EXPECT_TRUE(stalls_[0].stacks[0].contains(QLatin1String("holdTheMainThreadUntilSampled")))
        << stalls_[0].text().toStdString();
}

} // namespace
} // namespace qm::test
