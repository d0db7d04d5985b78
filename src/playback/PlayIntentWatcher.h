#pragma once

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/ActivityLog.h"
#include "engine/PlayIntentWatching.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Tasks.h"
#include "playback/EpisodeOnDemand.h"
#include "playback/NotificationSocket.h"
#include "plex/PMSClient.h"

namespace qm {

class AppConfig;
class LibraryStore;
class SystemWake;

// Follows what the user's Plex Media Server plays and gets the library engines ready for it.
//
// It keeps the server's notification websocket open (reconnecting after 1 s, doubling to 30 s; a ping
// every 25 s, closed after more than 60 s without a sign of life). A notice that an item is playing or
// buffering, or that a server activity touches it, maps the item's rating key to the engine file that
// serves it and asks that engine to prewarm the file from the viewer's resume point (and, for what is
// played, to boost it); a file prewarmed this way is not prewarmed again for 120 s. A play notice also
// starts the session monitor, which reads the server's sessions every 10 s while anything plays: it
// tells both engines that playback is active (and the rest of the program, through playbackActive()),
// boosts what plays and touches what is paused, logs each new session once with a "Started" event,
// prewarms the next episode once half of an episode is seen, reports newly watched files, and records
// "Finished" or "Stopped" when a session goes. After the computer wakes, paused and buffering sessions
// are primed again.
//
// Facets: PlayIntentWatcher.cpp (life, play signals, the playback flag, wake), +Socket (the notification
// connection and its frames), +Prewarm (played items), +Monitor (the session poll), +SessionEnd (ended
// sessions, resuming the engines, wake re-priming). Main thread only; every task it starts holds it
// weakly (a frame's prewarm holds it strongly) and ends when stop() is called or the watcher goes.
class PlayIntentWatcher final : public QObject, public PlayIntentWatching {
    Q_OBJECT
  public:
    struct Setup {
        AppConfig* config = nullptr;   // required
        LibraryStore* store = nullptr; // none: no companion versions are prewarmed
        std::function<void(const QString&)> log;
        std::shared_ptr<EpisodeOnDemand> episodeResolver; // none: no episode is resolved or prewarmed next
        Clock* clock = nullptr;                           // Clock::shared()
        Clock* requestClock = nullptr;                    // measures request deadlines; null: `clock`
        QString dataFolder;                               // empty: the program's data folder
        ActivityLog* activity = nullptr;                  // ActivityLog::shared()
        SystemWake* wake = nullptr;                       // SystemWake::shared()
        NotificationSocketFactory openSocket;             // empty: QtWebSockets
    };

