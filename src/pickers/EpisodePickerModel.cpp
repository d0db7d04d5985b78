/*
 * Turns one series, its episode list and the tables of the watch-now jobs, the library and the
 * catalog into the texts, lists and actions that a picker shows. The fields hold the loaded
 * skeleton, the failure flag and the user's choices of season, fold and selection; the getters
 * work out the rest on each call. A change to these, or a signal from one of the services, ends in
 * `changed`, on which a view reads everything again. Loading comes first: without a skeleton there
 * are no seasons, no continue target and no way to start a job.
 */
#include "pickers/EpisodePickerModel.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"
#include "plex/PlexQuickActions.h"
#include "release/ReleaseDates.h"
#include "resolve/SeriesSkeleton.h"

namespace qm::pickers {

namespace {
const QString kDot = QStringLiteral(" \u00b7 ");
const QString kDash = QStringLiteral(" \u2014 ");

QString plural(qint64 count, const QString& one, const QString& many) {
    return count == 1 ? QStringLiteral("1 ") + one : QString::number(count) + QLatin1Char(' ') + many;
}
} // namespace

// ---- rows

namespace EpisodeRow {

QString number(const EpisodeMeta& episode) {
    return QStringLiteral("S") + QString::number(episode.season) + QStringLiteral(":E") +
           QString::number(episode.episode);
}

QString title(const EpisodeMeta& episode) {
    return episode.title.isEmpty() ? QStringLiteral("Episode ") + QString::number(episode.episode) : episode.title;
}

QString subtitle(const EpisodeMeta& episode, bool unreleased, const std::optional<QString>& releasedLabel) {
    const QString n = number(episode);
    if (!unreleased) return releasedLabel ? n + kDot + *releasedLabel : n;
    return releasedLabel ? n + QStringLiteral(" \u00b7 airs ") + *releasedLabel
                         : n + kDot + QStringLiteral("Not released yet");
}

QString tooltip(const EpisodeMeta& episode, const std::optional<Phase>& phase) {
    // Ready and failed win over the episode's own text, since they tell what a click does or what
    // went wrong. A job in flight falls through to the overview.
    if (phase && phase->kind == Phase::Kind::ready) return QStringLiteral("Ready in Plex \u2014 click to open");
    if (phase && phase->kind == Phase::Kind::failed) return phase->message;
    if (episode.overview && !episode.overview->isEmpty()) return number(episode) + kDash + *episode.overview;
    return number(episode) + kDot + episode.title;
}

Indicator indicator(const std::optional<Phase>& phase, bool hovered) {
    if (!phase) return hovered ? Indicator::watchPill : Indicator::none;
    switch (phase->kind) {
    case Phase::Kind::resolving:
    case Phase::Kind::publishing:
        return hovered ? Indicator::progressWithCancel : Indicator::progress;
    case Phase::Kind::ready:
        return Indicator::ready;
    case Phase::Kind::failed:
        return Indicator::failed;
    }
    return Indicator::none;
}

} // namespace EpisodeRow

// ---- the picker

EpisodePickerModel::EpisodePickerModel(CatalogMeta meta, Services services, Setup setup, QObject* parent)
    : QObject(parent), meta_(std::move(meta)), services_(services), setup_(std::move(setup)),
      clock_(setup_.clock ? setup_.clock : &Clock::shared()) {
    // Reads `setup_`, as the parameter has been moved from. The default loader captures the clock
    // and not `this`, because a load keeps its own copy of the loader and may outlive the model;
    // the clock must outlive the load.
    if (!setup_.load) {
        Clock* clock = clock_;
        setup_.load = [clock](QString seriesId, CancelToken token) {
            return SeriesSkeletonCache::shared().skeleton(std::move(seriesId), *clock, std::move(token));
        };
    }
    // Every derived value reads the service's tables: a job that starts, moves or goes redraws.
    if (services_.jobs) connect(services_.jobs, &EpisodeJobs::changed, this, &EpisodePickerModel::changed);
    // Library and catalog changes touch no job, yet they decide `inLibrary` and `removeShown`, and
    // so what the More menu offers.
    if (services_.store) connect(services_.store, &LibraryStore::titlesChanged, this, &EpisodePickerModel::changed);
    if (services_.catalogStore)
        connect(services_.catalogStore, &CatalogStore::collectionsChanged, this, &EpisodePickerModel::changed);
}

EpisodePickerModel::EpisodePickerModel(CatalogMeta meta, Services services)
    : EpisodePickerModel(std::move(meta), services, Setup()) {}

EpisodePickerModel::~EpisodePickerModel() {
    // A fetch under way runs on inside the cache; only this picker's wait ends.
    loadTask_.cancel();
}

QDateTime EpisodePickerModel::now() const {
    return clock_->now();
}

// ---- loading

void EpisodePickerModel::startLoading() {
    // May be called at each redraw: it does nothing once a list is loaded or a failure stands.
    // Without the second test, redraws during a load would keep replacing the running task.
    if (!loading() || !loadTask_.isFinished()) return;
    QPointer<EpisodePickerModel> self(this);
    LoadSkeleton load = setup_.load;
    const QString id = meta_.id;
    loadTask_ = TaskHandle::start(
        [self, load, id](CancelToken token) { return loadSkeleton(self, load, id, std::move(token)); });
}

void EpisodePickerModel::stopLoading() {
    // The cancelled wait sets neither the skeleton nor the failure flag, so `loading` stays true
    // and a later `startLoading` can begin again.
    loadTask_.cancel();
}

void EpisodePickerModel::tryAgain() {
    // Dropping the flag makes `loading` true again; the signal then lets a visible view put its
    // spinner back and call `startLoading` before the task below starts.
    loadFailed_ = false;
    Q_EMIT changed();
    // A task of its own: the spinner that now shows may start another, and the cache runs one fetch for both.
    QPointer<EpisodePickerModel> self(this);
    LoadSkeleton load = setup_.load;
    const QString id = meta_.id;
    TaskHandle::start([self, load, id](CancelToken token) { return loadSkeleton(self, load, id, std::move(token)); });
}

// Static, with a guarded pointer, so the coroutine holds no bare `this` across the wait, during
// which the model may be destroyed.
QCoro::Task<void> EpisodePickerModel::loadSkeleton(QPointer<EpisodePickerModel> self, LoadSkeleton load,
                                                   QString seriesId, CancelToken token) {
    std::optional<SeriesSkeleton> loaded;
    bool failed = false;
    try {
        loaded = co_await load(std::move(seriesId), token);
    } catch (const Cancelled&) {
        co_return;
    } catch (...) {
        failed = true; // the cause is neither shown nor logged
    }
    if (!self) co_return;
    // After a retry two loads may run side by side. A late failure is ignored when the other has
    // already brought a list.
    if (loaded) {
        self->skeleton_ = std::move(loaded);
    } else if (failed && !self->skeleton_) {
        self->loadFailed_ = true;
    }
    Q_EMIT self->changed();
}

// ---- seasons and the list

QString EpisodePickerModel::episodeKey(const EpisodeMeta& episode) const {
    return qm::episodeKey(meta_.id, episode.season, episode.episode);
}

std::vector<int> EpisodePickerModel::seasons() const {
    return skeleton_ ? skeleton_->seasons() : std::vector<int>();
}

int EpisodePickerModel::currentSeason() const {
    // The first that applies wins: the chip pressed, the continue target's season, the first
    // season, and 1 while nothing is loaded. Until a chip is pressed the answer can move with the
    // jobs, as the continue target does.
    if (selectedSeason_) return *selectedSeason_;
    if (const auto target = continueTarget()) return target->episode.season;
    const std::vector<int> all = seasons();
    return all.empty() ? 1 : all.front();
}

QList<EpisodePickerModel::Chip> EpisodePickerModel::chips() const {
    QList<Chip> chips;
    const std::vector<int> all = seasons();
    // Covers the unloaded state too: `seasons` is then empty, so `skeleton_` is set wherever the
    // loop below reads it.
    if (all.size() < 2) return chips;
    const int shown = currentSeason();
    for (const int season : all) {
        const qint64 count = qint64(skeleton_->episodesInSeason(season).size());
        chips.append(Chip{season, QStringLiteral("Season ") + QString::number(season),
                          QStringLiteral("\u00b7 ") + QString::number(count),
                          QStringLiteral("Season ") + QString::number(season) + kDash + QString::number(count) +
                              QStringLiteral(" episodes"),
                          season == shown});
    }
    return chips;
}

void EpisodePickerModel::pressChip(int season) {
    // The selection names an episode of the season being left. Kept, it would let Return start an
    // episode no longer listed, since `returnPressed` searches the whole series.
    selectedSeason_ = season;
    selection_.reset(); // the upcoming episodes stay expanded or collapsed
    Q_EMIT changed();
}

bool EpisodePickerModel::isUnreleased(const EpisodeMeta& episode) const {
    // Only a plain true counts as upcoming; with any other answer the episode lands among the
    // aired ones. The clock is read on each call, so an episode changes lists at the first redraw
    // after its release.
    return qm::isUnreleased(episode.released, QString(), now()) == true;
}

std::vector<EpisodeMeta> EpisodePickerModel::airedEpisodes() const {
    std::vector<EpisodeMeta> aired;
    if (!skeleton_) return aired;
    for (EpisodeMeta& episode : skeleton_->episodesInSeason(currentSeason()))
        if (!isUnreleased(episode)) aired.push_back(std::move(episode));
    return aired;
}

std::vector<EpisodeMeta> EpisodePickerModel::upcomingEpisodes() const {
    std::vector<EpisodeMeta> upcoming;
    if (!skeleton_) return upcoming;
    for (EpisodeMeta& episode : skeleton_->episodesInSeason(currentSeason()))
        if (isUnreleased(episode)) upcoming.push_back(std::move(episode));
    return upcoming;
}

QString EpisodePickerModel::upcomingLabel() const {
    const qint64 count = qint64(upcomingEpisodes().size());
    if (count == 0) return {};
    return QString::number(count) + QStringLiteral(" upcoming ") +
           (count == 1 ? QStringLiteral("episode") : QStringLiteral("episodes"));
}

void EpisodePickerModel::toggleFuture() {
    showFuture_ = !showFuture_;
    Q_EMIT changed();
}

std::optional<EpisodePickerModel::Phase> EpisodePickerModel::phase(const EpisodeMeta& episode) const {
    if (!services_.jobs) return std::nullopt;
    return services_.jobs->phase(episodeKey(episode));
}

// ---- selection and activation

void EpisodePickerModel::setSelection(std::optional<QString> id) {
    if (selection_ == id) return;
    selection_ = std::move(id);
    Q_EMIT changed();
}

void EpisodePickerModel::activate(const EpisodeMeta& episode) {
    if (!services_.jobs) return;
    const QString key = episodeKey(episode);
    const std::optional<Phase> current = services_.jobs->phase(key);
    if (current && current->inFlight()) return;
    if (current && current->kind == Phase::Kind::ready) {
        services_.jobs->open(key);
        Q_EMIT dismissRequested();
        return;
    }
    // Tested after the ready case: opening needs just the key, while starting a job needs the
    // whole skeleton.
    if (!skeleton_) return;
    // No job, or a failed one: start it (through the connect sheet when not connected); the picker stays.
    services_.jobs->watchEpisode(meta_, *skeleton_, episode);
}

void EpisodePickerModel::cancel(const EpisodeMeta& episode) {
    if (services_.jobs) services_.jobs->cancel(episodeKey(episode));
}

bool EpisodePickerModel::returnPressed() {
    // False lets the caller pass the key on: nothing selected or loaded, an unknown id, or an
    // episode not out yet. True means the episode went to `activate`, even if that ignores it
    // because its job is running.
    if (!selection_ || !skeleton_) return false;
    for (const EpisodeMeta& episode : skeleton_->episodes) {
        if (episode.id != *selection_) continue;
        if (isUnreleased(episode)) return false;
        activate(episode);
        return true;
    }
    return false;
}

// ---- header and continue

std::optional<EpisodePickerModel::Job> EpisodePickerModel::readyJob() const {
    if (!services_.jobs) return std::nullopt;
    // The colon keeps a series id from matching a longer one: for "tt12" the prefix "tt12:"
    // rejects "tt123:1:1".
    const QString prefix = meta_.id + QLatin1Char(':');
    // A local copy, so both iterators belong to the same table. QHash keeps no order: among
    // several ready jobs, which one is returned is not fixed.
    const QHash<QString, Job> jobs = services_.jobs->jobs();
    for (auto it = jobs.cbegin(); it != jobs.cend(); ++it)
        if (it.key().startsWith(prefix) && it->phase.kind == Phase::Kind::ready) return *it;
    return std::nullopt;
}

QString EpisodePickerModel::subtitle() const {
    // The most pressing news wins: a job under way, a ready one, the counts, such as "2 seasons ·
    // 18 episodes", then the year. An active job in a phase other than resolving reads as adding
    // to Plex.
    if (services_.jobs) {
        if (const std::optional<Job> active = services_.jobs->activeEpisodeJob(meta_.id))
            return active->displayName + kDash +
                   (active->phase.kind == Phase::Kind::resolving ? QStringLiteral("Finding sources")
                                                                 : QStringLiteral("Adding to Plex")) +
                   QStringLiteral("\u2026");
    }
    if (const std::optional<Job> ready = readyJob()) return ready->displayName + kDash + QStringLiteral("Ready to watch");
    if (skeleton_)
        return plural(qint64(seasons().size()), QStringLiteral("season"), QStringLiteral("seasons")) + kDot +
               plural(qint64(skeleton_->episodes.size()), QStringLiteral("episode"), QStringLiteral("episodes"));
    return meta_.year.isEmpty() ? QStringLiteral("TV series") : meta_.year;
}

std::optional<WatchNowService::ContinueTarget> EpisodePickerModel::continueTarget() const {
    if (!skeleton_ || !services_.jobs) return std::nullopt;
    return services_.jobs->continueTarget(meta_.id, *skeleton_);
}

EpisodePickerModel::ContinueTexts EpisodePickerModel::continueTexts(const WatchNowService::ContinueTarget& target) {
    ContinueTexts texts;
    const std::optional<Phase>& phase = target.phase;
    // A pilot start keeps its own label whatever the phase; the three flags below follow the phase
    // in either case and still show its state.
    if (target.isPilotStart) {
        texts.action = QStringLiteral("Start the series");
    } else if (!phase) {
        texts.action = QStringLiteral("Continue");
    } else {
        switch (phase->kind) {
        case Phase::Kind::resolving:
            texts.action = QStringLiteral("Finding sources\u2026");
            break;
        case Phase::Kind::publishing:
            texts.action = QStringLiteral("Adding to Plex\u2026");
            break;
        case Phase::Kind::ready:
            texts.action = QStringLiteral("Ready to watch");
            break;
        case Phase::Kind::failed:
            texts.action = QStringLiteral("Couldn't add it \u2014 tap to retry");
            break;
        }
    }
    const EpisodeMeta& episode = target.episode;
    texts.episode = EpisodeRow::number(episode) + kDot + QStringLiteral("\u201c") + episode.title + QStringLiteral("\u201d");
    // Passing no phase keeps the tooltip to the overview or the title; the state already stands in
    // the action text.
    texts.tooltip = EpisodeRow::tooltip(episode, std::nullopt);
    texts.failed = phase && phase->kind == Phase::Kind::failed;
    texts.progress = phase && phase->inFlight();
    texts.ready = phase && phase->kind == Phase::Kind::ready;
    return texts;
}

void EpisodePickerModel::activateContinue() {
    if (const auto target = continueTarget()) activate(target->episode);
}

// ---- More

bool EpisodePickerModel::inLibrary() const {
    return services_.store && CatalogStore::isInLibrary(meta_.id, *services_.store);
}

bool EpisodePickerModel::moreShown() const {
    return readyJob().has_value() || inLibrary();
}

bool EpisodePickerModel::openInPlexShown() const {
    return moreShown();
}

bool EpisodePickerModel::removeShown() const {
    // A title still in the catalog or on the watchlist is not offered for removal. Without a
    // catalog store the library alone decides.
    return inLibrary() && !(services_.catalogStore && services_.catalogStore->isInCatalogOrWatchlist(meta_.id));
}

void EpisodePickerModel::openInPlex() {
    if (const std::optional<Job> ready = readyJob()) {
        if (services_.jobs) services_.jobs->open(ready->id);
        Q_EMIT dismissRequested();
        return;
    }
    // Past this test `services_.store` is set, as `inLibrary` is false without it; the call below
    // dereferences it.
    if (!inLibrary()) return;
    if (services_.config)
        qm::openInPlex(meta_.id, true, *services_.config, *services_.store, setup_.openURL, clock_);
    Q_EMIT dismissRequested();
}

void EpisodePickerModel::removeFromPlex() {
    if (services_.engine) services_.engine->removeFromPlex(meta_.id, services_.catalogStore);
    // A ready job left in the table would keep "More" and "Open in Plex" shown for a removed
    // title. The signal below redraws without waiting for the services to report.
    if (services_.jobs) services_.jobs->forget(meta_.id);
    Q_EMIT changed();
}

} // namespace qm::pickers
