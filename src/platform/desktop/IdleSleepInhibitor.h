#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>

namespace qm {

// Keeps the machine from idle sleep while long work runs, through logind's Inhibit on the system bus.
// Without a system bus or logind it does nothing.
class IdleSleepInhibitor {
  public:
    // Held while it lives: the inhibition ends when the last Hold of it goes.
    class Hold {
      public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // True once logind granted the inhibition (it is asked without waiting).
        bool isActive() const;

      private:
        friend class IdleSleepInhibitor;
        struct State;
        explicit Hold(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };

    // The system bus when there is one.
    IdleSleepInhibitor();
    // A given bus (tests run a private one); nullopt: no-op.
    explicit IdleSleepInhibitor(std::optional<QDBusConnection> bus);

    bool isAvailable() const { return bus_.has_value(); }
    std::unique_ptr<Hold> hold(const QString& why);

  private:
    std::optional<QDBusConnection> bus_;
};

} // namespace qm
