#pragma once

#include <QObject>

#include <functional>
#include <mutex>

namespace qm {

// Watches whether the computer's network is usable and calls back on the main thread when it comes back
// after an outage (the one callback, the engine supervisor's; anyone else listens to restored()). Built
// on Qt's network information; where the system offers no backend (no NetworkManager) the network counts
// as always online and nothing is ever called back.
class NetworkReach : public QObject {
    Q_OBJECT
  public:
    using Callback = std::function<void()>;

    // The one watcher, made on first use, on the system's network information.
    static NetworkReach& shared();

    // systemMonitor false: only pathUpdated() reports (tests).
    explicit NetworkReach(bool systemMonitor = true, QObject* parent = nullptr);

    // Installs the callback (replacing an earlier one) and starts watching once; a second start only
    // swaps the callback.
    void start(Callback onRestored);
    // Starts watching once, leaving the callback as it is.
    void watch();
    // Whether the last report said the network is usable; true before any report. Any thread.
    bool online() const;
    bool isStarted() const;

    // One report of the network's state: a report that turns it usable after it was not runs the
    // callback in a task of its own on the main thread. Called by the monitor; tests call it directly.
    void pathUpdated(bool usable);

  Q_SIGNALS:
    // The network is usable again after it was not; on the main thread, after the callback.
    void restored();

  private:
    mutable std::mutex lock_;
    bool online_ = true;
    bool started_ = false;
    const bool systemMonitor_;
    Callback onRestored_;
};

} // namespace qm
