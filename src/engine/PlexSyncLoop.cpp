/*
 * Runs passes that only apply the engine configuration. Callers set dirty and working before
 * run(), as the safety ticks do, and run() repeats until no request is left.
 */
#include "engine/PlexSyncLoop.h"

#include <QPointer>

namespace qm {

namespace {

class ConfigApplyLoop final : public PlexSyncLoop {
  public:
    ConfigApplyLoop(Callbacks callbacks, Clock& clock)
        : callbacks_(std::move(callbacks)), clock_(&clock), alive_(std::make_shared<bool>(true)) {}
    ~ConfigApplyLoop() override { *alive_ = false; }

    QCoro::Task<void> run() override {
        // The coroutine's own share of the flag outlives the loop object, so it can tell after an
        // await whether members may still be touched.
        const std::shared_ptr<bool> alive = alive_;
        while (dirty) {
            // Cleared before the await, so a request made during a pass survives and brings
            // another.
            dirty = false;
            if (!callbacks_.isRunning || !callbacks_.isRunning()) continue;
            co_await callbacks_.applyEngineConfig();
            if (!*alive) co_return;
        }
        working = false;
    }

    QCoro::Task<void> runSafetyTicks(Millis every, CancelToken token) override {
        const std::shared_ptr<bool> alive = alive_;
        Clock* clock = clock_;
        for (;;) {
            co_await clock->sleep(every, token); // throws Cancelled, which ends the loop
            if (!*alive) co_return;
            dirty = true;
            // The pass loop already running will see dirty; a second one would overlap it.
            if (working) continue;
            working = true;
            co_await run();
            if (!*alive) co_return;
        }
    }

  private:
    Callbacks callbacks_;
    Clock* clock_;
    std::shared_ptr<bool> alive_;
};

} // namespace

std::unique_ptr<PlexSyncLoop> configApplyLoop(AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks callbacks,
                                              Clock& clock) {
    return std::make_unique<ConfigApplyLoop>(std::move(callbacks), clock);
}

} // namespace qm
