#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

namespace qm::dmnfs {

// A one-shot event that many coroutines on the main thread can await. Waiters are resumed from the
// event loop, never from inside set(), so whoever sets the event finishes its own work first.
class AsyncEvent {
  public:
    bool isSet() const { return set_; }
    void set() {
        if (set_) return;
        set_ = true;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto h : waiters)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    // Sets the event and resumes its waiters before it returns: only as the last thing a coroutine does,
    // so that its waiter goes on in the same turn of the loop and nothing of the setter's runs after it.
    void setAndResume() {
        if (set_) return;
        set_ = true;
        for (auto h : std::exchange(waiters_, {}))
            h.resume();
    }

    struct Awaiter {
        std::shared_ptr<AsyncEvent> event;
        bool await_ready() const noexcept { return event->set_; }
        void await_suspend(std::coroutine_handle<> h) { event->waiters_.push_back(h); }
        void await_resume() const noexcept {}
    };

  private:
    bool set_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

using EventPtr = std::shared_ptr<AsyncEvent>;

inline EventPtr makeEvent() {
    return std::make_shared<AsyncEvent>();
}
// co_await waitFor(event): the awaiter keeps the event alive while suspended.
inline AsyncEvent::Awaiter waitFor(EventPtr event) {
    return AsyncEvent::Awaiter{std::move(event)};
}

// co_await nextTurn(): goes back to the event loop and resumes once the work already queued there has
// run, so that a long job done in pieces lets everything waiting on the loop go between them.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};
inline NextTurn nextTurn() {
    return {};
}

} // namespace qm::dmnfs
