#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "SupervisorFixture.h"
#include "core/ActivityLog.h"
#include "engine/EngineProcess.h"
#include "engine/LibraryFolderProbe.h"
#include "platform/Mount.h"
#include "support/FakeHttpServer.h"
#include "support/FakePlexServer.h"
#include "support/FileMode.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

QString readLink(const QString& path) {
    return QFileInfo(path).symLinkTarget();
}

QStringList commandLine(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList args;
    for (const QByteArray& a : f.readAll().split('\0'))
        if (!a.isEmpty()) args << QString::fromLocal8Bit(a);
    return args;
}

// An engine left by an earlier run is watched and signalled, but never reaped by us.
TEST(EngineProcess, AnAttachedProcessIsWatchedWithoutAStatus) {
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted());
    const auto attached = EngineProcess::attach(pid_t(other.processId()));
    ASSERT_TRUE(attached);
    EXPECT_FALSE(attached->isChild());
    EXPECT_TRUE(attached->isRunning());
    QSignalSpy exited(attached.get(), &EngineProcess::exited);
    EXPECT_TRUE(attached->sendSignal(SIGTERM));
    ASSERT_TRUE(spinUntil([&] { return exited.count() == 1; }));
    EXPECT_EQ(exited.at(0).at(0).toInt(), -1);
    EXPECT_FALSE(attached->isRunning());
    EXPECT_FALSE(attached->sendSignal(SIGKILL));
    ASSERT_TRUE(spinUntil([&] { return other.state() == QProcess::NotRunning; }));
    EXPECT_EQ(other.exitStatus(), QProcess::CrashExit); // its own parent still reaps it
    EXPECT_FALSE(EngineProcess::attach(pid_t(other.processId())));
}

// A wait for a process to end: over once it has ended, whoever reaps it; at its limit on the clock while
// it runs on.
TEST(EngineProcess, AWaitForTheEndOfAProcessEndsWithItOrAtItsLimit) {
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted());
    const PidHandle handle(pid_t(other.processId()));
    ASSERT_TRUE(handle.isValid());
    VirtualClock clock;
    auto atLimit = startTask(handle.waitForEnd(3s, clock, CancelToken()));
    ASSERT_TRUE(spinUntil([&] { return clock.sleeperCount() > 0; }));
    clock.advance(3s - 1ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(atLimit.done());
    clock.advance(1ms);
    EXPECT_FALSE(atLimit.result());

    auto withIt = startTask(handle.waitForEnd(3s, clock, CancelToken()));
    EXPECT_TRUE(handle.sendSignal(SIGKILL));
    EXPECT_TRUE(withIt.result()); // in real time: the clock stays where it was
    EXPECT_TRUE(startTask(handle.waitForEnd(3s, clock, CancelToken())).result()); // ended already
    other.waitForFinished();
}

class EngineLaunch : public SupervisorFixture {
  protected:
    void SetUp() override {
        if (!fuseAvailable()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
        LibraryTitle film;
        film.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
        film.url = QStringLiteral("http://127.0.0.1:9/heat"); // never read here
        film.size = 1234;
        film.sizeVerified = true;
        store->upsert(film);
    }
    pid_t enginePid() const { return movie()->process ? movie()->process->pid() : -1; }
};

TEST_F(EngineLaunch, StartsTheInstalledEngineAloneInItsSessionAndMountsItsFolder) {
    // A descriptor of ours that a child would inherit unless the launch closes it.
    const QString marker = dir.path() + QStringLiteral("/marker");
    QFile(marker).open(QIODevice::WriteOnly);
    const int inheritable = ::open(QFile::encodeName(marker).constData(), O_RDONLY);
    config->setRdKey(QStringLiteral("KEY123"));

    drive(supervisor->start());
    ::close(inheritable);
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    const pid_t pid = enginePid();
    const auto m = movie();
    EXPECT_EQ(supervisor->entryCount(), 1);
    EXPECT_FALSE(supervisor->lastError());
    EXPECT_EQ(m->launchedRDKey, QStringLiteral("KEY123"));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] launched engine (pid %1)").arg(pid)));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] ready — library folder at ") + m->mountpoint));

    EXPECT_EQ(commandLine(pid), (QStringList{m->installedEngine(), QStringLiteral("-config"), m->configURL,
                                             QStringLiteral("-nfs"), m->nfsAddr, QStringLiteral("-control"),
                                             m->controlHostPort, QStringLiteral("-mount"), m->mountpoint,
                                             QStringLiteral("-log"), data + QStringLiteral("/engine.log")}));
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(readLink(QStringLiteral("/proc/%1/fd/1").arg(pid)), QStringLiteral("/dev/null"));
    EXPECT_EQ(readLink(QStringLiteral("/proc/%1/fd/2").arg(pid)), QStringLiteral("/dev/null"));
    for (const QString& fd :
         QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System))
        EXPECT_NE(readLink(QStringLiteral("/proc/%1/fd/").arg(pid) + fd), marker);
    QFile pidFile(m->pidFileURL);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(pidFile.readAll(), QByteArray::number(pid));
    EXPECT_EQ(fileMode(m->configURL), 0600);

    EXPECT_TRUE(Mount::isMountPoint(m->mountpoint));
    EXPECT_EQ(probeLibraryFolder(m->mountpoint), FolderProbeResult::Mounted);
    EXPECT_TRUE(QDir(m->mountpoint)
                    .entryList(QDir::Files)
                    .contains(QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv")));

    // A folder that lost its mount is mounted again by the watchdog, the engine untouched.
    ASSERT_TRUE(Mount::forceUnmountSync(m->mountpoint).ok());
    ASSERT_FALSE(Mount::isMountPoint(m->mountpoint));
    advance(EngineSupervisor::kWatchdogInterval);
    ASSERT_TRUE(pumpUntil([&] { return Mount::isMountPoint(m->mountpoint); }));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] library folder lost its mount — mounting it again")));
    EXPECT_EQ(enginePid(), pid);

    drive(supervisor->stopEngine(m));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] engine stopped")));
    EXPECT_FALSE(Mount::isMountPoint(m->mountpoint));
    EXPECT_FALSE(QFileInfo::exists(m->mountpoint));
    EXPECT_FALSE(QFile::exists(m->pidFileURL));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
}

