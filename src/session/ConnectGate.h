#pragma once

#include <QObject>

#include <functional>

namespace qm {

class AppConfig;

// Whether the connect sheet shows and which action waits for the user to connect. An action that needs
// Plex and Real-Debrid runs at once when the user is connected; otherwise it waits here while the sheet
// shows, runs once after a successful connect and is dropped when the sheet closes without one.
// Main thread only.
class ConnectGate : public QObject {
    Q_OBJECT
  public:
    using Action = std::function<void()>;

    explicit ConnectGate(QObject* parent = nullptr) : QObject(parent) {}

    bool isPresented() const { return isPresented_; }
    // Closing (false) always drops the waiting action, also when the sheet was closed already.
    void setPresented(bool presented);
    bool hasPending() const { return static_cast<bool>(pending_); }
    // Takes the waiting action out (the consumer's first step); nothing waits afterwards.
    Action takePending();

    // Signed in to Plex (token and server name) with a Real-Debrid key.
    static bool isConnected(const AppConfig& config);
    // Runs the action now when the user is connected; otherwise it replaces whatever waited and the
    // sheet is asked for.
    void require(const AppConfig& config, Action action);

  Q_SIGNALS:
    void presentedChanged(bool presented);
    void pendingChanged();

  private:
    bool isPresented_ = false;
    Action pending_;
};

} // namespace qm
