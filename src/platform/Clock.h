#pragma once

#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <map>
#include <memory>

#include "platform/Cancel.h"

namespace qm {

using Millis = std::chrono::milliseconds;

// A number of seconds from outside (a setting, an argument) as a duration: zero for a negative value
// or NaN, and at most about 30,000 years, so the value converts and adds to any clock reading without
// leaving the 64-bit range.
inline Millis millisFromSeconds(double seconds) {
    constexpr double ceiling = 1.0e12;
    if (!(seconds > 0)) return Millis(0);
    return Millis(qint64(std::min(seconds, ceiling) * 1000.0));
}

// Every read of the current time, every delay and every time-out by policy goes through an injected
// Clock, so tests can run hours of scheduled work in milliseconds on a VirtualClock.
class Clock {
  public:
    virtual ~Clock() = default;

    // Wall time, UTC.
    virtual QDateTime now() const = 0;
    // Monotonic time since an arbitrary start; only differences mean anything.
    virtual Millis monotonic() const = 0;
    // Suspends the calling coroutine for `duration`. Throws Cancelled at once when the token is or
    // becomes cancelled. A duration of zero or less returns without suspending.
    virtual QCoro::Task<void> sleep(Millis duration, CancelToken token = CancelToken()) = 0;
    // The same sleep as the time-out of work under way outside the calling coroutine: a request in
    // flight, a child process, a probe on a thread. Only tests' clocks tell it from a pause, so they can
    // move time on over pauses, never while such work is still going.
    virtual QCoro::Task<void> sleepAsTimeout(Millis duration, CancelToken token = CancelToken()) {
        return sleep(duration, std::move(token));
    }

    // The process-wide clock: the system clock unless a test replaced it.
    static Clock& shared();
    static void setShared(Clock* clock); // nullptr restores the system clock
};

// Real time: Qt timers on the calling thread's event loop.
class SystemClock final : public Clock {
  public:
    QDateTime now() const override;
    Millis monotonic() const override;
    QCoro::Task<void> sleep(Millis duration, CancelToken token = CancelToken()) override;
};

// Test time: stands still until advance() moves it, waking sleepers in deadline order (ties in the
// order they went to sleep). Main-thread only.
class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
    ~VirtualClock() override;

    QDateTime now() const override;
    Millis monotonic() const override { return elapsed_; }
    QCoro::Task<void> sleep(Millis duration, CancelToken token = CancelToken()) override;

    // Moves time forward by `duration`, resuming each sleeper whose deadline falls within it at its own
    // deadline. Sleepers started by resumed coroutines within the window are woken too.
    void advance(Millis duration);
    // Moves time to the earliest sleeper's deadline and wakes it; false when nobody sleeps.
    bool advanceToNext();
    int sleeperCount() const { return static_cast<int>(sleepers_.size()); }
    // Whether some sleeper wakes at `at` (time since the clock's start).
    bool sleepsUntil(Millis at) const;

  private:
    struct Sleeper;
    struct Awaiter;
    using Key = std::pair<Millis, quint64>;
    QDateTime start_;
    Millis elapsed_{0};
    quint64 nextSeq_ = 0;
    std::map<Key, std::shared_ptr<Sleeper>> sleepers_;
};

// Installs a clock as Clock::shared() for the life of the scope.
class ScopedSharedClock {
  public:
    explicit ScopedSharedClock(Clock& clock) { Clock::setShared(&clock); }
    ~ScopedSharedClock() { Clock::setShared(nullptr); }
    ScopedSharedClock(const ScopedSharedClock&) = delete;
    ScopedSharedClock& operator=(const ScopedSharedClock&) = delete;
};

} // namespace qm
