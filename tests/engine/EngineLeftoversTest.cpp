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
    // An engine on this instance's ports that the supervisor does not know of (an earlier run's).
    std::shared_ptr<EngineProcess> runEngine(const QString& executable) {
        const auto movie = supervisor->movie();
        QDir().mkpath(data);
        const QStringList arguments{
            QStringLiteral("-config"),  movie->configURL,       QStringLiteral("-nfs"),   movie->nfsAddr,
            QStringLiteral("-control"), movie->controlHostPort, QStringLiteral("-mount"), movie->mountpoint,
            QStringLiteral("-log"),     movie->engineLogPath()};
        auto engine = EngineProcess::spawn(executable, arguments, {QStringLiteral("DM_RD_KEY=")});
        EXPECT_TRUE(spinUntil([&] { return portAccepts(controlPort); }));
        return engine;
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
    EXPECT_EQ(drive(supervisor->listeningEnginePID(movie)), installed->pid());
    installed->sendSignal(SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !portAccepts(controlPort); }));

    auto elsewhere = runEngine(QStringLiteral(DMNFS_BINARY));
    EXPECT_EQ(drive(supervisor->listeningEnginePID(movie)), std::nullopt);
    elsewhere->sendSignal(SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !portAccepts(controlPort); }));

    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, controlPort));
    EXPECT_EQ(drive(supervisor->listeningEnginePID(movie)), std::nullopt);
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
    stranger->sendSignal(SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !portAccepts(controlPort); }));

    auto orphan = runEngine(movie->installedEngine());
    writePidFile(QByteArray::number(orphan->pid()) + '\n');
    drive(supervisor->cleanUpOrphanedEngine(movie));
    EXPECT_FALSE(QFile::exists(movie->pidFileURL));
    ASSERT_TRUE(spinUntil([&] { return orphan->terminationStatus().has_value(); }));
    EXPECT_EQ(orphan->terminationStatus(), SIGKILL);
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] cleaned up orphaned engine (pid %1)").arg(orphan->pid())));
}

TEST_F(EngineLeftovers, ALeftoverHoldingThePortsIsEndedAndItsFolderRemoved) {
    supervisor->install();
    const auto movie = supervisor->movie();
    ASSERT_TRUE(QDir().mkpath(movie->mountpoint));
    auto leftover = runEngine(movie->installedEngine());
    drive(supervisor->clearLeftovers(movie));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] stopped a leftover engine holding its ports (pid %1)")
                           .arg(leftover->pid())));
    EXPECT_FALSE(portAccepts(controlPort));
    EXPECT_FALSE(QFileInfo::exists(movie->mountpoint));
}

} // namespace
