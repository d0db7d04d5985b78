/*
 * Builds an engine supervisor on files under one folder and takes it down again. Settings and
 * secrets come first, then the caller's changes, the library and the log, so that the supervisor
 * is made last, from finished parts. Its Plex sync is replaced by a loop that counts into
 * syncPasses.
 */
#include "DutyFixture.h"

#include <QDir>

#include "support/CountingSyncLoop.h"

namespace qm::test {

DutySupervisor::DutySupervisor(Clock& clock, const QString& folder,
                               const std::function<void(AppConfig&)>& configure)
    : data(folder + QStringLiteral("/data")) {
    QDir().mkpath(data);
    defaults = std::make_shared<DefaultsStore>(folder + QStringLiteral("/settings.json"));
    secrets = std::make_unique<SecretStore>(nullptr, folder + QStringLiteral("/secrets.json"));
    config = std::make_unique<AppConfig>(defaults, *secrets);
    if (configure) configure(*config);
    store = std::make_unique<LibraryStore>(folder + QStringLiteral("/library.json"), clock);
    logFile = std::make_unique<LogFile>(folder + QStringLiteral("/logs"));
    EngineSupervisor::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = data;
    setup.defaults = defaults;
    setup.logFile = logFile.get();
    setup.makePlexSync = [this](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&) {
        return std::make_unique<CountingSyncLoop>(&syncPasses);
    };
    setup.makeIntentWatcher = [](EngineSupervisor&) { return std::make_unique<QuietWatcher>(); };
    supervisor = std::make_unique<EngineSupervisor>(*config, *store, std::move(setup));
}

DutySupervisor::~DutySupervisor() {
    // The supervisor works on the store by reference, so it goes first; then the store can finish
    // the writes still pending.
    supervisor.reset();
    store->waitForPendingWrites();
}

} // namespace qm::test
