/*
 * Lets coroutines wait on an event, run as cancellable tasks and set an event after a delay.
 * TaskHandle::start makes a state holding a child of the parent's token, runs the body on the main
 * thread, records how it ended and then sets the state's done event, which wait and join await.
 * Event keeps its suspended waiters in shared state without a lock; cancellations reach it through
 * onMainThread, so set and wait belong on the main thread too.
 */
#include "platform/Tasks.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <atomic>

Q_LOGGING_CATEGORY(lcTasks, "qm.platform.tasks")

namespace qm {

namespace {
// Runs `f` on the main thread: at once when already there, else queued to the application object.
void onMainThread(std::function<void()> f) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    }
}
} // namespace

// ---- Event

struct Event::State {
    struct Waiter {
        std::coroutine_handle<> handle;
        bool resumed = false;
        bool cancelled = false;
        CancelToken::Registration registration;
    };
    bool set = false;
    std::vector<std::shared_ptr<Waiter>> waiters;
};

struct Event::Awaiter {
    std::shared_ptr<State> state;
    CancelToken token;
    std::shared_ptr<State::Waiter> waiter;

    bool await_ready() const noexcept { return state->set; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter = std::make_shared<State::Waiter>();
        waiter->handle = h;
        state->waiters.push_back(waiter);
        // Weak, so a registered callback keeps neither alive; if the waiter was freed or already
        // resumed by the time a queued call runs, nothing happens.
        std::weak_ptr<State::Waiter> weakWaiter = waiter;
        std::weak_ptr<State> weakState = state;
        waiter->registration = token.onCancel([weakWaiter, weakState] {
            onMainThread([weakWaiter, weakState] {
                auto w = weakWaiter.lock();
                if (!w || w->resumed) return;
                w->resumed = true;
                w->cancelled = true;
                if (auto s = weakState.lock()) std::erase(s->waiters, w);
                w->handle.resume();
            });
        });
    }
    void await_resume() {
        if (!waiter) return;
        waiter->registration.reset();
        if (waiter->cancelled) throw Cancelled();
    }
};

Event::Event() : state_(std::make_shared<State>()) {}

bool Event::isSet() const {
    return state_->set;
}

void Event::set() {
    if (state_->set) return;
    state_->set = true;
    auto keep = state_;
    // Taken out first, as a resumed coroutine may wait again or cancel another waiter. That other
    // one is then resumed by its own callback, and its resumed flag makes the loop skip it;
    // resuming a handle twice would be undefined.
    auto waiters = std::move(state_->waiters);
    for (auto& w : waiters) {
        if (w->resumed) continue;
        w->resumed = true;
        w->handle.resume();
    }
}

QCoro::Task<void> Event::wait(CancelToken token) const {
    // An already cancelled token throws even when the event is set.
    token.throwIfCancelled();
    if (state_->set) co_return;
    // Named, not a temporary: g++ 12 may destroy a temporary awaiter twice.
    Awaiter awaiter{state_, token, {}};
    co_await awaiter;
}

// ---- TaskHandle

struct TaskHandle::State {
    quint64 id = 0;
    CancelToken token;
    Event done;
    bool cancelled = false;
    std::exception_ptr error;
};

namespace {
std::atomic<quint64> nextTaskId{1};
}

TaskHandle TaskHandle::start(Body body, const CancelToken& parent) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>();
    handle.state_->id = nextTaskId.fetch_add(1);
    handle.state_->token = parent.child();
    // Captures nothing: a coroutine lambda's captures live in the lambda object, which may be gone
    // while the body is suspended, whereas parameters are kept in the coroutine's frame.
    auto run = [](Body b, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            co_await b(s->token);
        } catch (const Cancelled&) {
            s->cancelled = true;
        } catch (const std::exception& e) {
            s->error = std::current_exception();
            qCWarning(lcTasks) << "task" << s->id << "failed:" << e.what();
        } catch (...) {
            s->error = std::current_exception();
            qCWarning(lcTasks) << "task" << s->id << "failed";
        }
        s->done.set();
    };
    // On the main thread the body runs up to its first suspension before start returns, so the
    // handle may already be finished.
    onMainThread(
        [run, body = std::move(body), state = handle.state_]() mutable { run(std::move(body), state); });
    return handle;
}

void TaskHandle::cancel() const {
    if (state_) state_->token.cancel();
}

bool TaskHandle::isFinished() const {
    return !state_ || state_->done.isSet();
}
bool TaskHandle::isCancelled() const {
    // True from the moment cancellation is requested, even while the body is still unwinding.
    return state_ && (state_->cancelled || state_->token.isCancelled());
}
quint64 TaskHandle::id() const {
    return state_ ? state_->id : 0;
}
CancelToken TaskHandle::token() const {
    return state_ ? state_->token : CancelToken();
}
std::exception_ptr TaskHandle::error() const {
    return state_ ? state_->error : nullptr;
}

QCoro::Task<void> TaskHandle::wait(CancelToken token) const {
    if (!state_) co_return;
    auto state = state_;
    // The token here ends only this wait; the task goes on.
    co_await state->done.wait(token);
}

QCoro::Task<void> TaskHandle::join(CancelToken token) const {
    auto state = state_;
    co_await wait(token);
    // A cancelled task stores no error, so join returns normally for it.
    if (state && state->error) std::rethrow_exception(state->error);
}

// ---- deadlines

QCoro::Task<void> detail::setAfter(Clock* clock, Millis delay, Event event, CancelToken token) {
    try {
        co_await clock->sleepAsTimeout(delay, token);
    } catch (const Cancelled&) {
        co_return;
    }
    event.set();
}

} // namespace qm
