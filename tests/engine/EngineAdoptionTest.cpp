#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SupervisorFixture.h"
#include "engine/PidText.h"
#include "engine/EngineStatusClient.h"
#include "platform/TcpListeners.h"
#include "support/FileMode.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

// In a child just forked: takes on `user` when one is given (only root can); false when it cannot.
bool becomeUser(std::optional<uid_t> user) {
    return !user || (::setgroups(0, nullptr) == 0 && ::setgid(gid_t(*user)) == 0 && ::setuid(*user) == 0);
}

// Starts `program` as a child of this process, as `user` when one is given (only root can), with exactly
// this environment; its pid, or -1.
pid_t startAs(const QString& program, const QStringList& arguments, const QStringList& environment,
              std::optional<uid_t> user) {
    std::vector<std::string> texts{QFile::encodeName(program).toStdString()};
    for (const QString& a : arguments)
        texts.push_back(QFile::encodeName(a).toStdString());
    const size_t argumentCount = texts.size();
    for (const QString& e : environment)
        texts.push_back(e.toStdString());
    std::vector<char*> argv, envp;
    for (size_t i = 0; i < texts.size(); ++i)
        (i < argumentCount ? argv : envp).push_back(texts[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!becomeUser(user)) ::_exit(77);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The socket address of `at`:`port`, IPv4 or IPv6.
sockaddr_storage socketAddress(const QHostAddress& at, quint16 port) {
    sockaddr_storage storage{};
    if (at.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = at.toIPv6Address();
        std::memcpy(&six->sin6_addr, bytes.c, sizeof six->sin6_addr);
        six->sin6_port = htons(port);
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        four->sin_addr.s_addr = htonl(at.toIPv4Address());
        four->sin_port = htons(port);
    }
    return storage;
}

// Whether this machine lets a program listen at `at` (a machine may have no IPv6 loopback).
bool canListenAt(const QHostAddress& at) {
    const sockaddr_storage address = socketAddress(at, 0);
    const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

// A listener on `at`:`port` (127.0.0.1 unless said) in a child of this process (as `user` when one is
// given), which answers every request with `reply` and passes on each request it read, head and body, for
// the test to read. The child makes no allocation: it was forked from a program with threads.
class RecordingListener {
  public:
    RecordingListener(quint16 port, std::optional<uid_t> user, const QByteArray& reply,
                      const QHostAddress& at = QHostAddress(QHostAddress::LocalHost))
        : port_(port) {
        const sockaddr_storage address = socketAddress(at, port);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe[0]);
            serve(address, user, reply.constData(), size_t(reply.size()), pipe[1]);
        }
        ::close(pipe[1]);
        read_ = pipe[0];
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ~RecordingListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (read_ >= 0) ::close(read_);
    }
    // Once it listens (false when it ended first).
    bool listening() {
        if (pid_ <= 0) return false;
        // Its own listening socket: the port may be held at another address already.
        const bool ended =
            !spinUntil([&] { return holdsSocket(pid_, listeningSocketInodes(port_, true)); }) ||
            ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (ended) pid_ = -1;
        return !ended;
    }
    // Every byte it was sent so far.
    QByteArray received() {
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;)
            received_.append(buffer, n);
        return received_;
    }

  private:
    [[noreturn]] static void serve(const sockaddr_storage& address, std::optional<uid_t> user,
                                   const char* reply, size_t replySize, int out) {
        if (!becomeUser(user)) ::_exit(77);
        const int listener = ::socket(address.ss_family, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0)
            ::_exit(1);
        static char request[1 << 16];
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            // Up to the end of the head and as much body as it announces (a second without bytes ends it).
            size_t have = 0;
            std::optional<size_t> end;
            for (;;) {
                if (end && have >= *end) break;
                pollfd wait{connection, POLLIN, 0};
                if (::poll(&wait, 1, 1000) <= 0) break;
                const ssize_t n = ::read(connection, request + have, sizeof request - have);
                if (n <= 0) break;
                have += size_t(n);
                if (!end)
                    if (const void* head = ::memmem(request, have, "\r\n\r\n", 4))
                        end = size_t(static_cast<const char*>(head) - request) + 4 +
                              contentLength(request, have);
            }
            if (::write(out, request, have) < 0) ::_exit(2);
            if (have > 0) ::send(connection, reply, replySize, MSG_NOSIGNAL);
            ::close(connection);
        }
    }
    // The value of the head's Content-Length, 0 without one.
    static size_t contentLength(const char* head, size_t size) {
        static constexpr char kName[] = "\r\ncontent-length:";
        constexpr size_t kLength = sizeof kName - 1;
        for (size_t i = 0; i + kLength <= size; ++i) {
            size_t k = 0;
            while (k < kLength && std::tolower(static_cast<unsigned char>(head[i + k])) == kName[k])
                ++k;
            if (k < kLength) continue;
            size_t value = 0;
            for (size_t j = i + kLength;
                 j < size && (head[j] == ' ' || std::isdigit(static_cast<unsigned char>(head[j]))); ++j)
                if (head[j] != ' ') value = value * 10 + size_t(head[j] - '0');
            return value;
        }
        return 0;
    }

    quint16 port_ = 0;
    pid_t pid_ = -1;
    int read_ = -1;
    QByteArray received_;
};