// kill -9 of the mounter: the helper its mount left takes the folder off with it (no dead "not connected"
// folder is left), and the watchdog mounts it again, the engine untouched. Where a dead mount stays all the
// same (a FUSE library that cannot unmount on its own), the watchdog takes it for a lost mount too.
TEST_F(EngineLaunch, AKilledMounterLeavesNoDeadFolderAndTheWatchdogMountsItAgain) {
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    const auto m = movie();
    const pid_t pid = enginePid();
    const QString film = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
    const QString remounted =
        QStringLiteral("[supervisor] library folder lost its mount — mounting it again");
    const auto servedAgain = [&](qsizetype times) {
        advance(EngineSupervisor::kWatchdogInterval);
        // The folder answers once the mounter serves it, a moment before the process that started it
        // (and waits for that) has ended.
        EXPECT_TRUE(pumpUntil([&] {
            return logLines().count(remounted) == times &&
                   probeLibraryFolder(m->mountpoint) == FolderProbeResult::Mounted &&
                   Mount::mounterProcesses(m->mountpoint).size() == 1;
        })) << logLines().join(u'\n').toStdString();
        EXPECT_TRUE(QDir(m->mountpoint).entryList(QDir::Files).contains(film));
        EXPECT_EQ(enginePid(), pid);
        EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] library folder liveness probe missed")));
    };

    QList<qint64> mounters = Mount::mounterProcesses(m->mountpoint);
    ASSERT_EQ(mounters.size(), 1);
    ::kill(pid_t(mounters[0]), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !Mount::isMountPoint(m->mountpoint); }));
    EXPECT_EQ(probeLibraryFolder(m->mountpoint), FolderProbeResult::NotMounted);
    servedAgain(1);

    // A mount whose mounter is held and whose connection is cut answers "not connected", as a dead mount
    // does where nothing takes it off.
    mounters = Mount::mounterProcesses(m->mountpoint);
    ASSERT_EQ(mounters.size(), 1);
    struct stat folder {};
    ASSERT_EQ(::lstat(QFile::encodeName(m->mountpoint).constData(), &folder), 0);
    const QString abort = QStringLiteral("/sys/fs/fuse/connections/%1/abort").arg(minor(folder.st_dev));
    if (!QFile::exists(abort)) GTEST_SKIP() << "no FUSE control file system to cut a connection with";
    ASSERT_EQ(::kill(pid_t(mounters[0]), SIGSTOP), 0);
    QFile cut(abort);
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write("1");
    cut.close();
    EXPECT_TRUE(Mount::isMountPoint(m->mountpoint));
    // Once the kernel's copy of the folder's attributes (a second) has run out.
    EXPECT_TRUE(
        spinUntil([&] { return probeLibraryFolder(m->mountpoint) == FolderProbeResult::NotMounted; }));
    servedAgain(2);
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid_t(mounters[0])); }));
}

