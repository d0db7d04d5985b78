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
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "plex/EngineApplyResult.h"

namespace qm {

class AppConfig;
class LibraryStore;

// One file an engine reports in its status: its name, its size and whether that size was checked at the
// stream's source.
struct EngineFileSize {
    QString name;
    std::optional<qint64> size;
    std::optional<bool> sizeVerified;
};

// What the engine supervisor needs of the Plex sync coordinator: the loop that keeps the Plex sections of
// the two library folders in step with the library. The supervisor creates it once, with the callbacks
// below (each holds the supervisor weakly), asks for passes through requestPass() and opens its warm-up
// window when an engine becomes ready. Main thread only.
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
        // The files an engine's status lists; none when the engine does not answer or its reply does not
        // decode.
        std::function<QCoro::Task<std::optional<QList<EngineFileSize>>>(QUrl controlURL)> engineFiles;
    };

    virtual ~PlexSyncLoop() = default;

    bool dirty = false;   // a pass is wanted
    bool working = false; // the pass loop runs; it clears this when it ends
    // Until then a pass treats the library as just (re)started (set 120 s after an engine became ready).
    std::optional<QDateTime> warmupUntil;
    QPointer<CatalogStore> catalogStore;

    // Asks for a pass: marks the loop dirty and, unless the loop runs, starts run() in a new main-thread
    // task. Any number of requests made while a pass runs collapse into one further pass.
    void requestPass();
    // Makes passes while `dirty` is set (each clears it first), then clears `working`.
    virtual QCoro::Task<void> run() = 0;
    // Asks for a pass every `every` until the token is cancelled.
    virtual QCoro::Task<void> runSafetyTicks(Millis every, CancelToken token) = 0;
};

// How the supervisor makes its sync loop (tests replace it). Empty: the program's sync coordinator.
using PlexSyncFactory =
    std::function<std::unique_ptr<PlexSyncLoop>(AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&)>;

} // namespace qm
