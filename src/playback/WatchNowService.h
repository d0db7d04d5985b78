#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "core/CatalogMeta.h"
#include "core/LibraryTitle.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StreamResolver.h"

namespace qm {

class AppConfig;
class CatalogStore;
class DefaultsStore;
class EngineSupervisor;
class LibraryStore;
class NotificationSystem;
class PMSClient;
class WatchNowNotifier;

// What the watch-now service is wired to besides the services it works with.
struct WatchNowSetup {
    Clock* clock = nullptr;                  // null: the supervisor's
    std::shared_ptr<DefaultsStore> defaults; // null: settingsDefaults()
    NotificationSystem* notices = nullptr;   // null: NotificationSystem::shared()
    // Opens a web link in the user's browser (the desktop's URL opener); only http and https links reach
    // it. None: nothing is opened.
    std::function<void(const QUrl&)> openInBrowser;
    // Shows the connect sheet with an action that runs once the user has connected (the application's
    // connect gate). None: a request made while not connected is dropped.
    std::function<void(std::function<void()> pending)> connectPrompt;
};

// "Watch now": one film or one episode prepared on request and opened in Plex. Each request runs one job
// (by title: a film's IMDb id, an episode's key) that files the title into the library collection,
// reuses the library's title when it is fresh or resolves a new stream, has the Plex sync pass publish
// it, waits until Plex has indexed the file, prewarms it, and offers the item's Plex web link with a
// notice. A job that fails says why on the job and in a notice; a failed or cancelled job takes back
// what it added. The service also remembers the episode of each series started last, for "continue".
//
// One main-thread service made once by the application; its job table drives the views. It takes over
// the supervisor's watching callback (EngineSupervisor::onWatching) to learn what Plex plays. Its tasks
// hold it weakly and end when it goes.
//
// Facets: WatchNowService.cpp (jobs, the connect gate, run ids, continue targets, the last started
// episodes), +Resolve (the film and episode bodies, the continue step), +Publish (filing into the library
// collection, the Real-Debrid account check, the wait for Plex, the link, readiness and expiry).
class WatchNowService : public QObject {
    Q_OBJECT
  public:
    struct Phase {
        enum class Kind { failed, resolving, publishing, ready };
        Kind kind = Kind::resolving;
        QString message; // what failed; empty for the other kinds

        static Phase failed(QString message) { return {Kind::failed, std::move(message)}; }
        static Phase resolving() { return {Kind::resolving, {}}; }
        static Phase publishing() { return {Kind::publishing, {}}; }
        static Phase ready() { return {Kind::ready, {}}; }
        // Resolving or publishing.
        bool inFlight() const { return kind == Kind::resolving || kind == Kind::publishing; }
        friend bool operator==(const Phase&, const Phase&) = default;
    };
    struct Job {
        QString id;
        QString displayName;
        Phase phase;
        QDateTime startedAt;
        std::optional<QUrl> openURL; // the Plex web link, only while ready
        friend bool operator==(const Job&, const Job&) = default;
    };
    // The episode "continue" goes on with.
    struct ContinueTarget {
        EpisodeMeta episode;
        std::optional<Phase> phase; // its job's, none without one
        bool isPilotStart = false;  // nothing started yet: the series' first released episode
        friend bool operator==(const ContinueTarget&, const ContinueTarget&) = default;
    };
    struct EpisodeMark {
        int season = 0;
        int episode = 0;
        friend bool operator==(const EpisodeMark&, const EpisodeMark&) = default;
    };

    using Setup = WatchNowSetup;

