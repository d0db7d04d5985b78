#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;

namespace {

QCoro::Task<void> sleepThenRecord(qm::Clock& clock, qm::Millis d, QString name, QStringList* log,
                                  qm::CancelToken token = {}) {
    try {
        co_await clock.sleep(d, token);
        log->append(name);
    } catch (const qm::Cancelled&) {
        log->append(name + QStringLiteral(":cancelled"));
    }
}

TEST(VirtualClock, WakesSleepersInDeadlineOrderAtTheirOwnTime) {
    qm::VirtualClock clock;
    const QDateTime start = clock.now();
    QStringList log;
    QList<QDateTime> wokeAt;
    auto a = sleepThenRecord(clock, 30s, QStringLiteral("30s"), &log);
    auto b = sleepThenRecord(clock, 10s, QStringLiteral("10s"), &log);
    auto c = sleepThenRecord(clock, 10s, QStringLiteral("10s-second"), &log);
    auto chained = [](qm::VirtualClock& clk, QStringList* out) -> QCoro::Task<void> {
        co_await clk.sleep(5s);
        out->append(QStringLiteral("5s"));
        co_await clk.sleep(10s); // wakes at 15 s, inside the same advance
        out->append(QStringLiteral("15s"));
    }(clock, &log);
    EXPECT_EQ(clock.sleeperCount(), 4);

    clock.advance(20s);
    EXPECT_EQ(log, (QStringList{QStringLiteral("5s"), QStringLiteral("10s"), QStringLiteral("10s-second"),
                                QStringLiteral("15s")}));
    EXPECT_EQ(clock.now(), start.addSecs(20));
    clock.advance(10s);
    EXPECT_EQ(log.last(), QStringLiteral("30s"));
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST(VirtualClock, CancelEndsSleepAtOnce) {
    qm::VirtualClock clock;
    qm::CancelToken token;
    QStringList log;
    auto t = sleepThenRecord(clock, 1h, QStringLiteral("long"), &log, token);
    token.cancel();
    EXPECT_EQ(log, QStringList{QStringLiteral("long:cancelled")});
    EXPECT_EQ(clock.sleeperCount(), 0);

    auto already = sleepThenRecord(clock, 1h, QStringLiteral("pre"), &log, token);
    EXPECT_EQ(log.last(), QStringLiteral("pre:cancelled"));
}

TEST(SystemClock, CancelEndsARealSleepWithoutWaitingForIt) {
    qm::SystemClock clock;
    qm::CancelToken token;
    QTimer::singleShot(0, [token]() mutable { token.cancel(); });
    const auto started = clock.monotonic();
    EXPECT_THROW(qm::test::runTask(clock.sleep(1h, token)), qm::Cancelled);
    EXPECT_LT(clock.monotonic() - started, 5s);
}

TEST(CancelToken, ChildFollowsParentAndRegistrationsEnd) {
    qm::CancelToken parent;
    auto child = parent.child();
    int calls = 0;
    {
        auto reg = parent.onCancel([&] { ++calls; });
    } // dropped: must not run
    auto kept = child.onCancel([&] { calls += 10; });
    child.child(); // a temporary grandchild is fine
    parent.cancel();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_EQ(calls, 10);
    EXPECT_THROW(child.throwIfCancelled(), qm::Cancelled);
}

} // namespace

namespace {

// Each sleep must leave the caller's token and the clock's bookkeeping as it found them: an awaiter torn
// down twice releases shared state one time too many, and the next allocation is corrupted.
TEST(VirtualClock, SleepsLeaveTheCallersTokenIntact) {
    qm::VirtualClock clock;
    qm::CancelToken token;
    QStringList log;
    for (int i = 0; i < 50; ++i) {
        auto task = sleepThenRecord(clock, 1s, QString::number(i), &log, token);
        clock.advance(1s);
    }
    EXPECT_EQ(log.size(), 50);
    auto last = sleepThenRecord(clock, 1s, QStringLiteral("last"), &log, token);
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(log.last(), QStringLiteral("last:cancelled"));
    EXPECT_EQ(clock.sleeperCount(), 0);
}

} // namespace
