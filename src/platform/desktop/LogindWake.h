#pragma once

#include <QDBusConnection>

#include <optional>

#include "platform/SystemWake.h"

namespace qm {

// Wake events from logind: its manager signals PrepareForSleep(true) before the system sleeps and
// PrepareForSleep(false) once it has resumed; the latter becomes woke(). Without a system bus nothing is
// ever reported. Install it as SystemWake::shared() where the program starts.
class LogindWake final : public SystemWake {
    Q_OBJECT
  public:
    // The system bus, when there is one.
    explicit LogindWake(QObject* parent = nullptr);
    explicit LogindWake(std::optional<QDBusConnection> bus, QObject* parent = nullptr);

    // Whether a bus was reached and the signal subscribed.
    bool isListening() const { return listening_; }

  private Q_SLOTS:
    void prepareForSleep(bool sleeping);

  private:
    bool listening_ = false;
};

} // namespace qm