// Engines left running by an earlier run of the program, taken back by a new one.
class EngineAdoption : public SupervisorFixture {
  protected:
    void SetUp() override {
        config->setRdKey(QStringLiteral("RDKEY-1"));
        LibraryTitle film;
        film.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
        film.url = QStringLiteral("http://127.0.0.1:9/heat"); // never read here
        film.size = 1234;
        store->upsert(film);
        setPlaybackActive(false);
    }
    void TearDown() override {
        setPlaybackActive(false);
        qunsetenv("QM_ENGINE_VERSION");
    }

    // The film engine as an earlier run left it: installed, launched with that run's list, and healthy.
    pid_t earlierEngine(const char* version) {
        qputenv("QM_ENGINE_VERSION", version);
        EngineSupervisor earlier(*config, *store, setup());
        earlier.install();
        QFile(earlier.movie()->configURL).open(QIODevice::WriteOnly); // no titles yet
        earlier.launch(earlier.movie());
        const pid_t pid = earlier.movie()->process->pid();
        auto health = startTask(earlier.waitForHealth(earlier.movie()));
        EXPECT_TRUE(pumpUntilFor(earlier, [&] { return health.done(); }));
        EXPECT_NO_THROW(health.result()) << "the earlier engine did not come up";
        qunsetenv("QM_ENGINE_VERSION");
        return pid; // the earlier supervisor goes; the engine keeps running
    }
    // A supervisor of this run that believes itself to be the given version.
    void thisRunIs(const QString& version) {
        auto s = setup();
        s.appVersion = version;
        remake(std::move(s));
    }
    QByteArray pidFile() const {
        QFile f(movie()->pidFileURL);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(EngineAdoption, AnEngineOfThisVersionIsAdoptedReloadedOnceAndWatched) {
    const pid_t pid = earlierEngine("1.4.0");
    thisRunIs(QStringLiteral("1.4.0"));
    QDir().mkpath(movie()->mountpoint);
    QDir().mkpath(data + QStringLiteral("/Library TV"));

    drive(supervisor->reclaimEnginesAtLaunch(false));
    const auto m = movie();
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] adopted the running engine (pid %1, dmnfs 1.4.0)").arg(pid)));
    EXPECT_EQ(m->adoptedPID, pid);
    EXPECT_FALSE(m->process);
    EXPECT_EQ(pidFile(), QByteArray::number(pid));
    EXPECT_EQ(m->launchedRDKey, QStringLiteral("RDKEY-1"));
    EXPECT_EQ(supervisor->entryCount(), 1);
    // What it serves was written and reloaded once; the next apply finds nothing to do.
    EXPECT_EQ(logLines().count(QStringLiteral("[supervisor] reloaded engine (1 titles)")), 1);
    EXPECT_TRUE(QFile(m->configURL).size() > 0);
    EXPECT_EQ(drive(supervisor->applyConfig()), EngineApplyResult{});
    // Finding it started no tool (a tool's run waits on this clock for its time-out, 30 s), so no lsof
    // hanging behind a stalled mount, failing or missing can keep the engine from being taken back.
    constexpr auto kToolTimeout = 30s;
    EXPECT_TRUE(std::none_of(clock.sleeps.begin(), clock.sleeps.end(),
                             [&](const auto& s) { return s->timeout && s->duration == kToolTimeout; }));

    // No series engine answered: nothing adopted there, and only its folder is cleared.
    ASSERT_TRUE(supervisor->tvInstance());
    EXPECT_EQ(supervisor->tvInstance()->state, State::stopped);
    EXPECT_TRUE(QFileInfo::exists(m->mountpoint));
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/Library TV")));

    // Same version: no replacement.
    advance(EngineSupervisor::kReplacementPause + 1s);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] replacing the engine")));

