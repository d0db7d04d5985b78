#include "platform/Cancel.h"

#include <atomic>

namespace qm {

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    quint64 nextId = 1;
    std::vector<std::pair<quint64, std::function<void()>>> callbacks;
    std::vector<Registration> parentLinks;

    void remove(quint64 id) {
        std::lock_guard lock(mutex);
        std::erase_if(callbacks, [id](const auto& entry) { return entry.first == id; });
    }
};

CancelToken::Registration::Registration(std::weak_ptr<void> state, quint64 id)
    : state_(std::move(state)), id_(id) {}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
    if (id_ == 0) return;
    if (auto locked = state_.lock()) static_cast<CancelToken::State*>(locked.get())->remove(id_);
    id_ = 0;
    state_.reset();
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::isCancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

void CancelToken::throwIfCancelled() const {
    if (isCancelled()) throw Cancelled();
}

void CancelToken::cancel() {
    const std::shared_ptr<State> state = state_; // a callback may end the owner of this token
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    }
    // One at a time and outside the lock: a callback may resume a coroutine that touches this token
    // again, or that ends a registration whose callback has not run yet (and now must not run: it may
    // capture that coroutine's locals).
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(state->mutex);
            if (state->callbacks.empty()) break;
            callback = std::move(state->callbacks.front().second);
            state->callbacks.erase(state->callbacks.begin());
        }
        callback();
    }
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_acquire)) {
            const quint64 id = state_->nextId++;
            state_->callbacks.emplace_back(id, std::move(callback));
            return Registration(std::weak_ptr<void>(std::static_pointer_cast<void>(state_)), id);
        }
    }
    callback();
    return {};
}

CancelToken CancelToken::child() const {
    CancelToken token;
    std::weak_ptr<State> weakChild = token.state_;
    auto link = onCancel([weakChild] {
        if (auto locked = weakChild.lock()) {
            CancelToken c;
            c.state_ = locked;
            c.cancel();
        }
    });
    // The link lives as long as the child, so a long-lived parent does not collect dead callbacks.
    std::lock_guard lock(token.state_->mutex);
    token.state_->parentLinks.push_back(std::move(link));
    return token;
}

} // namespace qm