    static constexpr Millis kFirstBackoff{1000};
    static constexpr Millis kMaxBackoff{30'000};
    static constexpr Millis kKeepAliveTick{25'000};
    static constexpr Millis kSilenceLimit{60'000}; // exactly this long still counts as alive
    static constexpr Millis kHandshakeTimeout{60'000};
    static constexpr Millis kCooldown{120'000};
    static constexpr Millis kPollInterval{10'000};
    static constexpr Millis kPlaySignalWindow{60'000};
    static constexpr Millis kBehindLogInterval{60'000};
    static constexpr int kGoingAway = 1001;
    static constexpr qint64 kResumeFloorMs = 30'000; // a resume point this early starts from the top

    explicit PlayIntentWatcher(Setup setup, QObject* parent = nullptr);
    ~PlayIntentWatcher() override;

    // What the engine supervisor makes its watcher with: its settings, library, log, clock and data
    // folder, and the episode resolver `makeResolver` gives (none when empty).
    using ResolverFactory = std::function<std::shared_ptr<EpisodeOnDemand>(EngineSupervisor&)>;
    static PlayIntentFactory factory(ResolverFactory makeResolver = {},
                                     NotificationSocketFactory openSocket = {});

    void start() override;
    void stop() override;

    bool isStarted() const { return task_.has_value(); }
    bool isMonitoring() const { return monitorTask_.has_value(); }
    bool enginesPaused() const { return enginesPaused_; }
    Millis backoff() const { return backoff_; }

    // The notification address for the settings: "wss" for an "https" server, else "ws"; the server's
    // host and port, the notification path and the token as the only query item. None when the server
    // address is not a URL.
    static std::optional<QUrl> websocketURL(const AppConfig& config);
    using Target = std::pair<std::optional<QUrl>, QString>;
    static bool connectionTargetChanged(const Target& a, const Target& b);
    // The engine file name of a file the server plays: the path below the series folder, or the last
    // component of a path below the film folder; none for a file no engine serves.
    std::optional<QString> fileName(const QString& path) const;

  private:
    using PlaySession = PMSClient::PlaySession;
    using Message = NotificationSocket::Message;
    // Files of one poll, for one engine.
    struct SessionBuckets {
        QSet<QString> paused;
        QSet<QString> active;
        QSet<QString> behind;
    };
    // One rating key looked up.
    struct PlayedFile {
        QString name;
        std::optional<QString> file;
        std::optional<qint64> viewOffset;
        std::optional<qint64> duration;
    };
    // Names, resume points and boosts for one engine.
    struct PrewarmState {
        QSet<QString> names;
        QHash<QString, double> resume;
        QSet<QString> boost;
    };

    bool alive() const { return !dying_; }
    Millis now() const { return clock_->monotonic(); }
    static bool within(const std::optional<Millis>& since, Millis now, Millis limit);
    std::optional<QUrl> movieControlURL() const;
    std::optional<QUrl> tvControlURL() const;
    std::optional<PMSClient> plexClient() const;
    void log(const QString& line) const;

    // Life and play signals.
    static QCoro::Task<void> checkInitialSessions(QPointer<PlayIntentWatcher> self, CancelToken token);
    void notePlaySignal();
    void didWake();
    static QCoro::Task<void> rePrime(QPointer<PlayIntentWatcher> self, CancelToken token);
    QCoro::Task<void> setEnginesPaused(bool active);

    // The notification connection.
    static QCoro::Task<void> connectionLoop(QPointer<PlayIntentWatcher> self, CancelToken token);
    QCoro::Task<void> connect(CancelToken token);
    static QCoro::Task<void> heartbeat(QPointer<PlayIntentWatcher> self,
                                       std::shared_ptr<NotificationSocket> socket, CancelToken token);
    void pongReceived(const std::optional<QString>& error, const std::shared_ptr<NotificationSocket>& socket);
    void finishConnection(const std::shared_ptr<NotificationSocket>& socket, const TaskHandle& heartbeat);
    void handleFrame(const Message& message);

    // Played items.
    static QCoro::Task<void> prewarmFrame(QPointer<PlayIntentWatcher> self, QSet<QString> keys,
                                          QSet<QString> playing, CancelToken token);
    QCoro::Task<void> prewarmPlayed(QSet<QString> keys, QSet<QString> playing, CancelToken token);
    QCoro::Task<std::optional<PlayedFile>> resolvePlayed(QString ratingKey, PMSClient client, Millis at,
                                                         CancelToken token);
    // The name unless the episode resolver takes it (no stream yet) or the cooldown refuses it.
    std::optional<QString> acceptPlayed(const QString& name, Millis at);
    bool takenByResolver(const QString& name);
    bool shouldPrewarm(const QString& name, Millis at) const;
    std::optional<QString> companionName(const QString& name) const;
    QCoro::Task<void> sendPrewarm(std::optional<QUrl> controlURL, PrewarmState state);

    // The session monitor.
    static QCoro::Task<void> monitorLoop(QPointer<PlayIntentWatcher> self, CancelToken token);
    bool ownsMonitor(const CancelToken& token) const;
    // The engine file name of what the session plays; none without a file or for a file no engine serves.
    std::optional<QString> sessionFileName(const PlaySession& session) const;
    // The player as the activity log names it: its title, else its product, else "a Plex player".
    static QString playerName(const PlaySession& session);
    // Played as it is: the server neither transcodes it nor repackages it.
    static bool isDirectPlay(const PlaySession& session);
    // Sessions whose reply carries no file get the file of their item (looked up once per rating key).
    QCoro::Task<QList<PlaySession>> withFiles(QList<PlaySession> sessions, PMSClient client,
                                              CancelToken token);
    QCoro::Task<void> handleSessions(QList<PlaySession> sessions);
    QCoro::Task<bool> handleNoSessions();
    void classify(const QString& name, const PlaySession& session, SessionBuckets& buckets) const;
    void logSessionStart(const PlaySession& session);
    void prewarmNextEpisode(const QString& name, const PlaySession& session);
    static QCoro::Task<void> prewarmNextOnDemand(QPointer<PlayIntentWatcher> self, QString key,
                                                 CancelToken token);
    QCoro::Task<void> touchAndBoost(std::optional<QUrl> controlURL, QSet<QString> touch, QSet<QString> boost);

    // Ended sessions, resumed engines, wake.
    std::optional<ActivityLog::Playing> nowPlayingEntry(const PlaySession& session) const;
    void sessionEnded(const QList<ActivityLog::Playing>& current);
    static QCoro::Task<void> resumeEngines(std::optional<QUrl> movie, std::optional<QUrl> tv,
                                           HttpClient http);
    QCoro::Task<void> handleWake(CancelToken token);

    AppConfig& config_;
    LibraryStore* store_;
    std::function<void(const QString&)> log_;
    std::shared_ptr<EpisodeOnDemand> episodeResolver_;
    Clock* clock_;
    Clock* requestClock_;
    HttpClient http_;
    QString dataFolder_;
    ActivityLog* activity_;
    SystemWake* wake_;
    NotificationSocketFactory openSocket_;

    CancelToken running_; // every task of the current start; cancelled by stop()
    bool dying_ = false;
    std::optional<TaskHandle> task_;
    std::shared_ptr<NotificationSocket> socket_;
    QMetaObject::Connection wakeObserver_;
    Millis backoff_ = kFirstBackoff;
    std::optional<Millis> lastFrame_;
    QHash<QString, QString> fileCache_;    // rating key → engine file name ("" = not an engine file)
    QHash<QString, QString> sessionFiles_; // rating key → the file of its first part
    QHash<QString, Millis> recent_;
    Target connectedTo_;
    bool enginesPaused_ = false;
    std::optional<TaskHandle> monitorTask_;
    std::optional<Millis> lastPlaySignal_;
    quint64 playSignals_ = 0;
    std::optional<Millis> lastBoostLog_;
    QSet<QString> loggedSessions_;
    QSet<QString> midpointFired_;
};

} // namespace qm