// kill -9 of a running engine: restarts after 2, 4, 8, 16 and 32 s, and the sixth crash gives up. An
// engine that ran 30 s counts from the start again.
TEST_F(EngineLaunch, ACrashedEngineIsRestartedWithBackOffUntilItGivesUp) {
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();

    const auto count = [&](const QString& line) { return logLines().count(line); };
    const QString disconnected =
        QStringLiteral("[supervisor] disconnected library folder after unexpected exit");
    const auto crash = [&](const QString& expected) {
        const auto before = count(expected);
        const auto disconnectsBefore = count(disconnected);
        ::kill(enginePid(), SIGKILL);
        EXPECT_TRUE(spinUntil([&] { return count(expected) == before + 1; })) << expected.toStdString();
        EXPECT_TRUE(spinUntil([&] { return count(disconnected) == disconnectsBefore + 1; }));
    };
    const auto restartAfter = [&](Millis delay) {
        EXPECT_EQ(supervisor->state(), State::stopped) << logLines().join(u'\n').toStdString();
        clock.inner.advance(delay - 1ms);
        QCoreApplication::processEvents();
        EXPECT_EQ(supervisor->state(), State::stopped);
        clock.inner.advance(1ms);
        EXPECT_TRUE(pumpUntil([&] { return supervisor->state() == State::running; }))
            << logLines().join(u'\n').toStdString();
    };

    crash(QStringLiteral(
        "[supervisor] engine exited unexpectedly (status 9); will restart (attempt 1/5) in 2s"));
    restartAfter(2s);
    // Up for 30 s: the count starts over.
    advance(EngineSupervisor::kStableAfter);
    crash(QStringLiteral(
        "[supervisor] engine exited unexpectedly (status 9); will restart (attempt 1/5) in 2s"));
    restartAfter(2s);
    int attempt = 2;
    for (const Millis delay : {4s, 8s, 16s, 32s}) {
        crash(QStringLiteral(
                  "[supervisor] engine exited unexpectedly (status 9); will restart (attempt %1/5) in %2s")
                  .arg(attempt++)
                  .arg(delay.count() / 1000));
        restartAfter(delay);
    }
    EXPECT_TRUE(Mount::isMountPoint(movie()->mountpoint));
    crash(QStringLiteral("[supervisor] engine exited unexpectedly (status 9); giving up after 5 attempts"));
    EXPECT_EQ(supervisor->state(), State::failed);
    EXPECT_TRUE(supervisor->stuck().contains(EngineSupervisor::Kind::movie));
    EXPECT_EQ(supervisor->lastError(), EngineSupervisor::kStoppedUnexpectedly);
    clock.inner.advance(64s);
    QCoreApplication::processEvents();
    EXPECT_EQ(supervisor->state(), State::failed);
}

// An engine that ends after its health answered, while the start still sets up Plex, fails the start:
// its exit was left to the start, so a start that went on to "running" left a dead engine that nothing
// would restart.
TEST_F(EngineLaunch, AnEngineThatEndsBeforeTheStartIsOverFailsTheStart) {
    FakePlexServer plex{&clock};
    config->setPmsURLString(plex.baseURL().toString());
    config->setToken(plex.token);
    plex.server().replyDelay = 5s; // the first Plex request waits on the clock
    auto start = startTask(supervisor->start());
    ASSERT_TRUE(pumpUntil([&] { return plex.server().requestCount() > 0; }))
        << logLines().join(u'\n').toStdString();
    plex.server().replyDelay = 0ms;
    ASSERT_EQ(supervisor->state(), State::starting);
    ::kill(enginePid(), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return movie()->process == nullptr; })); // the exit was handled
    clock.inner.advance(5s);
    ASSERT_TRUE(pumpUntil([&] { return start.done(); }));
    start.result();

    EXPECT_EQ(supervisor->state(), State::failed);
    EXPECT_EQ(supervisor->lastError(), EngineSupervisor::kStoppedUnexpectedly);
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] start failed: ") + EngineSupervisor::kStoppedUnexpectedly));
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] ready")));
    EXPECT_FALSE(Mount::isMountPoint(movie()->mountpoint));
}

