#pragma once

#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Cancel.h"
#include "platform/Clock.h"

// Structured helpers over QCoro tasks, which have no cancellation of their own. All of them live on
// the main thread; a token cancelled on another thread is honoured on the main thread.
namespace qm {

// A one-shot event coroutines can wait for. Copies share one state.
class Event {
  public:
    Event();
    // Wakes every waiter, in the order they started waiting; later waits return at once.
    void set();
    bool isSet() const;
    // Returns when the event is set; throws Cancelled when the token is cancelled first.
    QCoro::Task<void> wait(CancelToken token = CancelToken()) const;

  private:
    struct State;
    struct Awaiter;
    std::shared_ptr<State> state_;
};

// A coroutine started detached on the main thread with a token of its own (a child of `parent`).
// Handles are cheap copies with an identity; the work keeps running when every handle is gone.
// Cancelled ends a task quietly; any other exception is kept for whoever waits.
class TaskHandle {
  public:
    using Body = std::function<QCoro::Task<void>(CancelToken)>;

    TaskHandle() = default; // no task: finished, id 0
    static TaskHandle start(Body body, const CancelToken& parent = CancelToken());

    void cancel() const;
    bool isFinished() const;
    bool isCancelled() const;
    quint64 id() const;
    CancelToken token() const;
    // The task's failure, if it failed with anything but Cancelled.
    std::exception_ptr error() const;

    // Waits for the task to end (never throws the task's failure; see error()). Throws Cancelled when
    // the waiter's own token is cancelled first.
    QCoro::Task<void> wait(CancelToken token = CancelToken()) const;
    // Waits, then rethrows the task's failure.
    QCoro::Task<void> join(CancelToken token = CancelToken()) const;

    friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.id() == b.id(); }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The deadline passed before the work finished.
class DeadlineExceeded : public std::runtime_error {
  public:
    DeadlineExceeded() : std::runtime_error("deadline exceeded") {}
};

namespace detail {
template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

// Runs `body` to its end, storing its value or its exception, then sets `done`.
template <typename T>
QCoro::Task<void> runInto(std::function<QCoro::Task<T>(CancelToken)> body, CancelToken token,
                          std::shared_ptr<std::optional<Stored<T>>> value,
                          std::shared_ptr<std::exception_ptr> error, Event done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await body(token);
            value->emplace(true);
        } else {
            value->emplace(co_await body(token));
        }
    } catch (...) {
        *error = std::current_exception();
    }
    done.set();
}

QCoro::Task<void> setAfter(Clock* clock, Millis delay, Event event, CancelToken token);
} // namespace detail

// Races `work` against a deadline on the clock. When the deadline comes first, the work's token is
// cancelled and DeadlineExceeded is thrown at once (the work unwinds on its own). Cancelling `token`
// cancels the work and throws Cancelled. The deadline is a time-out (Clock::sleepAsTimeout): meant for
// work outside the event loop's pauses (a process, a thread), not for waits that pause on the clock.
template <typename T>
QCoro::Task<T> withDeadline(Millis timeout, std::function<QCoro::Task<T>(CancelToken)> work,
                            CancelToken token = CancelToken(), Clock* clock = nullptr) {
    token.throwIfCancelled();
    Clock* c = clock ? clock : &Clock::shared();
    CancelToken workToken = token.child();
    CancelToken timerToken = token.child();
    auto value = std::make_shared<std::optional<detail::Stored<T>>>();
    auto error = std::make_shared<std::exception_ptr>();
    Event done;
    detail::runInto<T>(std::move(work), workToken, value, error, done);
    if (!done.isSet()) detail::setAfter(c, timeout, done, timerToken);
    try {
        co_await done.wait(token);
    } catch (const Cancelled&) {
        timerToken.cancel();
        workToken.cancel();
        throw;
    }
    timerToken.cancel();
    if (!*value && !*error) {
        workToken.cancel();
        token.throwIfCancelled();
        throw DeadlineExceeded();
    }
    if (*error) std::rethrow_exception(*error);
    if constexpr (!std::is_void_v<T>) co_return std::move(**value);
}

