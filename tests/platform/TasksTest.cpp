/*
 * Exercises the coroutine helpers for cancelling, grouping, bounding and sharing work. Most tests
 * run on a virtual clock, so an hour's sleep costs nothing and the order of events is fixed. The
 * pattern is to start coroutines with startTask, which runs them up to their first wait, then move
 * the clock or cancel a token, and then read result(), which hands back the value or rethrows the
 * failure. Reading the result before the clock has moved far enough would find the task
 * unfinished.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "platform/Tasks.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;

namespace {

// Cancelling a task counts as an ordinary end: error() stays null and those waiting return
// normally. Cancelling the token given to wait() ends that one wait and leaves the task alone.
TEST(TaskHandle, CancelEndsTheTaskAndWaitersSeeItsEnd) {
    qm::VirtualClock clock;
    QStringList log;
    auto sleeper = qm::TaskHandle::start([&](qm::CancelToken token) -> QCoro::Task<void> {
        // The clock stands still until after the cancel, so the token alone can end this sleep. It
        // ends by throwing, which is why the append below must not run and the log stays empty.
        co_await clock.sleep(1h, token);
        log.append(QStringLiteral("woke"));
    });
    auto failing = qm::TaskHandle::start([&](qm::CancelToken token) -> QCoro::Task<void> {
        co_await clock.sleep(1s, token);
        throw std::runtime_error("boom");
    });
    EXPECT_NE(sleeper.id(), failing.id());
    EXPECT_EQ(sleeper, qm::TaskHandle(sleeper));
    EXPECT_FALSE(sleeper.isFinished());

    auto waiter = qm::test::startTask(sleeper.wait());
    qm::CancelToken impatient;
    auto giveUp = qm::test::startTask(sleeper.wait(impatient));
    impatient.cancel();
    EXPECT_THROW(giveUp.result(), qm::Cancelled); // the waiter left; the task goes on
    EXPECT_FALSE(sleeper.isFinished());

    sleeper.cancel();
    waiter.result();
    EXPECT_TRUE(sleeper.isFinished());
    EXPECT_TRUE(sleeper.isCancelled());
    EXPECT_EQ(sleeper.error(), nullptr);
    EXPECT_TRUE(log.isEmpty());

    // One second is the failing task's whole sleep. Its exception is kept in the handle, so it can
    // still be rethrown by join() afterwards.
    clock.advance(1s);
    EXPECT_TRUE(failing.isFinished());
    EXPECT_THROW(qm::test::runTask(failing.join()), std::runtime_error);
    qm::test::runTask(failing.wait()); // wait() does not rethrow
}

// A task still running when its bound runs out fails the test only once it has ended: it runs on the
// test's objects, which go with the failure, and resuming into them later it would crash a later test.
TEST(RunTask, ATaskOutlivingItsBoundFailsOnceItHasEnded) {
    qm::Event release;
    QString landed; // the test's own, as the objects a task runs on are
    // A coroutine copies its parameters into its own frame, whereas captures would live in the
    // lambda object. The event is passed by value too, so this works because copies of it share
    // one state.
    auto answerInto = [](qm::Event e, QString* into) -> QCoro::Task<void> {
        co_await e.wait();
        *into = QStringLiteral("late answer");
    };
    // Released at the loop's next turn: after a bound of 0 ms has run out.
    QObject context;
    QTimer::singleShot(0, &context, [&] { release.set(); });
    EXPECT_THROW(qm::test::runTask(answerInto(release, &landed), 0ms), std::runtime_error);
    EXPECT_EQ(landed, QStringLiteral("late answer"));
}

// Results come in the order jobs finish, not the order they were added, and a queued job starts as
// soon as a slot is free.
TEST(TaskGroup, NeverExceedsItsLimitAndYieldsInCompletionOrder) {
    qm::VirtualClock clock;
    int inFlight = 0, peak = 0;
    qm::TaskGroup<int> group(3);
    const QList<int> durations{50, 10, 40, 20, 30, 5, 1, 60};
    for (int seconds : durations) {
        // The duration is captured by value because the loop variable is gone when a queued job
        // starts.
        group.add([&, seconds](qm::CancelToken token) -> QCoro::Task<int> {
            // Counted before the first wait, so the peak covers jobs that are asleep together.
            peak = std::max(peak, ++inFlight);
            try {
                co_await clock.sleep(std::chrono::seconds(seconds), token);
            } catch (...) {
                // A cancelled sleep leaves by exception, and without this the job would count as
                // running for good.
                --inFlight;
                throw;
            }
            --inFlight;
            co_return seconds;
        });
    }
    EXPECT_EQ(group.running(), 3);
    EXPECT_EQ(group.queued(), 5);
    auto all = qm::test::startTask(group.collect());
    // Steps from one wake-up to the next until no sleeper is left. Jobs started on the way add
    // sleeps of their own, the last one ending at 46 + 60 = 106 s.
    while (clock.advanceToNext()) {
    }
    // Three slots: 50, 10, 40 start at 0; 20 starts at 10 (ends 30), 30 at 30 (ends 60), 5 at 40
    // (ends 45), 1 at 45 (ends 46), 60 at 46. In time order:
    EXPECT_EQ(all.result(), (QList<int>{10, 20, 40, 5, 1, 50, 30, 60}));
    EXPECT_EQ(peak, 3);
    EXPECT_TRUE(group.isEmpty());

    // Two consumers waiting at once each get a result; neither is forgotten.
    for (int seconds : {2, 1}) {
        group.add([&, seconds](qm::CancelToken token) -> QCoro::Task<int> {
            co_await clock.sleep(std::chrono::seconds(seconds), token);
            co_return seconds;
        });
    }
    auto first = qm::test::startTask(group.next());
    auto second = qm::test::startTask(group.next());
    // The 1 s job was added last but ends first, so it goes to the consumer that asked first.
    clock.advance(2s);
    EXPECT_EQ(first.result(), std::optional<int>(1));
    EXPECT_EQ(second.result(), std::optional<int>(2));
}

// An exception is handed out by next() like a result, and the jobs after it still run.
TEST(TaskGroup, AFailureComesOutInItsPlaceAndTheGroupCancelsItsJobsWhenItGoes) {
    qm::VirtualClock clock;
    int cancelled = 0;
    {
        // The block destroys the group while two jobs sleep. The counter and the clock are
        // declared outside it because the jobs still use them as they unwind.
        qm::TaskGroup<int> group(2);
        group.add([](qm::CancelToken) -> QCoro::Task<int> {
            throw std::runtime_error("bad");
            // Never reached, but it makes the lambda a coroutine, so the exception travels in the
            // task instead of escaping from the call.
            co_return 0;
        });
        group.add([](qm::CancelToken) -> QCoro::Task<int> { co_return 7; });
        for (int i = 0; i < 3; ++i) {
            group.add([&](qm::CancelToken token) -> QCoro::Task<int> {
                try {
                    co_await clock.sleep(1h, token);
                } catch (const qm::Cancelled&) {
                    ++cancelled;
                    throw;
                }
                co_return 1;
            });
        }
        EXPECT_THROW(qm::test::runTask(group.next()), std::runtime_error);
        EXPECT_EQ(qm::test::runTask(group.next()), 7);
        // The first two jobs ended at once and freed both slots, so two of the three sleepers run
        // and one is queued.
        EXPECT_EQ(group.running(), 2);
    }
    EXPECT_EQ(cancelled, 2); // the queued third never started
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST(Deadline, RacesWorkAgainstTheClock) {
    qm::VirtualClock clock;
    // Builds a job of a given length that notes whether it was cancelled, which shows that a lost
    // race also stops the work. The arguments are captured by value because they are gone once
    // this call returns.
    auto work = [&](qm::Millis takes, bool* sawCancel) {
        return std::function<QCoro::Task<QString>(qm::CancelToken)>(
            [&clock, takes, sawCancel](qm::CancelToken token) -> QCoro::Task<QString> {
                try {
                    co_await clock.sleep(takes, token);
                } catch (const qm::Cancelled&) {
                    *sawCancel = true;
                    throw;
                }
                co_return QStringLiteral("done");
            });
    };
    bool fastCancelled = false, slowCancelled = false;
    auto fast = qm::test::startTask(qm::withDeadline<QString>(10s, work(5s, &fastCancelled), {}, &clock));
    auto slow = qm::test::startTask(qm::withDeadline<QString>(10s, work(20s, &slowCancelled), {}, &clock));
    // The 5 s job has been done for a while; the 20 s job meets its 10 s bound here.
    clock.advance(10s);
    EXPECT_EQ(fast.result(), QStringLiteral("done"));
    EXPECT_THROW(slow.result(), qm::DeadlineExceeded);
    EXPECT_FALSE(fastCancelled);
    EXPECT_TRUE(slowCancelled);
    // Neither the unused rest of the fast job's bound nor the slow job's sleep is left on the
    // clock.
    EXPECT_EQ(clock.sleeperCount(), 0);

    qm::CancelToken outer;
    bool innerCancelled = false;
    auto stopped =
        qm::test::startTask(qm::withDeadline<QString>(10s, work(20s, &innerCancelled), outer, &clock));
    // The clock has not moved, so the end comes from the caller's token and must surface as
    // Cancelled, not as an exceeded deadline.
    outer.cancel();
    EXPECT_THROW(stopped.result(), qm::Cancelled);
    EXPECT_TRUE(innerCancelled);

    auto voidWork = qm::test::startTask(qm::withDeadline<void>(
        1s, [&](qm::CancelToken token) -> QCoro::Task<void> { co_await clock.sleep(2s, token); }, {},
        &clock));
    clock.advance(1s);
    EXPECT_THROW(voidWork.result(), qm::DeadlineExceeded);
}

TEST(InFlight, CallersOfOneKeyShareOneFetch) {
    qm::VirtualClock clock;
    qm::InFlight<QString, int> inFlight;
    int fetches = 0;
    auto fetch = [&](int value) {
        return [&, value]() -> QCoro::Task<int> {
            ++fetches;
            co_await clock.sleep(1s);
            if (value < 0) throw std::runtime_error("fetch failed");
            co_return value;
        };
    };
    auto a = qm::test::startTask(inFlight.run(QStringLiteral("tt1"), fetch(1)));
    auto b = qm::test::startTask(inFlight.run(QStringLiteral("tt1"), fetch(2)));
    qm::CancelToken leaving;
    auto c = qm::test::startTask(inFlight.run(QStringLiteral("tt1"), fetch(3), leaving));
    auto other = qm::test::startTask(inFlight.run(QStringLiteral("tt2"), fetch(-1)));
    // The three calls for the first key start one fetch and the second key starts its own. The
    // fetches for 2 and 3 never run, which is why the second caller gets 1 below.
    EXPECT_EQ(fetches, 2);
    EXPECT_TRUE(inFlight.isRunning(QStringLiteral("tt1")));
    // One caller leaving must not cancel the fetch the other two still wait for.
    leaving.cancel();
    EXPECT_THROW(c.result(), qm::Cancelled);

    clock.advance(1s);
    EXPECT_EQ(a.result(), 1);
    EXPECT_EQ(b.result(), 1);
    EXPECT_THROW(other.result(), std::runtime_error);
    // A key is dropped when its fetch ends, by failure as well as by success.
    EXPECT_EQ(inFlight.size(), 0);

    auto again = qm::test::startTask(inFlight.run(QStringLiteral("tt1"), fetch(4)));
    clock.advance(1s);
    EXPECT_EQ(again.result(), 4); // a finished fetch is not a cache
    EXPECT_EQ(fetches, 3);
}

// With a string, handing the value to the first caller by move would leave the second an empty
// one.
TEST(InFlight, EveryCallerGetsTheWholeValue) {
    qm::VirtualClock clock;
    qm::InFlight<int, QString> inFlight;
    auto fetch = [&]() -> QCoro::Task<QString> {
        co_await clock.sleep(1s);
        co_return QStringLiteral("manifest");
    };
    auto a = qm::test::startTask(inFlight.run(1, fetch));
    auto b = qm::test::startTask(inFlight.run(1, fetch));
    clock.advance(1s);
    EXPECT_EQ(a.result(), QStringLiteral("manifest"));
    EXPECT_EQ(b.result(), QStringLiteral("manifest")); // not a moved-from value
}

} // namespace