// Another program holds the engine's control port (another user's copy, or anything else): the start
// fails as soon as the engine has ended, with the engine's own reason, the port and what to do about it, as
// the last error and once in the activity however often the start is tried again.
using EngineStartFailure = SupervisorFixture;
TEST_F(EngineStartFailure, APortAnotherProgramHoldsIsSaidWithTheEnginesOwnReason) {
    FakeHttpServer holder; // answers 404 to everything, as a program that is no engine does
    ASSERT_TRUE(holder.listenOn(controlPort));
    ActivityLog activity(std::nullopt, clock);
    auto s = setup();
    s.activity = &activity;
    remake(std::move(s));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto start = startTask(supervisor->start());
        // Time goes by only once the engine has found the port taken and ended, as it would on a machine
        // of any speed.
        ASSERT_TRUE(pumpUntil([&] { return movie()->process != nullptr; }));
        const std::shared_ptr<EngineProcess> engine = movie()->process;
        ASSERT_TRUE(spinUntil([&] { return !engine->isRunning(); }, kEngineBound));
        ASSERT_TRUE(pumpUntil([&] { return start.done(); }));
        start.result();
        EXPECT_EQ(supervisor->state(), State::failed);
    }
    const QString port = QString::number(controlPort);
    const std::optional<QString> error = supervisor->lastError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(EngineSupervisor::kEngineDidNotStart +
                                  QStringLiteral("control: cannot listen on port ") + port +
                                  QStringLiteral(": ")))
        << error->toStdString();
    EXPECT_TRUE(error->contains(QStringLiteral("Another program holds port ") + port))
        << error->toStdString();
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] start failed: ") + *error));
    ASSERT_EQ(activity.events().size(), 1);
    EXPECT_EQ(activity.events()[0].kind, ActivityLog::Event::Kind::Warning);
    EXPECT_EQ(activity.events()[0].title, QStringLiteral("The films engine couldn't start"));
    EXPECT_EQ(activity.events()[0].detail, error);
}

// Engines that never answer: a shell script in place of the engine.
class EngineStandIn : public SupervisorFixture {
  protected:
    void useStandIn(const QByteArray& body) {
        auto s = setup();
        s.bundledEngine = writeScript(dir.path() + QStringLiteral("/bundle"), QStringLiteral("dmnfs"), body);
        remake(std::move(s));
    }
    pid_t standInPid() const { return movie()->process ? movie()->process->pid() : -1; }
};

TEST_F(EngineStandIn, AStopDuringTheHealthWaitEndsStoppedNotFailed) {
    useStandIn("exec sleep 600");
    auto start = startTask(supervisor->start());
    // The first check found nobody; the wait pauses.
    ASSERT_TRUE(spinUntil([&] { return sleeping(EngineSupervisor::kHealthPause); }));
    const pid_t pid = standInPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(supervisor->state(), State::starting);

    runTask(supervisor->stopEngine(movie())); // the health wait's pause stays where it is
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
    clock.inner.advance(EngineSupervisor::kHealthPause);
    start.result();
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(supervisor->lastError());
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] start abandoned — stopped while starting")));
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] start failed")));
}

TEST_F(EngineStandIn, AnEngineThatNeverAnswersFailsTheStartAfterFiftyChecks) {
    useStandIn("exec sleep 600");
    auto start = startTask(supervisor->start());
    for (int pause = 0; pause < EngineSupervisor::kHealthChecks; ++pause) {
        ASSERT_TRUE(spinUntil([&] { return sleeping(EngineSupervisor::kHealthPause); })) << pause;
        EXPECT_EQ(supervisor->state(), State::starting);
        clock.inner.advance(EngineSupervisor::kHealthPause);
    }
    start.result();
    EXPECT_EQ(supervisor->state(), State::failed);
    EXPECT_EQ(supervisor->lastError(), EngineSupervisor::kStartTimedOut);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] start failed: ") + EngineSupervisor::kStartTimedOut));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] engine stopped")));
}