    // Its exit is noticed although it is not our child.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(spinUntil([&] {
        return logged(QStringLiteral(
            "[supervisor] engine exited unexpectedly (status -1); will restart (attempt 1/5) in 2s"));
    }));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(m->adoptedPID);
}

TEST_F(EngineAdoption, AnEngineOfAnotherVersionIsReplacedAMinuteLaterOrAfterPlayback) {
    if (!fuseAvailable()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    const pid_t pid = earlierEngine("1.4.0");
    thisRunIs(QStringLiteral("2.0.0"));
    config->setRdKey(QStringLiteral("RDKEY-2")); // changed while the program was closed
    drive(supervisor->reclaimEnginesAtLaunch(false));
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    EXPECT_FALSE(movie()->launchedRDKey); // the heartbeat restarts it for the new key

    const QString replacing =
        QStringLiteral("[supervisor] replacing the engine — it's dmnfs 1.4.0 and this is Quillmoor 2.0.0");
    setPlaybackActive(true);
    advance(EngineSupervisor::kReplacementPause);
    advance(EngineSupervisor::kReplacementPause);
    EXPECT_FALSE(logged(replacing));
    setPlaybackActive(false);
    advance(EngineSupervisor::kReplacementPause);
    ASSERT_TRUE(pumpUntil([&] { return supervisor->state() == State::running && movie()->process; }))
        << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(logged(replacing));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
    EXPECT_NE(movie()->process->pid(), pid);
    EXPECT_EQ(movie()->launchedRDKey, QStringLiteral("RDKEY-2"));
}

// What listens on the control port without being this instance's engine (a process of this user that is
// no dmnfs, another user's) and answers like an engine, naming some other process: a start that finds it
// sends it nothing with the owner's token, nor does a start that then launches an engine (which finds the
// port taken) and the calls that follow; nothing is adopted, watched or signalled, and the pid file that
// names that other process is only removed.
TEST_F(EngineAdoption, WhatListensOnTheControlPortUnprovenIsNeverSentTheToken) {
    QProcess bystander;
    bystander.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(bystander.waitForStarted());
    const auto other = QByteArray::number(bystander.processId());
    const QByteArray body = R"({"pid":)" + other + R"(,"version":"test","rd_key_sha256":""})";
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    struct Case {
        const char* what;
        std::optional<uid_t> user;
    };
    QList<Case> cases{{"a process of this user that is no engine", std::nullopt}};
    if (::geteuid() == 0) cases.append({"another user's process", uid_t(65534)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingListener squatter(controlPort, c.user, reply);
        ASSERT_TRUE(squatter.listening());
        remake(setup());
        const QString token = supervisor->ownerToken(true); // as an earlier run left it
        QFile pid(movie()->pidFileURL);
        ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
        pid.write(other);
        pid.close();

        drive(supervisor->reclaimEnginesAtLaunch(false));
        EXPECT_EQ(supervisor->state(), State::stopped);
        EXPECT_FALSE(movie()->adoptedPID);
        EXPECT_TRUE(logged(QStringLiteral(
            "[supervisor] not adopting what answers on the control port: it is not this program's engine")));
        EXPECT_FALSE(QFile::exists(movie()->pidFileURL));
        EXPECT_TRUE(processAlive(pid_t(bystander.processId())));

        auto start = startTask(supervisor->start());
        ASSERT_TRUE(pumpUntil([&] { return start.done(); })) << logLines().join(u'\n').toStdString();
        start.result();
        EXPECT_EQ(supervisor->state(), State::failed);
        // Polled as the usage figures are.
        runTask(EngineStatusClient::status(movie()->controlURL));
        const QByteArray received = squatter.received();
        EXPECT_TRUE(received.contains("GET /status ")) << received.toStdString();
        EXPECT_FALSE(received.contains(token.toLatin1())) << received.toStdString();
        EXPECT_FALSE(received.toLower().contains("authorization:")) << received.toStdString();
    }
    bystander.kill();
    bystander.waitForFinished();
}

// Something answers on the control port with the owner's token, naming itself: it is adopted only when it
// is this instance's engine (this folder's installed dmnfs, started on this instance's entries file,
// listening as this user). None of the others is adopted, and a start ends only what is ours of them.
TEST_F(EngineAdoption, OnlyThisInstancesOwnEngineIsAdopted) {
    supervisor->install();
    const auto m = movie();
    const auto tv = supervisor->makeInstance(EngineSupervisor::Kind::tv);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(tv->configURL).path()));
    for (const QString& entries : {m->configURL, tv->configURL}) {
        QFile f(entries);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString token = supervisor->ownerToken(true);
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere/dmnfs");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(elsewhere).path()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(DMNFS_BINARY), elsewhere));
    // Where another user can reach the installed engine and write its log.
    const QString logs = dir.path() + QStringLiteral("/logs-of-anyone");
    ASSERT_TRUE(QDir().mkpath(logs));
    ASSERT_EQ(::chmod(QFile::encodeName(logs).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);

    struct Case {
        const char* what;
        QString executable;
        QString entries;
        std::optional<uid_t> user;
        bool endedByAStart;
    };
    QList<Case> cases{
        {"a dmnfs of another data folder", elsewhere, m->configURL, std::nullopt, false},
        {"this folder's series engine", m->installedEngine(), tv->configURL, std::nullopt, true},
    };
    if (::geteuid() == 0)
        cases.append({"this folder's engine run by another user", m->installedEngine(), m->configURL,
                      uid_t(65534), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList arguments{QStringLiteral("-config"),  c.entries,
                                    QStringLiteral("-nfs"),     m->nfsAddr,
                                    QStringLiteral("-control"), m->controlHostPort,
                                    QStringLiteral("-mount"),   m->mountpoint,
                                    QStringLiteral("-log"),     logs + QStringLiteral("/engine.log")};
        const pid_t pid =
            startAs(c.executable, arguments,
                    {QStringLiteral("DM_RD_KEY="), QStringLiteral("DM_CONTROL_TOKEN=") + token}, c.user);
        ASSERT_GT(pid, 0);
        bool reaped = false;
        const auto running = [&] {
            if (!reaped && ::waitpid(pid, nullptr, WNOHANG) == pid) reaped = true;
            return !reaped;
        };
        ASSERT_TRUE(spinUntil([&] { return portAccepts(controlPort) || !running(); }));
        ASSERT_TRUE(running()) << "it did not start";

        remake(setup());
        drive(supervisor->reclaimEnginesAtLaunch(false));
        EXPECT_EQ(supervisor->state(), State::stopped);
        EXPECT_FALSE(movie()->adoptedPID);
        EXPECT_TRUE(logged(QStringLiteral(
            "[supervisor] not adopting what answers on the control port: it is not this program's engine")))
            << logLines().join(u'\n').toStdString();
        EXPECT_TRUE(running());

        drive(supervisor->clearLeftovers(movie()));
        EXPECT_EQ(
            logged(
                QStringLiteral("[supervisor] stopped a leftover engine holding its ports (pid %1)").arg(pid)),
            c.endedByAStart);
        if (c.endedByAStart)
            EXPECT_TRUE(spinUntil([&] { return !running(); }));
        else
            EXPECT_TRUE(running());
        if (running()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(spinUntil([&] { return !portAccepts(controlPort); }));
    }
}

// The engine takes an owner only with the token its launcher kept in the data folder (readable by its user
// alone): another user's copy on the same ports cannot adopt it. Here the token is no longer the one the
// engine was given: the engine refuses, nothing is adopted, and the engine is ended as an orphan.
TEST_F(EngineAdoption, AnEngineIsAdoptedOnlyWithItsOwnersToken) {
    const pid_t pid = earlierEngine("test");
    const QString token = data + u'/' + EngineSupervisor::kOwnerTokenFile;
    EXPECT_EQ(fileMode(token), 0600);
    EXPECT_EQ(QFile(token).size(), 64);
    {
        QFile f(token);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(64, 'e'));
    }
    remake(setup());
    drive(supervisor->reclaimEnginesAtLaunch(false));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] adopted")));
    QFile engineLog(movie()->engineLogPath());
    ASSERT_TRUE(engineLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(engineLog.readAll().contains("refused an adoption without its owner's token"));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] cleaned up orphaned engine (pid %1)").arg(pid)));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
}

// In UI-test mode nothing is adopted: the engine named by the pid file is ended and both folders go.
TEST_F(EngineAdoption, InUiTestModeTheOrphanIsEndedAndTheFoldersCleared) {
    const pid_t pid = earlierEngine("test");
    remake(setup());
    QDir().mkpath(movie()->mountpoint);
    QDir().mkpath(data + QStringLiteral("/Library TV"));
    QStringList hooks;
    supervisor->reclaimHooks.legacyMountpoints = [&](bool uiTest) {
        hooks << QStringLiteral("legacy %1").arg(uiTest);
        return QSet<QString>{dir.path() + QStringLiteral("/Movies/Quillmoor")};
    };
    QDir().mkpath(dir.path() + QStringLiteral("/Movies/Quillmoor"));
    supervisor->reclaimHooks.migrateLibraryToFixedPath = [&](bool uiTest) -> QCoro::Task<void> {
        hooks << QStringLiteral("migrate %1").arg(uiTest);
        co_return;
    };

    drive(supervisor->reclaimEnginesAtLaunch(true));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] cleaned up orphaned engine (pid %1)").arg(pid)));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] adopted")));
    EXPECT_FALSE(QFileInfo::exists(movie()->mountpoint));
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/Library TV")));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/Movies/Quillmoor")));
    EXPECT_EQ(hooks, (QStringList{QStringLiteral("legacy 1"), QStringLiteral("migrate 1")}));
}