// At most `limit` jobs run at once; the rest wait their turn. Results come out of next() in the order
// the jobs finish; a job's exception comes out of next() in its place. Destroying the group cancels
// the jobs still queued or running.
template <typename T> class TaskGroup {
  public:
    using Job = std::function<QCoro::Task<T>(CancelToken)>;

    explicit TaskGroup(int limit, CancelToken token = CancelToken()) : state_(std::make_shared<State>()) {
        state_->limit = std::max(1, limit);
        state_->token = token.child();
    }
    ~TaskGroup() {
        state_->queue.clear();
        state_->token.cancel();
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void add(Job job) {
        state_->queue.push_back(std::move(job));
        pump(state_);
    }
    void cancelAll() {
        state_->queue.clear();
        state_->token.cancel();
    }
    int running() const { return state_->running; }
    int queued() const { return int(state_->queue.size()); }
    bool isEmpty() const { return state_->running == 0 && state_->queue.empty() && state_->results.empty(); }

    // The next finished job's value (or its exception); nullopt once every job has been taken.
    QCoro::Task<std::optional<T>> next(CancelToken token = CancelToken()) {
        auto state = state_;
        for (;;) {
            if (!state->results.empty()) {
                Result r = std::move(state->results.front());
                state->results.pop_front();
                if (r.error) std::rethrow_exception(r.error);
                co_return std::move(r.value);
            }
            if (state->running == 0 && state->queue.empty()) co_return std::nullopt;
            // Every waiting consumer shares one event; a fresh one only once the last was used.
            if (state->changed.isSet()) state->changed = Event();
            Event changed = state->changed;
            co_await changed.wait(token);
        }
    }

    // Every remaining value, in completion order; the first exception ends it (the rest keep running
    // until the group goes).
    QCoro::Task<QList<T>> collect(CancelToken token = CancelToken()) {
        QList<T> out;
        while (auto value = co_await next(token))
            out.append(std::move(*value));
        co_return out;
    }

  private:
    struct Result {
        std::optional<T> value;
        std::exception_ptr error;
    };
    struct State {
        int limit = 1;
        int running = 0;
        bool pumping = false;
        CancelToken token;
        std::deque<Job> queue;
        std::deque<Result> results;
        Event changed;
    };

    static void pump(const std::shared_ptr<State>& state) {
        if (state->pumping) return; // a job that ended at once re-enters; the loop below picks up
        state->pumping = true;
        while (state->running < state->limit && !state->queue.empty()) {
            Job job = std::move(state->queue.front());
            state->queue.pop_front();
            ++state->running;
            runJob(state, std::move(job));
        }
        state->pumping = false;
    }

    static QCoro::Task<void> runJob(std::shared_ptr<State> state, Job job) {
        Result result;
        try {
            result.value.emplace(co_await job(state->token));
        } catch (...) {
            result.error = std::current_exception();
        }
        --state->running;
        state->results.push_back(std::move(result));
        pump(state);
        state->changed.set();
    }

    std::shared_ptr<State> state_;
};

// Many callers await one fetch per key: the first caller starts it, later callers of the same key join
// it while it runs. A caller's token only stops that caller's wait; the fetch goes on for the others.
template <typename Key, typename Value> class InFlight {
  public:
    using Fetch = std::function<QCoro::Task<Value>()>;

    QCoro::Task<Value> run(Key key, Fetch fetch, CancelToken token = CancelToken()) {
        token.throwIfCancelled();
        std::shared_ptr<Entry> entry;
        if (auto it = entries_->find(key); it != entries_->end()) {
            entry = it->second;
        } else {
            entry = std::make_shared<Entry>();
            entries_->emplace(key, entry);
            start(entries_, key, entry, std::move(fetch));
        }
        co_await entry->done.wait(token);
        if (entry->error) std::rethrow_exception(entry->error);
        // A copy for each caller: QCoro's co_return of a non-const lvalue moves from it, which would
        // leave the later callers of the same fetch an emptied value.
        co_return Value(*entry->value);
    }

    bool isRunning(const Key& key) const { return entries_->count(key) > 0; }
    int size() const { return int(entries_->size()); }

  private:
    struct Entry {
        Event done;
        std::optional<Value> value;
        std::exception_ptr error;
    };
    using Table = std::map<Key, std::shared_ptr<Entry>>;

    static QCoro::Task<void> start(std::shared_ptr<Table> table, Key key, std::shared_ptr<Entry> entry,
                                   Fetch fetch) {
        try {
            entry->value.emplace(co_await fetch());
        } catch (...) {
            entry->error = std::current_exception();
        }
        if (auto it = table->find(key); it != table->end() && it->second == entry) table->erase(it);
        entry->done.set();
    }

    std::shared_ptr<Table> entries_ = std::make_shared<Table>();
};

} // namespace qm
