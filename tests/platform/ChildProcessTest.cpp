/*
 * Runs real child processes, mostly small shell scripts, and checks what comes back as a
 * ProcessResult: both outputs, the status, and whether the time limit or an output cap cut the run
 * short. Time limits and the grace before a kill run on a VirtualClock, so minutes pass at once,
 * while the children themselves live in real time. Tests that advance the clock or cancel
 * therefore first spin until the run has reached a known point, such as a sleeper on the clock or
 * a file the script has created. The last test looks up executables in real folders and through a
 * replaceable finder.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <csignal>

#include "platform/ChildProcess.h"
#include "support/RunTask.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using qm::test::startTask;

namespace {

// Runs a script as the single argument of sh -c. It is a plain function that hands on the task of
// runProcess, so the caller still has to run or start it.
QCoro::Task<ProcessResult> shell(const QString& script, Millis limit = 60s, CancelToken token = CancelToken(),
                                 ProcessLimits limits = {}, Clock* clock = nullptr) {
    return runProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, limit, token, limits, clock);
}

} // namespace

TEST(ChildProcess, CapturesBothOutputsAndTheStatus) {
    const ProcessResult r =
        runTask(shell(QStringLiteral("printf 'out\\0put'; printf '  \\n warn \\377 \\n' >&2; exit 3")));
    EXPECT_EQ(r.status, 3);
    // Standard output is kept as raw bytes, so the length 7 is given explicitly; without it the
    // expected value would end at the zero byte. Standard error is text instead: the white space
    // around it is trimmed and the invalid byte 0xFF becomes U+FFFD.
    EXPECT_EQ(r.standardOutput, QByteArray("out\0put", 7));
    EXPECT_EQ(r.standardError, QStringLiteral("warn \uFFFD"));
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.outputCut);

    // Arguments are passed as they are, without a shell.
    const ProcessResult echo =
        runTask(runProcess(QStringLiteral("/bin/echo"), {QStringLiteral("$HOME; rm -rf /")}, 10s));
    EXPECT_EQ(echo.standardOutput, QByteArray("$HOME; rm -rf /\n"));
    EXPECT_EQ(echo.status, 0);
}

// Merged outputs come in order as one, and reading them warns of nothing (Qt warns when standard error
// is read from a merged run).
TEST(ChildProcess, MergedOutputsAreReadWithoutAWarning) {
    // A Qt message handler is a plain function pointer, so the lambda cannot capture; it reaches
    // the list because that is static.
    static QStringList warnings;
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { warnings.append(message); });
    ChildOptions options;
    options.mergeChannels = true;
    const ProcessResult r = runTask(runChild(QStringLiteral("/bin/sh"),
                                             {QStringLiteral("-c"), QStringLiteral("echo one; echo two >&2")},
                                             10s, CancelToken(), options));
    // The handler is process-wide, so the previous one goes back before anything is checked.
    qInstallMessageHandler(before);
    EXPECT_EQ(r.standardOutput, QByteArray("one\ntwo\n"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

TEST(ChildProcess, AProgramThatCannotStart) {
    // A failed start is reported through the result, with status -1 and the reason as standard
    // error text, and not as an exception or a timeout.
    const ProcessResult r = runTask(runProcess(QStringLiteral("/nonexistent/tool"), {}, 10s));
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(r.standardOutput.isEmpty());
    EXPECT_FALSE(r.standardError.isEmpty());
    EXPECT_FALSE(r.timedOut);
}

TEST(ChildProcess, TheTimeLimitTerminatesThenKills) {
    VirtualClock clock;
    // With exec the shell becomes the sleep itself, so the signal reaches the process that has to
    // end.
    auto polite = startTask(shell(QStringLiteral("exec sleep 600"), 120s, CancelToken(), {}, &clock));
    // Advancing before the limit is waiting on the clock would not count towards it.
    ASSERT_TRUE(test::spinUntil([&] { return clock.sleeperCount() > 0; }));
    // 119 s leaves the run one second short of its limit of 120. The events are processed so that
    // an early end would show.
    clock.advance(119s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(polite.done());
    clock.advance(1s);
    const ProcessResult ended = polite.result();
    EXPECT_TRUE(ended.timedOut);
    EXPECT_NE(ended.status, 0);

    // A child that ignores SIGTERM is killed 3 s after the limit.
    QTemporaryDir dir;
    const QString ready = dir.filePath(QStringLiteral("ready"));
    // The trap comes before the touch, so once the file exists SIGTERM is already ignored. An
    // ignored signal stays ignored across exec, which makes the sleep just as stubborn.
    auto stubborn = startTask(shell(QStringLiteral("trap '' TERM; touch '%1'; exec sleep 600").arg(ready),
                                    10s, CancelToken(), {}, &clock));
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(ready); }));
    clock.advance(10s);
    QCoreApplication::processEvents();
    // The limit has passed and SIGTERM was sent, but the child is still there; the next 3 s bring
    // the kill.
    EXPECT_FALSE(stubborn.done());
    clock.advance(3s);
    const ProcessResult killed = stubborn.result();
    EXPECT_TRUE(killed.timedOut);
    EXPECT_NE(killed.status, 0);
}

// A cancel never holds up its thread: it returns before the child has ended, with nothing left waiting on
// the clock (which may go with the owner whose going cancelled the run); the run ends with the child.
TEST(ChildProcess, CancellingEndsTheChildWithoutWaitingForIt) {
    QTemporaryDir dir;
    const QString ready = dir.filePath(QStringLiteral("ready"));
    VirtualClock clock;
    CancelToken token;
    auto running =
        startTask(shell(QStringLiteral("touch '%1'; exec sleep 600").arg(ready), 60s, token, {}, &clock));
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(ready); }));
    token.cancel();
    EXPECT_FALSE(running.done());
    // Both the time limit's sleep and any wait for the grace must be off this clock as soon as
    // cancel() returns.
    EXPECT_EQ(clock.sleeperCount(), 0);
    const ProcessResult r = running.result();
    // For a child ended by a signal the status is the signal's number. Waiting for the result is
    // what lets the run notice that end.
    EXPECT_EQ(r.status, SIGTERM);
    EXPECT_FALSE(r.timedOut);

    // One that ignores SIGTERM is killed after the grace (none here).
    const QString stubbornReady = dir.filePath(QStringLiteral("stubborn"));
    CancelToken second;
    ChildOptions options;
    options.killGrace = Millis(0);
    auto stubborn = startTask(runChild(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("trap '' TERM; touch '%1'; exec sleep 600").arg(stubbornReady)},
        60s, second, options, &clock));
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(stubbornReady); }));
    second.cancel();
    EXPECT_FALSE(stubborn.done());
    // With no grace the kill follows without the clock being advanced, and the status tells which
    // signal worked.
    EXPECT_EQ(stubborn.result().status, SIGKILL);
}

TEST(ChildProcess, ChattyChildrenNeverBlockAndOutputIsCapped) {
    // 5 MB on standard error is drained while the child runs; only the first MiB is kept.
    const ProcessResult chatty =
        runTask(shell(QStringLiteral("head -c 5000000 /dev/zero | tr '\\0' x >&2; echo done")));
    // A pipe holds far less than 5 MB, so an undrained child would block while writing and never
    // reach its echo. Passing the cap on standard error does not end the child either: 1,048,576
    // bytes are kept and the status is still 0.
    EXPECT_EQ(chatty.status, 0);
    EXPECT_EQ(chatty.standardOutput, QByteArray("done\n"));
    EXPECT_EQ(chatty.standardError.size(), 1024 * 1024);

    ProcessLimits small;
    small.maxStandardOutput = 1000;
    const ProcessResult flood =
        runTask(shell(QStringLiteral("exec cat /dev/zero"), 60s, CancelToken(), small));
    // This child writes without end, so passing the standard output limit has to end the run
    // itself. Exactly the first 1000 bytes are kept.
    EXPECT_TRUE(flood.outputCut);
    EXPECT_EQ(flood.standardOutput.size(), 1000);
}

TEST(FindExecutable, SearchPathThenFixedFolders) {
    QTemporaryDir dir;
    const QString tool = dir.filePath(QStringLiteral("qm-tool"));
    QFile file(tool);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    EXPECT_FALSE(findExecutable(QStringLiteral("qm-tool"), dir.path())); // not executable yet
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // Empty entries and a folder that does not exist are passed over until the last one matches.
    EXPECT_EQ(findExecutable(QStringLiteral("qm-tool"), QStringLiteral("::/nowhere:") + dir.path()), tool);
    // An empty search path still finds sh, through the fixed folders.
    EXPECT_EQ(findExecutable(QStringLiteral("sh"), QString()), QStringLiteral("/usr/bin/sh"));
    EXPECT_FALSE(findExecutable(QStringLiteral("qm-no-such-tool"), dir.path()));

    setExecutableFinder(
        [](const QString& name) { return std::optional<QString>(QStringLiteral("/x/") + name); });
    EXPECT_EQ(locateTool(QStringLiteral("ffprobe")), QStringLiteral("/x/ffprobe"));
    // The finder is shared by the whole process. Null brings back the normal search, which the
    // next line confirms, and keeps the fake paths out of later tests.
    setExecutableFinder(nullptr);
    EXPECT_EQ(locateTool(QStringLiteral("sh")), findExecutable(QStringLiteral("sh")));
}