// An earlier run left both engines running. Taking back the film engine asks for a Plex pass, whose
// configuration apply must not start a series engine of its own (killing the one still to be taken back):
// both are adopted.
TEST_F(EngineAdoption, BothEnginesAreAdoptedThoughTheFirstAdoptionAsksForAPass) {
    LibraryTitle episode;
    episode.name = QStringLiteral("Harbor (2021) {imdb-tt0300001}/Season 01/Harbor (2021) - s01e01.mkv");
    episode.url = QStringLiteral("http://127.0.0.1:9/harbor"); // never read here
    episode.size = 1234;
    episode.seriesImdbId = QStringLiteral("tt0300001");
    episode.season = 1;
    episode.episode = 1;
    store->upsert(episode);
    auto withSeries = setup();
    withSeries.tvNfsAddress = QStringLiteral("127.0.0.1:%1").arg(freePort());
    // Both engines healthy, launched by an earlier supervisor that is gone now.
    pid_t films = 0;
    pid_t series = 0;
    {
        EngineSupervisor earlier(*config, *store, withSeries);
        earlier.install();
        earlier.setTvInstance(earlier.makeInstance(EngineSupervisor::Kind::tv));
        for (const auto& instance : {earlier.movie(), earlier.tvInstance()}) {
            QFile(instance->configURL).open(QIODevice::WriteOnly);
            earlier.launch(instance);
            auto health = startTask(earlier.waitForHealth(instance));
            ASSERT_TRUE(pumpUntilFor(earlier, [&] { return health.done(); }));
            // Healthy: found listening on its own port, not merely answered there.
            ASSERT_NO_THROW(health.result()) << instance->label.toStdString() << " did not come up";
            ASSERT_EQ(earlier.listeningEnginePID(*instance), instance->process->pid());
        }
        films = earlier.movie()->process->pid();
        series = earlier.tvInstance()->process->pid();
    }
    remake(withSeries);

    drive(supervisor->reclaimEnginesAtLaunch(false));
    ASSERT_TRUE(pumpUntil([&] { return !supervisor->coordinator().working; }));
    EXPECT_TRUE(loggedStart(QStringLiteral("[supervisor] adopted the running engine (pid %1,").arg(films)))
        << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(
        loggedStart(QStringLiteral("[tv-supervisor] adopted the running engine (pid %1,").arg(series)));
    EXPECT_FALSE(loggedStart(QStringLiteral("[tv-supervisor] launched engine")));
    EXPECT_EQ(supervisor->tvInstance()->adoptedPID, series);
    EXPECT_TRUE(processAlive(series));
}

