#pragma once

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "catalog/CatalogStore.h"
#include "engine/EngineTypes.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"

namespace qm {

class AppConfig;
class LibraryStore;

// What the engine supervisor needs of the Plex sync coordinator: the loop that keeps the Plex sections of
// the two library folders in step with the library. The supervisor creates it once, with the callbacks
// below (each holds the supervisor weakly), asks for passes through `dirty` and `working`
// (EngineSupervisor::requestPlexSync) and opens its warm-up window when an engine becomes ready.
// Main thread only.
class PlexSyncLoop {
  public:
    struct Callbacks {
        // Writes both entries files and reloads the engines whose lists changed (the first step of a pass).
        std::function<QCoro::Task<EngineApplyResult>()> applyEngineConfig;
        // Whether the film engine runs; a pass does nothing while it does not.
        std::function<bool()> isRunning;
        // The control addresses of the film engine and of a running series engine.
        std::function<QList<QUrl>()> activeControlURLs;
        // One line to the engine log.
        std::function<void(const QString&)> log;
    };

    virtual ~PlexSyncLoop() = default;

    bool dirty = false;   // a pass is wanted
    bool working = false; // the pass loop runs; it clears this when it ends
    // Until then a pass treats the library as just (re)started (set 120 s after an engine became ready).
    std::optional<QDateTime> warmupUntil;
    QPointer<CatalogStore> catalogStore;

    // Makes passes while `dirty` is set (each clears it first), then clears `working`.
    virtual QCoro::Task<void> run() = 0;
    // Asks for a pass every `every` until the token is cancelled.
    virtual QCoro::Task<void> runSafetyTicks(Millis every, CancelToken token) = 0;
};

// How the supervisor makes its sync loop. Empty: configApplyLoop.
using PlexSyncFactory =
    std::function<std::unique_ptr<PlexSyncLoop>(AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&)>;

// A loop whose passes only apply the engine configuration (while the film engine runs), for as long as
// the program has no Plex sync coordinator of its own.
std::unique_ptr<PlexSyncLoop> configApplyLoop(AppConfig& config, LibraryStore& store,
                                              PlexSyncLoop::Callbacks callbacks, Clock& clock);

} // namespace qm
