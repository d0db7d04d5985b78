#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "Printers.h"

namespace qm::test {

// How many times longer than in an optimised build the same work takes: a sanitizer build is that much
// slower, and the real-time guards of the tests stretch with it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuild = 8;
#else
inline constexpr int kSlowBuild = 1;
#endif

// A guard against a hung test, not a delay: the loop returns as soon as the task ends.
inline constexpr std::chrono::milliseconds kTaskBound{10000 * kSlowBuild};
// The guard of a task that runs real media tools (ffmpeg starting, cutting, encoding): CPU-bound work
// that a machine loaded many times over its cores stretches as many times, a second's work to a minute
// and more. Still a guard against a hang alone.
inline constexpr std::chrono::milliseconds kToolBound{180000 * kSlowBuild};
// How much longer work that outlived its bound is waited for when its test fails: the test's objects it
// runs on must stay until it has ended.
inline constexpr std::chrono::milliseconds kOutlivedGrace{60000 * kSlowBuild};

// Spins the event loop until `done()` holds or the bound runs out; false on the bound.
template <typename Pred> bool spinUntil(Pred done, std::chrono::milliseconds bound = kTaskBound) {
    QDeadlineTimer deadline(bound);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Ends the test program at once, naming the test: work that outlived its bound and a grace after it still
// runs on objects its test is about to free, and resuming into them it would crash a later test, which
// would then be blamed.
[[noreturn]] inline void endTheProgramBeside(const char* what) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "[  FATAL   ] %s.%s: %s; the test program ends here\n", test ? test->test_suite_name() : "?",
                 test ? test->name() : "?", what);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// A task started now and left running, so a test can act (advance a clock, cancel) while it waits.
template <typename T> class StartedTask {
  public:
    explicit StartedTask(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
        auto runner = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    s->value.emplace(true);
                } else {
                    s->value.emplace(co_await std::move(t));
                }
            } catch (...) {
                s->error = std::current_exception();
            }
            s->done = true;
        };
        runner(std::move(task), state_);
    }

    bool done() const { return state_->done; }
    // Spins the event loop until the task ends, then gives its result or rethrows its exception. A task
    // that outlives the bound fails the test, once it has ended: it runs on the test's objects, which go
    // with the failure.
    T result(std::chrono::milliseconds bound = kTaskBound) {
        if (!spinUntil([this] { return state_->done; }, bound)) {
            if (!spinUntil([this] { return state_->done; }, kOutlivedGrace))
                endTheProgramBeside("a task outlived its bound and the grace after it");
            throw std::runtime_error("task did not finish within its bound");
        }
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

  private:
    struct State {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

// Starts a coroutine and runs the event loop until it finishes. Rethrows what the task threw; a task
// that outlives the bound fails the test (throws std::runtime_error) once it has ended.
template <typename T> T runTask(QCoro::Task<T> task, std::chrono::milliseconds bound = kTaskBound) {
    return StartedTask<T>(std::move(task)).result(bound);
}

template <typename T> StartedTask<T> startTask(QCoro::Task<T> task) {
    return StartedTask<T>(std::move(task));
}

} // namespace qm::test