// The control address setting names a host where the engine does not listen (it listens on 127.0.0.1
// only), and another program (another user's, where the test can make one) listens there on the same port
// and answers like an engine: the engine is still called where it listens and /proc proved it, and the
// other listener gets nothing.
struct ControlHost {
    std::string name;
    const char* host;      // as the setting writes it
    const char* listensAt; // where the other listener is
    const char* unused;    // the host a start says the engines are not called at; none for localhost
};

void PrintTo(const ControlHost& row, std::ostream* os) {
    *os << row.host;
}

class EngineAtAnotherHost : public EngineAdoption, public ::testing::WithParamInterface<ControlHost> {
  protected:
    void SetUp() override {
        EngineAdoption::SetUp();
        const QHostAddress at(QString::fromLatin1(GetParam().listensAt));
        if (!canListenAt(at))
            GTEST_SKIP() << "no program can listen at " << GetParam().listensAt << " on this machine"
                         << (at.protocol() == QAbstractSocket::IPv6Protocol ? " (no IPv6 loopback)" : "");
        config->setControlURLString(
            QStringLiteral("http://%1:%2").arg(QLatin1String(GetParam().host)).arg(controlPort));
        remake(setup());
        // An engine's answer to everything, naming no process (as an engine of an earlier build would).
        const QByteArray body = R"({"ok":true,"version":"test","rd_key_sha256":""})";
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        const std::optional<uid_t> stranger =
            ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt; // else one of this user's
        other = std::make_unique<RecordingListener>(controlPort, stranger, reply, at);
        ASSERT_TRUE(other->listening());
    }
    // Nothing reached the other listener, least of all the owner's token.
    void expectNothingSentElsewhere() {
        const QByteArray received = other->received();
        const QString token = supervisor->ownerToken(false);
        ASSERT_FALSE(token.isEmpty());
        EXPECT_FALSE(received.contains(token.toLatin1())) << received.toStdString();
        EXPECT_FALSE(received.toLower().contains("authorization:")) << received.toStdString();
        EXPECT_TRUE(received.isEmpty()) << received.toStdString();
    }
    // How many files the engine says it serves, asked as the usage figures ask; -1 without an answer.
    qsizetype servedByTheEngine() {
        const auto status = runTask(EngineStatusClient::status(movie()->controlURL));
        return status ? status->entries.size() : -1;
    }
    // The engines are called by the address itself: which address a name leads to first differs from
    // machine to machine.
    void expectCalledAtTheLoopbackAddress() {
        ASSERT_TRUE(movie()->controlURL);
        EXPECT_EQ(movie()->controlURL->host(), QStringLiteral("127.0.0.1"));
    }

