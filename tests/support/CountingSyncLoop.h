#pragma once

#include <functional>

#include "plex/PlexSyncLoop.h"

namespace qm::test {

// A Plex sync loop that only counts the passes asked of it (requests made while it runs collapse into
// one more pass, as the coordinator's do) and calls `onPass`, when set, in each.
class CountingSyncLoop final : public PlexSyncLoop {
  public:
    explicit CountingSyncLoop(int* passes) : passes_(passes) {}
    QCoro::Task<void> run() override {
        while (dirty) {
            dirty = false;
            ++*passes_;
            if (onPass) onPass();
        }
        working = false;
        co_return;
    }
    QCoro::Task<void> runSafetyTicks(Millis, CancelToken) override { co_return; }

    std::function<void()> onPass;

  private:
    int* passes_;
};

} // namespace qm::test
