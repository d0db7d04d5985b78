#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "Printers.h"

namespace qm::test {

// A guard against a hung test, not a delay: the loop returns as soon as the task ends.
inline constexpr std::chrono::milliseconds kTaskBound{10000};

// Spins the event loop until `done()` holds or the bound runs out; false on the bound.
template <typename Pred>
bool spinUntil(Pred done, std::chrono::milliseconds bound = kTaskBound) {
    QDeadlineTimer deadline(bound);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Starts a coroutine and runs the event loop until it finishes. Rethrows what the task threw; a task
// that outlives the bound fails the test (throws std::runtime_error).
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds bound = kTaskBound) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool finished = false;
    auto runner = [](QCoro::Task<T> t, auto* out, std::exception_ptr* err, bool* done) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                out->emplace(true);
            } else {
                out->emplace(co_await std::move(t));
            }
        } catch (...) {
            *err = std::current_exception();
        }
        *done = true;
    };
    auto wrapper = runner(std::move(task), &result, &error, &finished);
    if (!spinUntil([&] { return finished; }, bound)) throw std::runtime_error("task did not finish within its bound");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

} // namespace qm::test