    static inline const QString kLastStartedKey = QStringLiteral("lastStartedEpisode");
    static constexpr Millis kPollPause{3000};
    static constexpr Millis kIndexDeadline{600'000};
    static constexpr Millis kUnreachableLimit{60'000};
    static constexpr Millis kReadyLife{90'000};

    WatchNowService(AppConfig& config, LibraryStore& store, CatalogStore& catalogStore,
                    EngineSupervisor& engine, Setup setup = Setup(), QObject* parent = nullptr);
    ~WatchNowService() override;

    const QHash<QString, Job>& jobs() const { return jobs_; }
    const QHash<QString, EpisodeMark>& lastStartedEpisode() const { return lastStarted_; }
    // Titles a job added to the library collection whose job has not settled yet.
    const QSet<QString>& filedByPress() const { return filedByPress_; }
    WatchNowNotifier& notifier() const { return *notifier_; }

    // --- What the views call (through the connect gate)
    void watch(CatalogMeta film);
    void continueSeries(CatalogMeta series);
    void watchEpisode(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode);

    // The episode to continue the series with: the newest released episode whose job is in flight, else
    // ready, else failed; else the one after the last started; none once that was the last released.
    std::optional<ContinueTarget> continueTarget(const QString& seriesId,
                                                 const SeriesSkeleton& skeleton) const;
    // A job of one of the series' episodes that is in flight.
    std::optional<Job> activeEpisodeJob(const QString& seriesId) const;
    std::optional<Phase> phase(const QString& jobId) const;
    // The job of that episode of the series.
    std::optional<Job> job(const EpisodeMeta& episode, const QString& seriesId) const;
    // Opens the job's Plex link, or the Plex web app's start page.
    void open(const QString& jobId);
    // Stops the job and drops it at once (its task winds down on its own).
    void cancel(const QString& jobId);
    // Drops every job of the title and of its episodes, and the series' last started episode.
    void forget(const QString& titleId);
    // Episodes Plex plays become the last started episode of their series.
    void noteWatching(const QSet<QString>& names);

    // --- The same without the gate
    // Starts the job, or joins the one in flight under its id.
    void runFilmJob(CatalogMeta film);
    void runEpisodeJob(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode);
    void startContinue(CatalogMeta series);

    // Changes an existing job's phase (clearing its link); nothing for an id without a job.
    void setPhase(Phase phase, const QString& jobId);
    // Whether a job of the title (or one of its episodes) is in flight.
    bool hasActiveJob(const QString& titleId) const;

  Q_SIGNALS:
    void jobsChanged();
    void lastStartedEpisodeChanged();

  private:
    using Undo = std::function<void()>;
    // What one job prepares: a film, or an episode (filed and finished as its series).
    struct Preparation {
        QString jobId;
        QString displayName; // also the title of its notices
        CatalogMeta filed;   // the film, or the series
        std::optional<std::pair<SeriesSkeleton, EpisodeMeta>> episode;
        QString folder; // the library folder Plex indexes it in
    };
    // One reading of the Plex file index.
    struct Poll {
        enum class Result { indexed, notYet, signInAgain, unreachable, lost };
        Result result = Result::lost;
        QString ratingKey; // indexed only
    };

    void throughGate(std::function<void()> start);
    // False when a job of that id is in flight: the request joins it.
    bool startJob(Preparation preparation);
    void finishRun(const QString& jobId, QUuid runId);
    void putJob(Job job);
    void dropJob(const QString& jobId);
    void failRecord(const CatalogMeta& series, const QString& message);
    QHash<QString, EpisodeMark> loadLastStartedEpisode() const;
    void saveLastStartedEpisode();
    void openLink(const QUrl& link);
    ResolveEnvironment environment(CancelToken token) const;

    // +Resolve
    QCoro::Task<void> prepare(Preparation preparation, CancelToken token);
    // The library's title for the job now; its stream address may be empty (an episode still to resolve).
    std::optional<LibraryTitle> libraryTitle(const Preparation& preparation) const;
    // Resolves and stores the title; none when the job ended (failed, with its notice and undo).
    QCoro::Task<std::optional<LibraryTitle>> resolveTitle(Preparation preparation, QUrl addon,
                                                          std::optional<LibraryTitle> current, Undo undo,
                                                          CancelToken token);
    QCoro::Task<void> runContinue(CatalogMeta series, CancelToken token);

    // +Publish
    std::optional<Undo> fileIntoLibrary(const CatalogMeta& title, const QString& jobId);
    void undoFiling(const QString& titleId, QUuid collectionId);
    void finishJob(const QString& titleId, const std::optional<QString>& added, const Undo& undo,
                   bool cancelled);
    QCoro::Task<std::optional<QString>> realDebridProblem(CancelToken token);
    QCoro::Task<void> waitForPlex(QString jobId, QString title, QString file, QString folder,
                                  CancelToken token);
    static QCoro::Task<Poll> poll(PMSClient client, QString folder, QString name, CancelToken token);
    QCoro::Task<std::optional<QUrl>> plexLink(PMSClient client, QString ratingKey, CancelToken token);
    void finishReady(const QString& jobId, std::optional<QUrl> link);
    static QCoro::Task<void> expireReady(QPointer<WatchNowService> self, QString jobId, Clock* clock,
                                         CancelToken token);

    AppConfig& config_;
    LibraryStore& store_;
    CatalogStore& catalogStore_;
    EngineSupervisor& engine_;
    Clock* clock_;
    std::shared_ptr<DefaultsStore> defaults_;
    std::function<void(const QUrl&)> openInBrowser_;
    std::function<void(std::function<void()>)> connectPrompt_;
    WatchNowNotifier* notifier_;
    CancelToken lifetime_; // every task of the service runs under it

    QHash<QString, Job> jobs_;
    QHash<QString, EpisodeMark> lastStarted_;
    QHash<QString, TaskHandle> tasks_;
    QHash<QString, QUuid> runs_;
    QSet<QString> filedByPress_;
};

} // namespace qm
