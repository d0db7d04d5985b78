#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/types.h>

#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineSupervisor.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "support/ClockDriver.h"
#include "support/LocalProcesses.h"
#include "support/RunTask.h"

namespace qm {
inline void PrintTo(EngineState state, std::ostream* os) {
    *os << rawValue(state).toStdString();
}
} // namespace qm

namespace qm::test {

class FakePlexServer;
// How many times Plex was asked to scan a section.
int sectionScansAsked(FakePlexServer& plex);

// Whether the process listens on the port, as /proc shows it (no connection is made to it).
bool listensOn(pid_t pid, int port);

// A small executable shell script in `folder`, standing in for the engine.
QString writeScript(const QString& folder, const QString& name, const QByteArray& body);

// An engine supervisor on a temporary data folder, free ports and a recording virtual clock, with the
// engine and mounter of this build. Whatever a test started is ended at the end (by process id: the
// engines and mounters that run from this data folder).
class SupervisorFixture : public ::testing::Test {
  protected:
    static constexpr std::chrono::milliseconds kEngineBound{120'000};

    SupervisorFixture();
    ~SupervisorFixture() override;

    EngineSupervisor::Setup setup();
    // A supervisor made with setup() changed by the test.
    void remake(EngineSupervisor::Setup s);

    // Runs the event loop until `done` holds, moving the clock over the supervisor's short pauses (health
    // checks, port waits) — each only once every engine of that supervisor that runs listens on its own
    // control port. False when the bound runs out; it is generous, as real engines start here and a
    // loaded machine starts them slowly.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kEngineBound);
    bool pumpUntilFor(EngineSupervisor& of, const std::function<bool()>& done,
                      std::chrono::milliseconds bound = kEngineBound);
    template <typename T> T drive(QCoro::Task<T> task) {
        auto started = startTask(std::move(task));
        if (!pumpUntil([&] { return started.done(); })) throw std::runtime_error("task did not finish");
        return started.result();
    }
    // Moves the clock on without jumping over a running liveness probe (its thread reports through the
    // event loop).
    void advance(Millis by);

    // Whether something sleeps on the clock for exactly this long now.
    bool sleeping(Millis duration) const;

    QStringList logLines() const { return supervisor->log()->lines(); }
    bool logged(const QString& line) const { return logLines().contains(line); }
    bool loggedStart(const QString& start) const;
    EngineSupervisor::Instance movie() const { return supervisor->movie(); }

    QTemporaryDir dir;
    QString data;
    RecordingClock clock; // outlives the supervisor, which ends every wait on it when it goes
    quint16 controlPort = 0; // the film engine's; the series engine's is two above it
    quint16 nfsPort = 0;
    std::shared_ptr<DefaultsStore> defaults;
    std::unique_ptr<SecretStore> secrets;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<LibraryStore> store;
    std::unique_ptr<LogFile> logFile;
    std::unique_ptr<EngineSupervisor> supervisor;
};

} // namespace qm::test
