/*
 * Checks how the supervisor watches the mounted library folder and when it gives up on the engine.
 * The fixture runs a sleeping shell script as the engine and replaces the folder probe with one
 * that takes its results from a queue shared with the test. A test queues answers, moves the
 * virtual clock by one watchdog interval per round, and reads the outcome from the log lines and
 * the number of probe calls. The probe blocks on its own thread, so a hung one must be released
 * before the test ends.
 */
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "SupervisorFixture.h"
#include "engine/LibraryFolderProbe.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

// /proc is a mount point on Linux, so it passes without any FUSE mount; an existing plain folder
// and a missing one give the same result.
TEST(LibraryFolderProbe, OnlyAMountPointPasses) {
    QTemporaryDir dir;
    EXPECT_EQ(probeLibraryFolder(QStringLiteral("/proc")), FolderProbeResult::Mounted);
    EXPECT_EQ(probeLibraryFolder(dir.path()), FolderProbeResult::NotMounted); // a folder that lost its mount
    EXPECT_EQ(probeLibraryFolder(dir.path() + QStringLiteral("/gone")), FolderProbeResult::NotMounted);
}

// The watchdog with a probe the test answers, over a stand-in engine that SIGTERM ends.
class EngineWatchdog : public SupervisorFixture {
  protected:
    // Shared between the test and the probe's thread. The lock guards the queue and the release
    // flag; the two atomics are read by the test without it.
    struct Script {
        std::mutex lock;
        std::condition_variable released;
        std::deque<std::optional<FolderProbeResult>> answers; // nothing: hang until released
        bool release = false;
        std::atomic<int> calls{0};
        std::atomic<bool> hungReturned{false};
    };

    void SetUp() override {
        auto s = setup();
        // exec replaces the shell with sleep, so the process the supervisor started is the one
        // that SIGTERM ends, with no child left behind.
        s.bundledEngine =
            writeScript(dir.path() + QStringLiteral("/bundle"), QStringLiteral("dmnfs"), "exec sleep 600");
        // The probe holds its own share of the script, so a call that is still hanging does not
        // depend on the fixture's member.
        s.folderProbe = [script = script](const QString&) {
            ++script->calls;
            std::unique_lock guard(script->lock);
            // An empty queue counts as a healthy folder, so a test lists only the rounds it cares
            // about.
            const auto answer =
                script->answers.empty() ? std::optional(FolderProbeResult::Mounted) : script->answers.front();
            if (!script->answers.empty()) script->answers.pop_front();
            if (answer) return *answer;
            // Waiting gives up the lock, so the test can still take it to set the release flag.
            script->released.wait(guard, [&] { return script->release; });
            script->hungReturned = true;
            return FolderProbeResult::Failed;
        };
        remake(std::move(s));
        supervisor->install();
        supervisor->launch(movie());
        // The script never mounts anything, so the running state is set by hand and the watchdog
        // started directly.
        supervisor->setState(State::running, *movie());
        supervisor->startMountWatchdog(movie());
    }
    // Runs also when an ASSERT ends a test early, so a hung probe does not keep its thread.
    void TearDown() override { releaseHungProbe(); }

    void answer(std::initializer_list<std::optional<FolderProbeResult>> answers) {
        std::lock_guard guard(script->lock);
        script->answers.insert(script->answers.end(), answers);
    }
    void releaseHungProbe() {
        std::lock_guard guard(script->lock);
        // The flag stays set: a probe that starts to wait only after the notification returns at
        // once.
        script->release = true;
        script->released.notify_all();
    }
    // One watchdog interval; waits for a probe that answers at once.
    void round() {
        clock.inner.advance(EngineSupervisor::kWatchdogInterval);
        // A pending sleep of the probe limit means a probe is out. When the round sends none,
        // there is no such sleep and this returns at once.
        spinUntil([&] { return !sleeping(EngineSupervisor::kProbeLimit); });
    }
    int count(const QString& line) const { return int(logLines().count(line)); }

    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(EngineWatchdog, ThreeMissesInARowEndTheEngineForARestart) {
    // Traced by round: 1/3, 2/3, reset by the mounted answer, then 1/3, 2/3 and 3/3. Five misses
    // in all, but only the last three in a row end the engine.
    answer({FolderProbeResult::Failed, FolderProbeResult::Failed, FolderProbeResult::Mounted,
            FolderProbeResult::Failed, FolderProbeResult::Failed, FolderProbeResult::Failed});
    const QString first = QStringLiteral("[supervisor] library folder liveness probe missed (1/3)");
    const QString second = QStringLiteral("[supervisor] library folder liveness probe missed (2/3)");
    round();
    round();
    EXPECT_EQ(count(first), 1);
    EXPECT_EQ(count(second), 1);
    round(); // an answer resets the count
    round();
    round();
    EXPECT_EQ(count(first), 2);
    EXPECT_EQ(count(second), 2);
    EXPECT_TRUE(movie()->process->isRunning());
    round();
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] library folder liveness probe missed (3/3)")));
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] library folder unresponsive for ~1 minute — restarting engine")));
    // SIGTERM ends the stand-in; its exit is handled like a crash.
    EXPECT_TRUE(spinUntil([&] {
        // Status 15 is the number of SIGTERM, which shows that the watchdog's signal ended the
        // engine.
        return logged(QStringLiteral(
            "[supervisor] engine exited unexpectedly (status 15); will restart (attempt 1/5) in 2s"));
    }));
    EXPECT_EQ(script->calls, 6);
}

TEST_F(EngineWatchdog, AHungProbeIsAMissAtEightSecondsAndIsNotSentAgain) {
    answer({std::nullopt});
    // round() would not do here: it waits for the probe limit's sleep to go away, and with a hung
    // probe that needs the clock to move.
    clock.inner.advance(EngineSupervisor::kWatchdogInterval);
    ASSERT_TRUE(spinUntil([&] { return script->calls == 1 && sleeping(EngineSupervisor::kProbeLimit); }));
    clock.inner.advance(EngineSupervisor::kProbeLimit - 1ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] library folder liveness probe missed")));
    clock.inner.advance(1ms);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] library folder liveness probe missed (1/3)")));

    // The hung probe still holds its thread: the next round counts a miss without a second one.
    round();
    // Still one call, so a folder that hangs for long ties up one thread, not one more each round.
    EXPECT_EQ(script->calls, 1);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] library folder liveness probe missed (2/3)")));

    releaseHungProbe();
    ASSERT_TRUE(spinUntil([&] { return script->hungReturned.load(); }));
    // Its thread is back (its late answer dropped); the next probe goes out and answers.
    ASSERT_TRUE(spinUntil([&] {
        round();
        return script->calls == 2;
    }));
    // The queue is empty by now, so the second probe answered as mounted and no third miss was
    // logged.
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] library folder liveness probe missed (3/3)")));

    // Not running: no probe and no miss.
    supervisor->setState(State::starting, *movie());
    // Taken after the state change, so that the round below must add neither a call nor a log
    // line.
    const int calls = script->calls;
    const qsizetype lines = logLines().size();
    round();
    EXPECT_EQ(script->calls, calls);
    EXPECT_EQ(logLines().size(), lines);
}

} // namespace
