#pragma once

#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {

// Thrown from a cancelled sleep, request or task. Never logged as a failure.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// A shared, cheap-to-check cancellation flag. Copies share one state; the default token is a fresh,
// uncancelled one. Callbacks registered with onCancel run once, on the thread that cancels (at once
// when the token is already cancelled).
class CancelToken {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

    private:
        friend class CancelToken;
        Registration(std::weak_ptr<void> state, quint64 id);
        std::weak_ptr<void> state_;
        quint64 id_ = 0;
    };

    CancelToken();

    bool isCancelled() const noexcept;
    void cancel();
    void throwIfCancelled() const;

    // The callback is dropped when the registration ends, so it may capture locals of a coroutine.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

    // A token cancelled with this one (and on its own).
    CancelToken child() const;

    friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace qm
