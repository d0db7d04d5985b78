#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "resolve/RDClient.h"

namespace qm {

// The application shell's sign-in checks that other parts reuse.
class AuthCoordinator {
  public:
    // The Real-Debrid account behind a key (GET user through the Real-Debrid client). An empty key gives
    // nothing without a request; any failure (network, HTTP status, a reply that does not decode) gives
    // nothing too. Never throws. Main thread.
    static QCoro::Task<std::optional<RDUserInfo>> checkRealDebridKey(QString key);
};

} // namespace qm
