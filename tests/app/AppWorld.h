/*
 * Builds a whole set of services for one test, with every file under one temporary folder that
 * goes when the world does. The constructor makes the three stores, lets `prepare` fill them,
 * points the engine setup at the members here and then hands the stores to the services. From then
 * on the accessors reach them through `services`. The members are declared in dependency order,
 * since destruction runs backwards.
 */
#pragma once

#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "app/AppServices.h"
#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "engine/NetworkReach.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "support/ClockDriver.h"
#include "support/CountingSyncLoop.h"

namespace qm::test {

// The program's services on a temporary data folder with settings, library and catalog of their own, on
// a recording clock, offline, without an engine to install (a start fails at once) and with a Plex sync
// loop that only counts its passes. `prepare` fills the stores before the services are made.
struct AppWorld {
    using Prepare = std::function<void(AppConfig&, LibraryStore&, CatalogStore&)>;

    // First, so destroyed last: the stores and the log below take their paths from it.
    QTemporaryDir dir;
    RecordingClock& clock = keptClock();
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    SecretStore secrets{nullptr, dir.filePath(QStringLiteral("secrets.json"))};
    NetworkReach network{false};
    LogFile log{dir.filePath(QStringLiteral("logs"))};
    int syncPasses = 0;
    // Null until the services call the factory; the loop belongs to whoever received it, so this
    // pointer is good only while that owner keeps it.
    CountingSyncLoop* syncLoop = nullptr;
    // Last, so destroyed first, while the network, log and defaults it was given still exist.
    std::unique_ptr<app::AppServices> services;

    explicit AppWorld(const Prepare& prepare = {}, app::AppServices::Setup setup = {}) {
        auto config = std::make_unique<AppConfig>(defaults, secrets);
        auto store = std::make_unique<LibraryStore>(dir.filePath(QStringLiteral("library.json")), clock);
        auto catalog = std::make_unique<CatalogStore>(dir.filePath(QStringLiteral("data")), clock);
        if (prepare) prepare(*config, *store, *catalog);
        // These assignments replace what the caller put in the same fields; others, such as
        // `uiTest` or `afterLaunch`, pass through.
        setup.clock = &clock;
        setup.engine.dataFolder = dir.filePath(QStringLiteral("data"));
        setup.engine.network = &network;
        setup.engine.defaults = defaults;
        setup.engine.logFile = &log;
        setup.engine.bundledEngine = std::nullopt;
        // Captures `this`, so the world must stay at one address while the factory can still be
        // called.
        setup.engine.makePlexSync = [this](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&) {
            auto loop = std::make_unique<CountingSyncLoop>(&syncPasses);
            syncLoop = loop.get();
            return loop;
        };
        services = std::make_unique<app::AppServices>(std::move(config), std::move(store), std::move(catalog),
                                                      std::move(setup));
    }

    AppConfig& config() const { return services->config(); }
    CatalogStore& catalog() const { return services->catalogStore(); }
    LibraryStore& library() const { return services->store(); }
    EngineSupervisor& engine() const { return services->engine(); }

    // Plex signed in; a Real-Debrid key when `withKey`.
    static void signIn(AppConfig& config, bool withKey) {
        // Static, so that `prepare` can call it before any services exist. Without `withKey` the
        // key is left as it was, not cleared.
        config.setToken(QStringLiteral("plex-token"));
        config.setPlexServerName(QStringLiteral("Den"));
        config.setPmsURLString(QStringLiteral("http://127.0.0.1:9/"));
        if (withKey) config.setRdKey(QStringLiteral("RDKEY"));
    }
};

inline CatalogMeta film(const char* id, const char* name) {
    CatalogMeta meta;
    meta.id = QString::fromLatin1(id);
    meta.name = QString::fromLatin1(name);
    meta.year = QStringLiteral("2021");
    return meta;
}

inline LibraryTitle libraryTitle(const char* name) {
    LibraryTitle title;
    title.name = QString::fromLatin1(name);
    // The name goes in unescaped: spaces and braces in it stay as they are in the URL.
    title.url = QStringLiteral("https://cdn.example/") + title.name;
    title.size = 1000;
    return title;
}

} // namespace qm::test
