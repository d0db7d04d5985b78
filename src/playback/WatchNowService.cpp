// The watch-now jobs: the connect gate in front of them, one job per title with run ids that keep an old
// task from clearing a newer one's entries, the episode to continue a series with, and the memory of
// the episode of each series started last.
#include "playback/WatchNowService.h"

#include <QJsonObject>

#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/SettingsDefaults.h"
#include "engine/EngineSupervisor.h"
#include "platform/DefaultsStore.h"
#include "platform/NotificationSystem.h"
#include "platform/WebUrl.h"
#include "playback/WatchNowNotifier.h"
#include "plex/LibraryKind.h"
#include "plex/PlexEndpoints.h"
#include "resolve/ResolveEnvironment.h"

namespace qm {

namespace {

// Season 2, episode 5 of "Name" gives "Name S2E5"; the numbers are not padded.
QString displayName(const CatalogMeta& series, const EpisodeMeta& episode) {
    return series.name + QStringLiteral(" S") + QString::number(episode.season) + u'E' +
           QString::number(episode.episode);
}

// "2:5" and also "2:x:5" (pieces that are no number are skipped); anything but two numbers is no mark.
std::optional<WatchNowService::EpisodeMark> readMark(const QString& text) {
    QList<int> numbers;
    for (const QString& piece : text.split(u':', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = piece.toInt(&ok);
        if (ok) numbers.append(n);
    }
    // "2:x:5" leaves 2 and 5 and is read as season 2, episode 5. "7" leaves one number and "1:2:3"
    // three, so neither is a mark.
    if (numbers.size() != 2) return std::nullopt;
    return WatchNowService::EpisodeMark{numbers[0], numbers[1]};
}

} // namespace

// The clock, the defaults and the notice centre fall back to shared ones when the setup leaves
// them out. The notifier gets a copy of openInBrowser_, so that member has to be initialised
// before notifier_.
WatchNowService::WatchNowService(AppConfig& config, LibraryStore& store, CatalogStore& catalogStore,
                                 EngineSupervisor& engine, Setup setup, QObject* parent)
    : QObject(parent), config_(config), store_(store), catalogStore_(catalogStore), engine_(engine),
      clock_(setup.clock ? setup.clock : &engine.clock()),
      defaults_(setup.defaults ? std::move(setup.defaults) : settingsDefaults()),
      openInBrowser_(std::move(setup.openInBrowser)), connectPrompt_(std::move(setup.connectPrompt)),
      notifier_(new WatchNowNotifier(setup.notices ? *setup.notices : NotificationSystem::shared(),
                                     openInBrowser_, this)) {
    lastStarted_ = loadLastStartedEpisode();
    QPointer<WatchNowService> self(this);
    // The engine keeps this callback, so it holds the service weakly and does nothing once the
    // service is gone.
    engine.onWatching = [self](const QSet<QString>& names) {
        if (self) self->noteWatching(names);
    };
}

WatchNowService::~WatchNowService() {
    // Job runs, continue steps and the expiry of ready jobs are all started with lifetime_.
    lifetime_.cancel();
}

// ---- Requests

void WatchNowService::throughGate(std::function<void()> start) {
    // Both halves are needed: a connected Plex to publish to and a Real-Debrid key to resolve
    // with.
    if (config_.isPlexConnected() && !config_.rdKey().isEmpty()) {
        start();
        return;
    }
    // The request is handed on, not run, so it may start much later or not at all. That is why the
    // callers capture copies and a weak pointer. Without a prompt the request is dropped.
    if (connectPrompt_) connectPrompt_(std::move(start));
}

void WatchNowService::watch(CatalogMeta film) {
    QPointer<WatchNowService> self(this);
    throughGate([self, film] {
        if (self) self->runFilmJob(film);
    });
}

void WatchNowService::continueSeries(CatalogMeta series) {
    QPointer<WatchNowService> self(this);
    throughGate([self, series] {
        if (self) self->startContinue(series);
    });
}

// The continue step also comes through here after loading the episodes, so the gate is checked
// again at that point.
void WatchNowService::watchEpisode(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode) {
    QPointer<WatchNowService> self(this);
    throughGate([self, series, skeleton, episode] {
        if (self) self->runEpisodeJob(series, skeleton, episode);
    });
}

void WatchNowService::runFilmJob(CatalogMeta film) {
    // A film's job id is its title id. The empty fourth field marks it as no episode, which makes
    // the job look up and resolve a film.
    startJob(Preparation{
        film.id, film.name, film, {}, libraryFolderPath(LibraryKind::movie, engine_.dataFolder())});
}

void WatchNowService::runEpisodeJob(CatalogMeta series, SeriesSkeleton skeleton, EpisodeMeta episode) {
    // Taken now, because the episode is moved into the preparation below.
    const EpisodeMark mark{episode.season, episode.episode};
    // Braced initialisers are evaluated left to right, so the key and the display name are read
    // before the episode is moved.
    Preparation preparation{episodeKey(series.id, episode.season, episode.episode),
                            displayName(series, episode), series,
                            std::pair(std::move(skeleton), std::move(episode)),
                            libraryFolderPath(LibraryKind::tv, engine_.dataFolder())};
    // Joining a running job leaves the mark as it was; only a new run moves it.
    if (!startJob(std::move(preparation))) return;
    lastStarted_.insert(series.id, mark);
    saveLastStartedEpisode();
}

bool WatchNowService::startJob(Preparation preparation) {
    const QString jobId = preparation.jobId;
    const auto existing = jobs_.constFind(jobId);
    if (existing != jobs_.cend() && existing->phase.inFlight()) return false; // joins the running job
    // The record goes in before the task starts, because setPhase ignores a job id it does not
    // find. A ready or failed record of the same id is replaced.
    putJob(Job{jobId, preparation.displayName, Phase::resolving(), clock_->now(), std::nullopt});
    const QUuid runId = QUuid::createUuid();
    runs_.insert(jobId, runId);
    // A finished job's task may still be winding down; it ends as cancelled, and its run id no longer
    // owns the entries.
    tasks_.take(jobId).cancel();
    QPointer<WatchNowService> self(this);
    tasks_.insert(jobId, TaskHandle::start(
                             [self, preparation, jobId, runId](CancelToken token) -> QCoro::Task<void> {
                                 if (!self) co_return;
                                 co_await self->prepare(preparation, token);
                                 // The service may have gone while the job was waiting, so self is
                                 // tested again.
                                 if (self) self->finishRun(jobId, runId);
                             },
                             lifetime_));
    return true;
}

void WatchNowService::finishRun(const QString& jobId, QUuid runId) {
    // After cancel() the id is missing and value() gives a null id, which equals no created one,
    // so the late end of a cancelled run changes nothing either.
    if (runs_.value(jobId) != runId) return; // a newer run owns the entries now
    runs_.remove(jobId);
    tasks_.remove(jobId);
}

void WatchNowService::startContinue(CatalogMeta series) {
    QPointer<WatchNowService> self(this);
    // This step is not entered in tasks_, as it has no job of its own yet. The job it leads to is
    // started through watchEpisode.
    TaskHandle::start(
        [self, series](CancelToken token) -> QCoro::Task<void> {
            if (self) co_await self->runContinue(series, token);
        },
        lifetime_);
}

// ---- The job table

void WatchNowService::putJob(Job job) {
    // Copied first, because the job is moved in the same call that needs its id as the key.
    const QString id = job.id;
    jobs_.insert(id, std::move(job));
    Q_EMIT jobsChanged();
}

void WatchNowService::dropJob(const QString& jobId) {
    if (jobs_.remove(jobId) > 0) Q_EMIT jobsChanged();
}

void WatchNowService::failRecord(const CatalogMeta& series, const QString& message) {
    // Filed under the plain series id, not an episode key, and with no task or run id behind it. A
    // later failure for the same series replaces it.
    putJob(Job{series.id, series.name, Phase::failed(message), clock_->now(), std::nullopt});
}

void WatchNowService::setPhase(Phase phase, const QString& jobId) {
    const auto it = jobs_.find(jobId);
    // A job that was cancelled has no record, so a phase its task reports late does not bring it
    // back.
    if (it == jobs_.end()) return;
    it->phase = std::move(phase);
    // A link belongs to the ready state only. finishReady therefore sets the phase and the link
    // itself instead of calling this.
    it->openURL.reset();
    Q_EMIT jobsChanged();
}

void WatchNowService::cancel(const QString& jobId) {
    // The task may wind down inside cancel(): by then the job is gone, as its end expects.
    const TaskHandle task = tasks_.take(jobId);
    runs_.remove(jobId);
    // The record must be gone before the task is cancelled. The task's end keeps a filed title
    // while a job for it is in flight, so with the record still here the filing would not be taken
    // back.
    dropJob(jobId);
    task.cancel();
}

void WatchNowService::forget(const QString& titleId) {
    // The colon keeps ids apart that merely begin alike: "tt12:" matches "tt12:1:3" but not
    // "tt123:1:3".
    const QString episodes = titleId + u':';
    // Collected first, because cancel() removes from jobs_ and would invalidate the iterator of a
    // loop over it.
    QStringList ids;
    for (auto it = jobs_.cbegin(); it != jobs_.cend(); ++it)
        if (it.key() == titleId || it.key().startsWith(episodes)) ids.append(it.key());
    for (const QString& id : std::as_const(ids))
        cancel(id);
    if (lastStarted_.remove(titleId) > 0) saveLastStartedEpisode();
}

std::optional<WatchNowService::Phase> WatchNowService::phase(const QString& jobId) const {
    const auto it = jobs_.constFind(jobId);
    if (it == jobs_.cend()) return std::nullopt;
    return it->phase;
}

// Counts the title's own job and those of its episodes; ready and failed ones do not count. Taking
// back a filing relies on this, so cancelling one episode does not remove a series that another
// episode still needs.
bool WatchNowService::hasActiveJob(const QString& titleId) const {
    const QString episodes = titleId + u':';
    return std::any_of(jobs_.cbegin(), jobs_.cend(), [&](const Job& job) {
        return (job.id == titleId || job.id.startsWith(episodes)) && job.phase.inFlight();
    });
}

// With several episodes in flight, the first one the job table yields is returned.
std::optional<WatchNowService::Job> WatchNowService::activeEpisodeJob(const QString& seriesId) const {
    const QString episodes = seriesId + u':';
    for (const Job& job : jobs_)
        if (job.id.startsWith(episodes) && job.phase.inFlight()) return job;
    return std::nullopt;
}

std::optional<WatchNowService::Job> WatchNowService::job(const EpisodeMeta& episode,
                                                         const QString& seriesId) const {
    const auto it = jobs_.constFind(episodeKey(seriesId, episode.season, episode.episode));
    if (it == jobs_.cend()) return std::nullopt;
    return *it;
}

// ---- Opening Plex

void WatchNowService::open(const QString& jobId) {
    const auto it = jobs_.constFind(jobId);
    // Only finishReady sets a link. An unknown job, an unfinished one or a ready one without a
    // link opens the web app's start page.
    if (it != jobs_.cend() && it->openURL) {
        openLink(*it->openURL);
        return;
    }
    openLink(QUrl(plexEndpoints::webApp() + QStringLiteral("/desktop/")));
}

void WatchNowService::openLink(const QUrl& link) {
    if (openInBrowser_ && isWebUrl(link.toString())) openInBrowser_(link);
}

// ---- Continue

std::optional<WatchNowService::ContinueTarget>
WatchNowService::continueTarget(const QString& seriesId, const SeriesSkeleton& skeleton) const {
    const std::vector<EpisodeMeta> released = skeleton.releasedEpisodes(clock_->now());
    // No value means either that nothing has aired or that the series is caught up; runContinue
    // tells the two apart by looking at the released episodes again.
    if (released.empty()) return std::nullopt;
    // The newest episode whose job is in flight, else ready, else failed.
    for (const auto wanted : {Phase::Kind::resolving, Phase::Kind::ready, Phase::Kind::failed}) {
        // Walks from the end of the list within one kind, so the kind outranks the position: a
        // ready episode 3 is chosen over a failed episode 5.
        for (auto e = released.crbegin(); e != released.crend(); ++e) {
            const auto found = job(*e, seriesId);
            if (!found) continue;
            const bool matches =
                wanted == Phase::Kind::resolving ? found->phase.inFlight() : found->phase.kind == wanted;
            if (matches) return ContinueTarget{*e, found->phase, false};
        }
    }
    // With episodes 1 to 3 released, a mark on 2 leads to 3, and a mark on 3 means caught up. A
    // mark on an episode that is not in the list is passed over, and the first episode is chosen
    // below.
    if (const auto mark = lastStarted_.constFind(seriesId); mark != lastStarted_.cend()) {
        const auto last = std::find_if(released.cbegin(), released.cend(), [&](const EpisodeMeta& e) {
            return e.season == mark->season && e.episode == mark->episode;
        });
        if (last != released.cend()) {
            if (last + 1 == released.cend()) return std::nullopt; // caught up
            return ContinueTarget{*(last + 1), std::nullopt, false};
        }
    }
    // The flag is true only here, where neither a job nor a usable mark decided the episode.
    return ContinueTarget{released.front(), std::nullopt, true};
}

// ---- The last started episodes

void WatchNowService::noteWatching(const QSet<QString>& names) {
    bool changed = false;
    for (const QString& name : names) {
        const std::optional<QString> key = episodeKey(name);
        if (!key) continue; // films carry no episode key
        const std::optional<EpisodeKeyParts> parts = parseEpisodeKey(*key);
        if (!parts) continue;
        // Replaces the mark whichever way it moves: after watching episode 2 again, the series
        // continues with 3, even if 6 was started before.
        lastStarted_.insert(parts->seriesId, EpisodeMark{int(parts->season), int(parts->episode)});
        changed = true;
    }
    // Saved once after the loop, so several names cause one write and one signal.
    if (changed) saveLastStartedEpisode();
}

QHash<QString, WatchNowService::EpisodeMark> WatchNowService::loadLastStartedEpisode() const {
    QHash<QString, EpisodeMark> marks;
    const QJsonValue stored = defaults_->jsonValue(kLastStartedKey);
    if (!stored.isObject()) return marks;
    const QJsonObject object = stored.toObject();
    // One value of another kind makes the whole record unreadable.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (!it.value().isString()) return marks;
    // A string that is no mark costs only its own series, unlike a value of another kind above.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (const auto mark = readMark(it.value().toString())) marks.insert(it.key(), *mark);
    return marks;
}

void WatchNowService::saveLastStartedEpisode() {
    QJsonObject object;
    // Each mark is written as season, colon, episode, such as "2:5", the form readMark takes apart
    // on loading. The whole table is written each time, so a removed series disappears from the
    // record too.
    for (auto it = lastStarted_.cbegin(); it != lastStarted_.cend(); ++it)
        object.insert(it.key(), QString::number(it->season) + u':' + QString::number(it->episode));
    defaults_->setJson(kLastStartedKey, object);
    Q_EMIT lastStartedEpisodeChanged();
}

// ---- Shared by the job bodies

ResolveEnvironment WatchNowService::environment(CancelToken token) const {
    ResolveEnvironment env;
    // Works on a copy, so the clock and the token set below do not reach the engine's own
    // environment.
    if (engine_.resolveEnvironment) env = *engine_.resolveEnvironment;
    if (!env.clock) env.clock = clock_;
    // Set last and without a condition, so the resolve follows this job's cancellation whatever
    // the engine's environment carried.
    env.token = std::move(token);
    return env;
}

} // namespace qm
