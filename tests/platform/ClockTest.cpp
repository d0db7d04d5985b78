#include <QTimer>

#include <gtest/gtest.h>

#include "platform/Clock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "support/RunTask.h"

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
using LeakCheckOff = __lsan::ScopedDisabler;
#else
struct LeakCheckOff {
    ~LeakCheckOff() {}
};
#endif

QCoro::Task<void> sleepThenRecord(qm::Clock& clock, qm::Millis d, QString name, QStringList* log,
                                  qm::CancelToken token = {}) {
    try {
        co_await clock.sleep(d, token);
        log->append(name);
    } catch (const qm::Cancelled&) {
        log->append(name + QStringLiteral(":cancelled"));
    }
}

TEST(Clock, SecondsFromOutsideBecomeADurationThatFits) {
    const std::pair<double, qm::Millis> cases[] = {
        {2.5, 2500ms},
        {0.0, 0ms},
        {-1.0, 0ms},
        {std::nan(""), 0ms},
        {1e300, qm::Millis(1'000'000'000'000'000LL)},
        {std::numeric_limits<double>::infinity(), qm::Millis(1'000'000'000'000'000LL)},
    };
    for (const auto& [seconds, millis] : cases)
        EXPECT_EQ(qm::millisFromSeconds(seconds), millis) << seconds;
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

// A token that outlives the clock (a service's, in a fixture that destroys the clock first) can still be
// cancelled: the abandoned sleep must not reach back into the destroyed clock.
TEST(VirtualClock, ATokenCancelledAfterTheClockIsGoneIsHarmless) {
    qm::CancelToken token;
    QStringList log;
    {
        // The sleeper is abandoned with the clock by design; its frame is never freed.
        LeakCheckOff abandoned;
        auto clock = std::make_unique<qm::VirtualClock>();
        sleepThenRecord(*clock, 1h, QStringLiteral("sleeper"), &log, token);
        EXPECT_EQ(clock->sleeperCount(), 1);
    }
    token.cancel();
    EXPECT_TRUE(log.isEmpty());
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

// A callback that ends another registration (its coroutine resumed and left the scope that held it)
// stops that callback from running: it may capture locals that are gone.
TEST(CancelToken, ARegistrationEndedByAnEarlierCallbackDoesNotRun) {
    qm::CancelToken token;
    QStringList ran;
    auto later = std::make_unique<qm::CancelToken::Registration>();
    auto first = token.onCancel([&] {
        ran.append(QStringLiteral("first"));
        later.reset();
    });
    *later = token.onCancel([&] { ran.append(QStringLiteral("later")); });
    token.cancel();
    EXPECT_EQ(ran, QStringList{QStringLiteral("first")});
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
