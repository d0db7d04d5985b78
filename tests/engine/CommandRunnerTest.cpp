/*
 * Runs real child processes through runCommand and checks the status and text that come back.
 * Short scripts go through /bin/sh, and runTask carries each run to its result. The time-out and
 * cancellation tests use startTask instead, which leaves the run in progress while the test moves
 * a virtual clock or cancels a token, so neither has to wait out 30 real seconds.
 */
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "engine/CommandRunner.h"
#include "platform/SystemTools.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::CommandResult;
using qm::runCommand;
using qm::test::runTask;

namespace {

const QString kShell = QStringLiteral("/bin/sh");

CommandResult shell(const QString& script) {
    // The script is a single argument after -c, so the shell itself interprets its quotes, pipes
    // and redirections.
    return runTask(runCommand(kShell, {QStringLiteral("-c"), script}));
}

TEST(CommandRunner, ReturnsTheStatusAndEverythingWrittenInOrder) {
    struct Case {
        const char* script;
        int status;
        QString output;
    };
    const QList<Case> cases{
        {"echo out; echo err >&2; echo more; exit 3", 3, QStringLiteral("out\nerr\nmore\n")},
        {"echo only an error >&2", 0, QStringLiteral("only an error\n")},
        {"printf 'caf\\303\\251'", 0, QStringLiteral("café")},
        {"printf '\\377\\376 not text'", 0, QString()}, // not UTF-8: no text, the real status
        {"kill -9 $$", 9, QString()},                   // ended by a signal: its number
    };
    for (const Case& c : cases) {
        const CommandResult r = shell(QString::fromUtf8(c.script));
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.output, c.output) << c.script;
    }
}

TEST(CommandRunner, AToolGetsNoneOfTheProgramsKeys) {
    // Set in this process, where a child that simply inherited the environment would print them.
    // Both are unset before the first assertion, since a failing ASSERT returns at once and would
    // leave them to later tests.
    qputenv("OPENSUBTITLES_KEY", "os-secret");
    qputenv("DM_RD_KEY", "rd-secret");
    const CommandResult r = shell(QStringLiteral("env"));
    qunsetenv("OPENSUBTITLES_KEY");
    qunsetenv("DM_RD_KEY");
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(r.output.contains(QStringLiteral("secret"))) << r.output.toStdString();
    // Shows that env did print an environment; empty output would pass the check above.
    EXPECT_TRUE(r.output.contains(QStringLiteral("PATH="))) << r.output.toStdString();
}

TEST(CommandRunner, ReadsALargeOutputToItsEndAndKeepsAtMostTheCap) {
    const CommandResult several =
        shell(QStringLiteral("head -c 5000000 /dev/zero | tr '\\0' a; echo; echo end"));
    EXPECT_EQ(several.status, 0);
    // The 5 are the newline from the bare echo plus the four characters of "end\n".
    EXPECT_EQ(several.output.size(), 5000000 + 5);
    EXPECT_TRUE(several.output.endsWith(QStringLiteral("a\nend\n")));

    const CommandResult flood = shell(
        QStringLiteral("head -c %1 /dev/zero | tr '\\0' a").arg(qm::kCommandOutputMaxBytes + 1'000'000));
    // The status is that of tr, the last in the pipeline: it could write all its output, a million
    // bytes past the cap, without being blocked or ended by a closed pipe.
    EXPECT_EQ(flood.status, 0);
    EXPECT_EQ(flood.output.size(), qm::kCommandOutputMaxBytes);
}

TEST(CommandRunner, RealToolsAndAProgramThatIsNotThere) {
    const QString mount = qm::systemToolPath(qm::SystemTool::Mount);
    const QString umount = qm::systemToolPath(qm::SystemTool::Umount);
    ASSERT_FALSE(mount.isEmpty() || umount.isEmpty())
        << "mount and umount are not installed (Debian package mount)";
    const CommandResult version = runTask(runCommand(mount, {QStringLiteral("--version")}));
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.output.startsWith(QStringLiteral("mount from util-linux")))
        << version.output.toStdString();
    // A tool that fails: its status, and its error in the output.
    QTemporaryDir notMounted;
    // A fresh temporary directory is no mount point, so umount has to fail, as root too.
    const CommandResult refused = runTask(runCommand(umount, {notMounted.path()}));
    EXPECT_GT(refused.status, 0);
    EXPECT_TRUE(refused.output.contains(notMounted.path())) << refused.output.toStdString();

    const CommandResult missing = runTask(runCommand(QStringLiteral("/no/such/tool"), {}));
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.output.isEmpty());
}

TEST(CommandRunner, AToolThatNeverEndsIsKilledAtTheTimeOut) {
    qm::VirtualClock clock;
    // With exec, sleep takes over the shell's own process, so there is no separate grandchild to
    // outlive the kill.
    auto task = qm::test::startTask(runCommand(
        kShell, {QStringLiteral("-c"), QStringLiteral("echo started; exec sleep 600")}, &clock, 30s));
    // The clock may move only once the run is waiting on it; time advanced earlier would not count
    // towards its 30 s.
    ASSERT_TRUE(qm::test::spinUntil([&] { return clock.sleeperCount() > 0; }));
    clock.advance(30s - 1ms);
    // Lets anything woken at 29.999 s run, so a time-out that came too early would show in the
    // next check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.done());
    clock.advance(1ms);
    const CommandResult r = task.result();
    EXPECT_EQ(r.status, -1);
    // The "started" already printed is not kept: the message replaces the output.
    EXPECT_EQ(r.output, QStringLiteral("timed out"));
}

// The tool's owner going (its token cancelled) ends the tool before the cancel returns.
TEST(CommandRunner, AToolEndsWithItsOwner) {
    QTemporaryDir dir;
    const QString ready = dir.filePath(QStringLiteral("ready"));
    qm::VirtualClock clock;
    qm::CancelToken owner;
    auto task = qm::test::startTask(
        runCommand(kShell, {QStringLiteral("-c"), QStringLiteral("touch '%1'; exec sleep 600").arg(ready)},
                   &clock, 30s, owner));
    // The file proves the script is running, so the cancel meets a live tool and not one yet to
    // start.
    ASSERT_TRUE(qm::test::spinUntil([&] { return QFile::exists(ready); }));
    owner.cancel(); // returns at once: the tool is killed, not waited for, and nothing waits on the clock
    EXPECT_EQ(clock.sleeperCount(), 0);
    // The clock was never advanced, so this end cannot come from the time-out.
    EXPECT_NE(task.result().status, 0);
}

} // namespace