TEST_F(EngineStandIn, TheEngineGetsItsOwnVariablesAndNoneOfTheProgramsOtherKeys) {
    const QString written = dir.path() + QStringLiteral("/environment");
    useStandIn("env > '" + written.toUtf8() + "'.part && mv '" + written.toUtf8() + "'.part '" +
               written.toUtf8() + "'\nexec sleep 600");
    qputenv("OPENSUBTITLES_KEY", "os-secret");
    qputenv("QM_ENGINE_VERSION", "test-version");
    qputenv("DMNFS_BLOCK_SIZE", "65536");
    // The proxy the engine's fetches go through, named in either case.
    const std::pair<const char*, QByteArray> proxies[] = {{"http_proxy", "http://proxy.example:3128"},
                                                          {"HTTPS_PROXY", "http://proxy.example:3128"},
                                                          {"no_proxy", "plex.example"},
                                                          {"NO_PROXY", "plex.example"}};
    QList<std::pair<const char*, std::optional<QByteArray>>> kept;
    for (const auto& [name, value] : proxies) {
        kept.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qputenv(name, value);
    }
    supervisor->install();
    supervisor->launch(movie());
    qunsetenv("OPENSUBTITLES_KEY");
    qunsetenv("QM_ENGINE_VERSION");
    qunsetenv("DMNFS_BLOCK_SIZE");
    for (const auto& [name, value] : kept)
        value ? void(qputenv(name, *value)) : void(qunsetenv(name));
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(written); }));
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList names;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.contains('=')) names << QString::fromUtf8(line.left(line.indexOf('=')));
    names.removeAll(QStringLiteral("PWD")); // the shell's own
    names.removeAll(QStringLiteral("SHLVL"));
    names.removeAll(QStringLiteral("_"));
    for (const QString& name : names) {
        const bool allowed = name == u"PATH" || name == u"LANG" || name == u"HOME" || name == u"TMPDIR" ||
                             name.startsWith(u"LC_") || name.endsWith(u"SAN_OPTIONS") ||
                             name.startsWith(u"SSL_CERT_") || name == u"DM_RD_KEY" ||
                             name == u"DM_CONTROL_TOKEN" || name == u"QM_ENGINE_VERSION" ||
                             name == u"DMNFS_BLOCK_SIZE" || name.endsWith(u"_proxy", Qt::CaseInsensitive);
        EXPECT_TRUE(allowed) << name.toStdString();
    }
    for (const char* needed : {"DM_RD_KEY", "DM_CONTROL_TOKEN", "QM_ENGINE_VERSION", "DMNFS_BLOCK_SIZE",
                               "PATH", "http_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        EXPECT_TRUE(names.contains(QLatin1String(needed))) << needed;
    const pid_t pid = standInPid();
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
}

TEST_F(EngineStandIn, TerminationSendsTermThenKillFiveSecondsLater) {
    useStandIn("trap '' TERM\nexec sleep 600"); // ignores SIGTERM
    supervisor->install();
    supervisor->launch(movie());
    const auto engine = movie()->process;
    ASSERT_TRUE(spinUntil([&] { return commandLine(engine->pid()).value(0) == QStringLiteral("sleep"); }));

    auto terminate = startTask(supervisor->terminateEngine(movie()));
    ASSERT_TRUE(spinUntil([&] { return sleeping(EngineSupervisor::kTerminateGrace); }));
    clock.inner.advance(EngineSupervisor::kTerminateGrace - 1ms);
    QCoreApplication::processEvents();
    EXPECT_TRUE(engine->isRunning());
    clock.inner.advance(1ms);
    terminate.result();
    ASSERT_TRUE(spinUntil([&] { return engine->terminationStatus().has_value(); }));
    EXPECT_EQ(engine->terminationStatus(), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return movie()->process == nullptr; })); // the exit was handled
    EXPECT_EQ(supervisor->state(), State::stopped);                      // not running: nothing to restart

    // With no engine, nothing is signalled and nothing waits.
    runTask(supervisor->terminateEngine(movie()));
}

TEST_F(EngineStandIn, TheQuitOfAUiTestRunSignalsTheEngine) {
    useStandIn("exec sleep 600");
    supervisor->install();
    supervisor->launch(movie());
    const auto engine = movie()->process;
    supervisor->prepareForQuit();
    ASSERT_TRUE(spinUntil([&] { return engine->terminationStatus().has_value(); }));
    EXPECT_EQ(engine->terminationStatus(), SIGTERM);
}

TEST_F(EngineStandIn, TheExitOfAnEarlierEngineChangesNothing) {
    useStandIn("exec sleep 600");
    supervisor->install();
    supervisor->launch(movie());
    const auto first = movie()->process;
    supervisor->launch(movie());
    const auto second = movie()->process;
    supervisor->setState(State::running, *movie());
    first->sendSignal(SIGKILL);
    // Reaped: its exit has been handled, not only seen.
    ASSERT_TRUE(spinUntil([&] { return first->terminationStatus().has_value(); }));
    EXPECT_EQ(movie()->process, second);
    EXPECT_EQ(supervisor->state(), State::running);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] engine exited")));
}

TEST_F(EngineStandIn, WithoutAControlAddressTheStartFailsAtOnce) {
    useStandIn("exec sleep 600");
    config->setControlURLString(QStringLiteral("::not a url"));
    remake([&] {
        auto s = setup();
        s.bundledEngine = dir.path() + QStringLiteral("/bundle/dmnfs");
        return s;
    }());
    EXPECT_FALSE(movie()->controlURL);
    drive(supervisor->start());
    EXPECT_EQ(supervisor->state(), State::failed);
    EXPECT_EQ(supervisor->lastError(), EngineSupervisor::kBadControlURL);
}

} // namespace
