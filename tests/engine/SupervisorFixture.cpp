#include "SupervisorFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "platform/Mount.h"
#include "platform/TcpListeners.h"
#include "support/FakePlexServer.h"

namespace qm::test {

namespace {

using namespace std::chrono_literals;

constexpr Millis kShortPause{400}; // the health pause; the port wait's 0.1 s too

// The film engine's control port and NFS port, free and claimed for this test program with the series
// engine's control port (two above the film's) and the one between them: every port an engine of the test
// may listen on. Held together while picked, so that they differ. Below the range of outgoing
// connections: an engine restarted on them finds them free although the other test programs open
// connections all the while.
std::pair<quint16, quint16> freeEnginePorts() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer control, seriesControl, nfs;
        if (listenBelowOutgoingRange(control, 2) &&
            seriesControl.listen(QHostAddress::LocalHost, quint16(control.serverPort() + 2)) &&
            listenBelowOutgoingRange(nfs))
            return {control.serverPort(), nfs.serverPort()};
    }
    throw std::runtime_error("no free engine ports");
}

} // namespace

bool listensOn(pid_t pid, int port) {
    return port > 0 && port <= 65535 && holdsSocket(pid, listeningSocketInodes(quint16(port)));
}

int sectionScansAsked(FakePlexServer& plex) {
    int n = 0;
    for (const auto& r : plex.server().requests())
        if (r.path.startsWith(QLatin1String("/library/sections/")) &&
            r.path.endsWith(QLatin1String("/refresh")))
            ++n;
    return n;
}

QString writeScript(const QString& folder, const QString& name, const QByteArray& body) {
    QDir().mkpath(folder);
    const QString path = folder + u'/' + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write("#!/bin/sh\n" + body + '\n');
    file.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

SupervisorFixture::SupervisorFixture() : data(dir.path() + QStringLiteral("/data")) {
    std::tie(controlPort, nfsPort) = freeEnginePorts();
    defaults = std::make_shared<DefaultsStore>(dir.path() + QStringLiteral("/settings.json"));
    secrets = std::make_unique<SecretStore>(nullptr, dir.path() + QStringLiteral("/secrets.json"));
    config = std::make_unique<AppConfig>(defaults, *secrets);
    config->setControlURLString(QStringLiteral("http://127.0.0.1:%1").arg(controlPort));
    store = std::make_unique<LibraryStore>(dir.path() + QStringLiteral("/library.json"), clock);
    logFile = std::make_unique<LogFile>(dir.path() + QStringLiteral("/logs"));
    supervisor = std::make_unique<EngineSupervisor>(*config, *store, setup());
}

SupervisorFixture::~SupervisorFixture() {
    for (const auto& instance : {supervisor->movie(), supervisor->tvInstance()}) {
        if (!instance) continue;
        Mount::forceUnmountSync(instance->mountpoint);
        if (instance->process) instance->process->sendSignal(SIGKILL);
    }
    for (const pid_t pid : processesRunningFrom(data))
        ::kill(pid, SIGKILL);
    supervisor.reset();
}

EngineSupervisor::Setup SupervisorFixture::setup() {
    EngineSupervisor::Setup s;
    s.clock = &clock;
    s.dataFolder = data;
    s.bundledEngine = QStringLiteral(DMNFS_BINARY);
    s.bundledMounter = QStringLiteral(DMNFS_MOUNT_BINARY);
    s.defaults = defaults;
    s.logFile = logFile.get();
    s.movieNfsAddress = QStringLiteral("127.0.0.1:%1").arg(nfsPort);
    return s;
}

void SupervisorFixture::remake(EngineSupervisor::Setup s) {
    supervisor = std::make_unique<EngineSupervisor>(*config, *store, std::move(s));
}

bool SupervisorFixture::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return pumpUntilFor(*supervisor, done, bound);
}

bool SupervisorFixture::pumpUntilFor(EngineSupervisor& of, const std::function<bool()>& done,
                                     std::chrono::milliseconds bound) {
    QDeadlineTimer deadline(bound);
    const auto left = [&] {
        return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    };
    // Each engine of that supervisor that runs listens on its own control port: only then could a health
    // check have found it.
    const auto enginesListen = [&of] {
        for (const auto& instance : {of.movie(), of.tvInstance()})
            if (instance && instance->process && instance->process->isRunning() && instance->controlURL &&
                !listensOn(instance->process->pid(), instance->controlURL->port()))
                return false;
        return true;
    };
    for (;;) {
        if (!spinUntil([&] { return done() || clock.pendingPause(kShortPause) != nullptr; }, left()))
            return false;
        if (done()) return true;
        // A busy machine may take seconds to bring an engine up: the pause goes by only once every engine
        // started could have answered, each on its own port.
        spinUntil(enginesListen, left());
        if (const auto pause = clock.pendingPause(kShortPause))
            clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        if (deadline.hasExpired()) return done();
    }
}

void SupervisorFixture::advance(Millis by) {
    const Millis target = clock.inner.monotonic() + by;
    const auto probeOut = [this] {
        for (const auto& s : clock.sleeps)
            if (!s->done && s->duration == EngineSupervisor::kProbeLimit) return true;
        return false;
    };
    while (clock.inner.monotonic() < target) {
        Millis next = target;
        for (const auto& s : clock.sleeps)
            if (!s->done && s->at + s->duration > clock.inner.monotonic())
                next = std::min(next, s->at + s->duration);
        clock.inner.advance(next - clock.inner.monotonic());
        spinUntil([&] { return !probeOut(); }, 10s);
    }
}

bool SupervisorFixture::sleeping(Millis duration) const {
    for (const auto& s : clock.sleeps)
        if (!s->done && s->duration == duration) return true;
    return false;
}

bool SupervisorFixture::loggedStart(const QString& start) const {
    for (const QString& line : logLines())
        if (line.startsWith(start)) return true;
    return false;
}

} // namespace qm::test
