#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>

#include "SupervisorFixture.h"
#include "support/FileMode.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

class EngineLeftovers : public SupervisorFixture {
  protected:
    // An engine on this instance's ports that the supervisor does not know of (an earlier run's), once it
    // listens on both. `port`: its control port (0: this instance's), as an earlier run with another address
    // left it.
    std::shared_ptr<EngineProcess> runEngine(const QString& executable, quint16 port = 0) {
        const auto movie = supervisor->movie();
        QDir().mkpath(data);
        if (port == 0) port = controlPort;
        const QStringList arguments{QStringLiteral("-config"),  movie->configURL,
                                    QStringLiteral("-nfs"),     movie->nfsAddr,
                                    QStringLiteral("-control"), QStringLiteral("127.0.0.1:%1").arg(port),
                                    QStringLiteral("-mount"),   movie->mountpoint,
                                    QStringLiteral("-log"),     movie->engineLogPath()};
        auto engine = EngineProcess::spawn(executable, arguments, {QStringLiteral("DM_RD_KEY=")});
        EXPECT_TRUE(spinUntil([&] {
            return !engine->isRunning() ||
                   (listensOn(engine->pid(), port) && listensOn(engine->pid(), nfsPort));
        }));
        EXPECT_TRUE(engine->isRunning()) << "it did not start";
        return engine;
    }
    // Kills the engine and waits until it has ended and been reaped, when every port it held is free: its
    // control port refuses connections a little before its NFS port is given back.
    static void endEngine(const std::shared_ptr<EngineProcess>& engine) {
        engine->sendSignal(SIGKILL);
        EXPECT_TRUE(spinUntil([&] { return engine->terminationStatus().has_value(); }));
    }
    void writePidFile(const QByteArray& text) {
        QDir().mkpath(data);
        QFile f(movie()->pidFileURL);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
};

TEST_F(EngineLeftovers, InstallationMakesTheFoldersAndFreshExecutables) {
    remake([&] {
        auto s = setup();
        s.bundledEngine.reset();
        return s;
    }());
    try {
        supervisor->install();
        FAIL() << "installed without an engine";
    } catch (const EngineSupervisor::Err& e) {
        EXPECT_EQ(e.message(), EngineSupervisor::kBundledEngineMissing);
    }
    for (const char* folder : {"", "/tv", "/probe-cache", "/tv/probe-cache"})
        EXPECT_TRUE(QFileInfo(data + QLatin1String(folder)).isDir()) << folder;
    EXPECT_EQ(fileMode(data), 0711);

    remake(setup());
    QFile old(data + QStringLiteral("/dmnfs"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an old engine");
    old.close();
    supervisor->install();
    for (const auto& [installed, bundled] :
         {std::pair{QStringLiteral("/dmnfs"), QStringLiteral(DMNFS_BINARY)},
          std::pair{QStringLiteral("/dmnfs-mount"), QStringLiteral(DMNFS_MOUNT_BINARY)}}) {
        QFile a(data + installed), b(bundled);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_TRUE(a.readAll() == b.readAll()) << installed.toStdString();
        EXPECT_EQ(fileMode(data + installed), 0755);
    }
}

// A kill during a save of an entries file or a pid file leaves its temporary file beside it: the
// supervisor removes them when it is made, for both engines, and nothing else.
TEST_F(EngineLeftovers, TemporariesOfTheEntriesAndPidFilesAreRemovedWhenTheSupervisorIsMade) {
    const QStringList left{
        QStringLiteral("data/.entries.json.Ab3xZ9"), QStringLiteral("data/.dmnfs.pid.000000"),
        QStringLiteral("data/tv/.entries.json.q1W2e3"), QStringLiteral("data/tv/.dmnfs.pid.zZ9yY8")};
    const QStringList kept{QStringLiteral("data/entries.json"), QStringLiteral("data/.library.json.Ab3xZ9")};
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/tv")));
    for (const QString& name : left + kept) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    remake(setup());
    for (const QString& name : left)
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
}

TEST_F(EngineLeftovers, PidFileIsRemovedOnlyWhenItNamesThatProcess) {
    const auto movie = supervisor->movie();
    for (const auto& [text, pid, removed] :
         std::initializer_list<std::tuple<QByteArray, std::optional<pid_t>, bool>>{
             {"4242", 4242, true},
             {" 4242\n", 4242, true},
             {"4243", 4242, false},
             {"4242", std::nullopt, false},
             {"junk", 4242, false}}) {
        writePidFile(text);
        supervisor->removePidFile(*movie, pid);
        EXPECT_EQ(!QFile::exists(movie->pidFileURL), removed) << text.constData();
    }
}

// Only the installed engine holding this instance's control port is taken for ours: not another
// program on the port, not a dmnfs run from anywhere else.
TEST_F(EngineLeftovers, TheListeningEngineIsTheInstalledOneOnTheControlPort) {
    supervisor->install();
    const auto movie = supervisor->movie();
    auto installed = runEngine(movie->installedEngine());
    EXPECT_EQ(supervisor->listeningEnginePID(*movie), installed->pid());
    endEngine(installed);

    auto elsewhere = runEngine(QStringLiteral(DMNFS_BINARY));
    EXPECT_EQ(supervisor->listeningEnginePID(*movie), std::nullopt);
    endEngine(elsewhere);

    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, controlPort));
    EXPECT_EQ(supervisor->listeningEnginePID(*movie), std::nullopt);
}

TEST_F(EngineLeftovers, AnOrphanIsKilledOnlyWhenItIsStillOurEngine) {
    supervisor->install();
    const auto movie = supervisor->movie();

    writePidFile(" 1\n"); // never a candidate: left alone
    drive(supervisor->cleanUpOrphanedEngine(movie));
    EXPECT_TRUE(QFile::exists(movie->pidFileURL));

    auto stranger = runEngine(QStringLiteral(DMNFS_BINARY)); // a dmnfs, but not the installed one
    writePidFile(QByteArray::number(stranger->pid()));
    drive(supervisor->cleanUpOrphanedEngine(movie));
    EXPECT_FALSE(QFile::exists(movie->pidFileURL));
    EXPECT_TRUE(stranger->isRunning());
    endEngine(stranger);

    auto orphan = runEngine(movie->installedEngine());
    writePidFile(QByteArray::number(orphan->pid()) + '\n');
    drive(supervisor->cleanUpOrphanedEngine(movie));
    EXPECT_FALSE(QFile::exists(movie->pidFileURL));
    ASSERT_TRUE(spinUntil([&] { return orphan->terminationStatus().has_value(); }));
    EXPECT_EQ(orphan->terminationStatus(), SIGKILL);
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] cleaned up orphaned engine (pid %1)").arg(orphan->pid())));

