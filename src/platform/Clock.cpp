/*
 * Provides two clocks whose sleeps suspend a coroutine and resume it by its handle, either when
 * the time is up or when the token is cancelled. The system clock arms a Qt timer on the calling
 * thread, while the virtual clock files sleepers in a map ordered by deadline and resumes them as
 * a test moves time. In both, the deadline and the cancel compete for one sleeper, and the first
 * to claim it resumes it, since a handle must not be resumed twice for one suspension. A sleep
 * ended by cancel throws Cancelled in the sleeping coroutine.
 */
#include "platform/Clock.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace qm {

namespace {
// Null means the system clock. The pointer isn't owned, so an installed clock must live until it
// is replaced.
std::atomic<Clock*> sharedOverride{nullptr};

SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}

// Shared by the timer, the cancel callback and the awaiting coroutine; whichever fires first wins.
struct TimerSleep {
    std::coroutine_handle<> handle;
    QTimer* timer = nullptr;
    bool finished = false;
    bool cancelled = false;
    CancelToken::Registration registration;

    // The timer is deleted later because this may run inside its own timeout signal. Resuming
    // comes last: it can run the coroutine to its end and destroy the frame, so the state must be
    // settled by then.
    void finish(bool byCancel) {
        if (finished) return;
        finished = true;
        cancelled = byCancel;
        if (timer) {
            timer->stop();
            timer->deleteLater();
            timer = nullptr;
        }
        handle.resume();
    }
};
} // namespace

Clock& Clock::shared() {
    Clock* clock = sharedOverride.load(std::memory_order_acquire);
    return clock ? *clock : systemClock();
}

void Clock::setShared(Clock* clock) { sharedOverride.store(clock, std::memory_order_release); }

QDateTime SystemClock::now() const { return QDateTime::currentDateTimeUtc(); }

Millis SystemClock::monotonic() const {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

QCoro::Task<void> SystemClock::sleep(Millis duration, CancelToken token) {
    // Comes before the duration test, so a cancelled token throws even for a sleep of zero.
    token.throwIfCancelled();
    if (duration <= Millis(0)) co_return;

    auto state = std::make_shared<TimerSleep>();
    struct Awaiter {
        std::shared_ptr<TimerSleep> state;
        Millis duration;
        CancelToken token;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            state->handle = h;
            state->timer = new QTimer();
            state->timer->setSingleShot(true);
            state->timer->setTimerType(Qt::PreciseTimer);
            // The callbacks hold the state weakly: once the coroutine's frame is gone, they find
            // nothing and don't resume a dead handle.
            std::weak_ptr<TimerSleep> weak = state;
            QObject::connect(state->timer, &QTimer::timeout, state->timer, [weak] {
                if (auto s = weak.lock()) s->finish(false);
            });
            state->timer->start(duration);
            QThread* owner = QThread::currentThread();
            QTimer* timer = state->timer;
            state->registration = token.onCancel([weak, owner, timer] {
                // A QTimer may be stopped only on its own thread, and the coroutine has to go on
                // where it slept, so a cancel from elsewhere is queued to the timer's thread.
                if (QThread::currentThread() == owner) {
                    if (auto s = weak.lock()) s->finish(true);
                } else {
                    QMetaObject::invokeMethod(timer, [weak] {
                        if (auto s = weak.lock()) s->finish(true);
                    }, Qt::QueuedConnection);
                }
            });
        }
        void await_resume() const {
            if (state->cancelled) throw Cancelled();
        }
    };
    // Named, not a temporary: g++ 12 destroys a temporary aggregate awaiter twice after co_await.
    Awaiter awaiter{state, duration, token};
    co_await awaiter;
}

// ---- VirtualClock

struct VirtualClock::Sleeper {
    std::coroutine_handle<> handle;
    bool cancelled = false;
    CancelToken::Registration registration;
};

struct VirtualClock::Awaiter {
    VirtualClock* clock;
    Millis deadline;
    CancelToken token;
    std::shared_ptr<Sleeper> sleeper;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        sleeper->handle = h;
        // The sequence number keeps keys unique and ties in order: two sleeps due at 500 ms get
        // (500, 0) and (500, 1) and wake in that order.
        const Key key{deadline, clock->nextSeq_++};
        clock->sleepers_.emplace(key, sleeper);
        VirtualClock* c = clock;
        std::weak_ptr<Sleeper> weak = sleeper;
        sleeper->registration = token.onCancel([c, key, weak] {
            auto s = weak.lock();
            // Erasing the key claims the sleeper. If advanceToNext has already taken it, nothing
            // is erased and the coroutine isn't resumed again.
            if (!s || !c->sleepers_.erase(key)) return;
            s->cancelled = true;
            s->handle.resume();
        });
    }
    void await_resume() const {
        sleeper->registration.reset();
        if (sleeper->cancelled) throw Cancelled();
    }
};

VirtualClock::VirtualClock(QDateTime start) : start_(std::move(start)) {}

VirtualClock::~VirtualClock() {
    // Suspended sleepers are simply abandoned: their coroutine frames belong to their tasks. Their
    // cancel callbacks point at this clock, so they go now: a token cancelled later finds nothing.
    for (auto& [key, sleeper] : sleepers_) sleeper->registration.reset();
    sleepers_.clear();
}

QDateTime VirtualClock::now() const { return start_.addMSecs(elapsed_.count()); }

QCoro::Task<void> VirtualClock::sleep(Millis duration, CancelToken token) {
    token.throwIfCancelled();
    if (duration <= Millis(0)) co_return;
    // A named awaiter, not a temporary: g++ 12 destroys a temporary aggregate awaiter whose member has a
    // default initialiser twice after co_await, releasing the sleeper one time too many.
    Awaiter awaiter{this, elapsed_ + duration, token, std::make_shared<Sleeper>()};
    co_await awaiter;
}

bool VirtualClock::sleepsUntil(Millis at) const {
    // 0 is the lowest sequence number, so this finds the first sleeper due at or after that time;
    // only an exact match counts.
    const auto from = sleepers_.lower_bound(Key{at, 0});
    return from != sleepers_.end() && from->first.first == at;
}

bool VirtualClock::advanceToNext() {
    if (sleepers_.empty()) return false;
    auto it = sleepers_.begin();
    elapsed_ = std::max(elapsed_, it->first.first);
    // The sleeper is held and its entry erased before resuming, because the resumed coroutine may
    // sleep again or cancel others and so change the map.
    auto sleeper = it->second;
    sleepers_.erase(it);
    sleeper->handle.resume();
    return true;
}

void VirtualClock::advance(Millis duration) {
    // The map is read afresh each round, so new sleeps join in. From 0, advance(1000) wakes a loop
    // of 400 ms sleeps at 400 and 800, leaves the one due at 1200, and ends at 1000.
    const Millis target = elapsed_ + duration;
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= target) advanceToNext();
    elapsed_ = target;
}

} // namespace qm
