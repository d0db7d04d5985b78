#pragma once

#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "support/RunTask.h"

namespace qm::test {

// A virtual clock that remembers every sleep, so a test can tell a client's own pauses (retry waits,
// polling) from the HTTP layer's time-out watchdogs, and move time to the end of exactly those pauses.
class RecordingClock final : public Clock {
  public:
    struct Sleep {
        Millis at;
        Millis duration;
        bool done = false;
        bool timeout = false; // the time-out of work under way (Clock::sleepAsTimeout), not a pause
    };

    VirtualClock inner;

    QDateTime now() const override { return inner.now(); }
    Millis monotonic() const override { return inner.monotonic(); }
    QCoro::Task<void> sleep(Millis duration, CancelToken token = CancelToken()) override {
        return recorded(duration, std::move(token), false);
    }
    QCoro::Task<void> sleepAsTimeout(Millis duration, CancelToken token = CancelToken()) override {
        return recorded(duration, std::move(token), true);
    }

    // The earliest unfinished sleep no longer than `limit`; with `timeouts` false, pauses only.
    std::shared_ptr<Sleep> pendingPause(Millis limit, bool timeouts = true) const {
        std::shared_ptr<Sleep> best;
        for (const auto& s : sleeps)
            if (!s->done && s->duration <= limit && (timeouts || !s->timeout) &&
                (!best || s->at + s->duration < best->at + best->duration))
                best = s;
        return best;
    }
    // Durations of the pauses (sleeps no longer than `limit`) taken so far.
    std::vector<Millis> pauses(Millis limit) const {
        std::vector<Millis> out;
        for (const auto& s : sleeps)
            if (s->duration <= limit) out.push_back(s->duration);
        return out;
    }

    std::vector<std::shared_ptr<Sleep>> sleeps;

  private:
    QCoro::Task<void> recorded(Millis duration, CancelToken token, bool timeout) {
        auto record = std::make_shared<Sleep>(Sleep{inner.monotonic(), duration, false, timeout});
        sleeps.push_back(record);
        try {
            co_await inner.sleep(duration, token);
        } catch (...) {
            record->done = true;
            throw;
        }
        record->done = true;
    }
};

// The server can have a request before its client has heard that the request is on a connection,
// which is what starts the request's limits. True once a limit ending at `at` sleeps on `clock`, so that
// a test moves time only once it counts (false at the bound).
inline bool limitSleepsUntil(const VirtualClock& clock, Millis at) {
    return spinUntil([&] { return clock.sleepsUntil(at); });
}

// A new clock kept for the life of the process: held in a list that is never freed, so a request or a
// task still waiting on it when a test ends never waits on a freed clock, and the leak checker of the
// sanitizer build sees it (and what still waits on it) as kept, not lost. For fixtures whose services
// still leave requests behind them; an engine supervisor ends its own when it goes.
inline RecordingClock& keptClock() {
    static auto* const kept = new std::vector<std::unique_ptr<RecordingClock>>;
    kept->push_back(std::make_unique<RecordingClock>());
    return *kept->back();
}

// Runs a task to its end, moving the clock to the end of each pause (a sleep no longer than `limit`)
// whenever the task waits on one; network waits run on the real event loop (the HTTP time-outs, 10 s
// and more, are not pauses).
template <typename T> T drive(QCoro::Task<T> task, RecordingClock& clock, Millis limit = Millis(5000)) {
    auto started = startTask(std::move(task));
    for (;;) {
        if (!spinUntil([&] { return started.done() || clock.pendingPause(limit) != nullptr; }))
            throw std::runtime_error("task neither finished nor paused");
        if (started.done()) return started.result();
        const auto pause = clock.pendingPause(limit);
        clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
    }
}

} // namespace qm::test
