#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm {

class AppConfig;
class EngineSupervisor;

// The health of the user's Plex server as the program shows it: every 3 s the server named in the
// settings is asked for its identity and its sections with the user's token. A refused token is marked;
// a server that stopped answering is looked for again through the Plex account (after 10 failures in a
// row, at most every 45 s); when the server answers again, a library set-up the settings still mark as
// pending is finished. Also the Plex sign-out. Main thread only.
class QuillmoorViewModel : public QObject {
    Q_OBJECT
  public:
    static constexpr Millis kInterval{3000};
    static constexpr int kRediscoveryThreshold = 10;
    static constexpr Millis kRediscoveryInterval{45'000};

    // `clock` null: Clock::shared().
    explicit QuillmoorViewModel(AppConfig& config, Clock* clock = nullptr, QObject* parent = nullptr);
    ~QuillmoorViewModel() override;

    bool reachable() const { return reachable_; }
    bool needsReauth() const { return needsReauth_; }
    std::optional<QString> lastError() const { return lastError_; }
    int consecutiveFailures() const { return consecutiveFailures_; }

    // Held weakly.
    EngineSupervisor* engine() const;
    void setEngine(EngineSupervisor* engine);

    // Starts the poll loop (the first check at once) unless one runs.
    void startPolling();
    bool isPolling() const { return pollTask_.has_value(); }
    // One check; the loop runs it (its requests end when the token is cancelled), and so does "Retry". A
    // check that ends after a later one has applied its outcome changes nothing.
    QCoro::Task<void> pollOnce(CancelToken token = CancelToken());
    // Stops the loop (and the look-up of the server it may be waiting on, whose answer is then never
    // written), signs out of Plex in the settings and starts a new loop.
    void signOut();

  Q_SIGNALS:
    void reachableChanged(bool reachable);
    void needsReauthChanged(bool needsReauth);
    void lastErrorChanged(const std::optional<QString>& error);
    void engineChanged();

  private:
    // Both end with `token` (the loop's, which a sign-out cancels).
    QCoro::Task<void> rediscoverServer(CancelToken token);
    QCoro::Task<void> flushPendingPlexScan(CancelToken token);
    static QCoro::Task<void> pollLoop(QPointer<QuillmoorViewModel> self, Clock* clock, CancelToken token);
    void setReachable(bool value);
    void setNeedsReauth(bool value);
    void setLastError(std::optional<QString> value);

    AppConfig& config_;
    Clock* clock_;
    bool reachable_ = false;
    bool needsReauth_ = false;
    std::optional<QString> lastError_;
    QPointer<EngineSupervisor> engine_;
    std::optional<TaskHandle> pollTask_;
    int consecutiveFailures_ = 0;
    quint64 checksStarted_ = 0;
    quint64 newestApplied_ = 0;
    std::optional<Millis> lastRediscoveryAttempt_;
};

} // namespace qm
