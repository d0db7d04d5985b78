/*
 * Keeps at most one action waiting for a connection; closing the sheet clears it, so a consumer
 * must call takePending before setPresented(false) or lose it.
 */
#include "session/ConnectGate.h"

#include "core/AppConfig.h"
#include "platform/Observable.h"

namespace qm {

void ConnectGate::setPresented(bool presented) {
    if (!presented) {
        pending_ = nullptr;
        Q_EMIT pendingChanged();
    }
    assignAndNotify(this, isPresented_, presented, &ConnectGate::presentedChanged);
}

ConnectGate::Action ConnectGate::takePending() {
    Action action = std::exchange(pending_, nullptr);
    Q_EMIT pendingChanged();
    return action;
}

bool ConnectGate::isConnected(const AppConfig& config) {
    return config.isPlexConnected() && !config.rdKey().isEmpty();
}

void ConnectGate::require(const AppConfig& config, Action action) {
    if (isConnected(config)) {
        if (action) action();
        return;
    }
    // Stored before the sheet is asked for, so listeners of presentedChanged already find it
    // waiting.
    pending_ = std::move(action);
    Q_EMIT pendingChanged();
    setPresented(true);
}

} // namespace qm