    std::unique_ptr<RecordingListener> other;
};

TEST_P(EngineAtAnotherHost, AStartBesideTheEngineAdoptsIt) {
    const pid_t pid = earlierEngine("test");
    remake(setup());
    expectCalledAtTheLoopbackAddress();
    drive(supervisor->reclaimEnginesAtLaunch(false));
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] adopted the running engine (pid %1, dmnfs test)").arg(pid)))
        << logLines().join(u'\n').toStdString();
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] cleaned up orphaned engine")));
    EXPECT_TRUE(processAlive(pid));
    const QString said = QStringLiteral("[supervisor] the control address names the host ");
    if (GetParam().unused)
        EXPECT_TRUE(logged(said + QLatin1String(GetParam().unused) +
                           QStringLiteral(", where the engines do not listen: they are called at 127.0.0.1 "
                                          "on its ports")))
            << logLines().join(u'\n').toStdString();
    else
        EXPECT_FALSE(loggedStart(said));
    // Its calls, with the owner's token, reach it: the reload made it serve the title it did not serve.
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] reloaded engine (1 titles)")));
    EXPECT_EQ(servedByTheEngine(), 1);
    expectNothingSentElsewhere();
}

TEST_P(EngineAtAnotherHost, AFirstStartIsServed) {
    if (!fuseAvailable()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    expectCalledAtTheLoopbackAddress();
    drive(supervisor->start());
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    const auto m = movie();
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] ready — library folder at ") + m->mountpoint));
    // The budget sent as it became ready, a reload and a status, each with the owner's token, reach it.
    QFile engineLog(m->engineLogPath());
    EXPECT_TRUE(spinUntil([&] {
        engineLog.open(QIODevice::ReadOnly);
        const QByteArray text = engineLog.readAll();
        engineLog.close();
        return text.contains("cache budget 32 GB");
    }));
    LibraryTitle film;
    film.name = QStringLiteral("Ronin (1998) {imdb-tt0122690}.mkv");
    film.url = QStringLiteral("http://127.0.0.1:9/ronin"); // never read here
    film.size = 1234;
    store->upsert(film);
    drive(supervisor->applyConfig());
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] reloaded engine (2 titles)")))
        << logLines().join(u'\n').toStdString();
    EXPECT_EQ(servedByTheEngine(), 2);
    expectNothingSentElsewhere();
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineAtAnotherHost,
                         ::testing::Values(ControlHost{"localhost", "localhost", "::1", nullptr},
                                           ControlHost{"ipv6_loopback", "[::1]", "::1", "::1"},
                                           ControlHost{"another_loopback_address", "127.0.0.2", "127.0.0.2",
                                                       "127.0.0.2"}),
                         [](const ::testing::TestParamInfo<ControlHost>& row) { return row.param.name; });

} // namespace