    // The control address changed since the run that started it: it is ended all the same, so it gives
    // its NFS port back.
    const quint16 oldPort = freePort();
    auto moved = runEngine(movie->installedEngine(), oldPort);
    writePidFile(QByteArray::number(moved->pid()));
    drive(supervisor->cleanUpOrphanedEngine(movie));
    ASSERT_TRUE(spinUntil([&] { return moved->terminationStatus().has_value(); }));
    EXPECT_EQ(moved->terminationStatus(), SIGKILL);
}

// The series engine runs the same executable: the film engine's pid file, naming it, leaves it alone.
TEST_F(EngineLeftovers, AnOrphanOfTheOtherInstanceIsNotOurs) {
    supervisor->install();
    const auto movie = supervisor->movie();
    const auto tv = supervisor->makeInstance(EngineSupervisor::Kind::tv);
    QDir().mkpath(QFileInfo(tv->configURL).path());
    const QStringList arguments{
        QStringLiteral("-config"),  tv->configURL,       QStringLiteral("-nfs"),   tv->nfsAddr,
        QStringLiteral("-control"), tv->controlHostPort, QStringLiteral("-mount"), tv->mountpoint,
        QStringLiteral("-log"),     tv->engineLogPath()};
    auto series = EngineProcess::spawn(movie->installedEngine(), arguments, {QStringLiteral("DM_RD_KEY=")});
    writePidFile(QByteArray::number(series->pid()));
    drive(supervisor->cleanUpOrphanedEngine(movie));
    EXPECT_FALSE(QFile::exists(movie->pidFileURL));
    series->sendSignal(SIGTERM); // ended here, never killed by the clean-up
    ASSERT_TRUE(spinUntil([&] { return series->terminationStatus().has_value(); }));
    EXPECT_NE(series->terminationStatus(), SIGKILL);
}

// The installed engine holding this instance's ports is ended before a launch, and waited for, whether it
// holds both or the NFS port alone: an engine on its way out closes its control listener first, and one an
// earlier run started on another control address listens for control elsewhere. The engine launched next
// finds both ports free.
TEST_F(EngineLeftovers, ALeftoverHoldingThePortsIsEndedAndItsFolderRemoved) {
    supervisor->install();
    const auto movie = supervisor->movie();
    for (const auto& [holding, port] :
         {std::pair{"both ports", quint16(0)}, std::pair{"the NFS port alone", freePort()}}) {
        SCOPED_TRACE(holding);
        ASSERT_TRUE(QDir().mkpath(movie->mountpoint));
        auto leftover = runEngine(movie->installedEngine(), port);
        drive(supervisor->clearLeftovers(movie));
        EXPECT_TRUE(logged(QStringLiteral("[supervisor] stopped a leftover engine holding its ports (pid %1)")
                               .arg(leftover->pid())));
        for (const quint16 taken : {controlPort, nfsPort}) {
            QTcpServer next;
            EXPECT_TRUE(next.listen(QHostAddress::LocalHost, taken)) << taken;
        }
        EXPECT_FALSE(QFileInfo::exists(movie->mountpoint));
    }
}

} // namespace
