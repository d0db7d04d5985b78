// The bodies of watch-now jobs: a playable library title for the film or the episode, reused when it is
// fresh and of the current key, else resolved and stored, every way of failing turned into a text on the
// job and a notice; then the wait for Plex. And the continue step of a series.
#include "playback/WatchNowService.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "playback/WatchNowNotifier.h"
#include "release/QualitySettings.h"
#include "resolve/StremioCatalogClient.h"
#include "resolvepasses/PassSupport.h"

namespace qm {

namespace {

// What a job says when its title is not out yet, and the body of its notice.
struct FailureText {
    QString message;
    QString notice;
};

FailureText unreleasedText(const StreamResolver::Unreleased& outcome, bool episode, int currentYear) {
    if (outcome.released && !outcome.released->isEmpty()) {
        const QString text = episode
                                 ? QStringLiteral("Not aired yet (airs ") + *outcome.released + u')'
                                 : QStringLiteral("Not released yet (releases ") + *outcome.released + u')';
        return {text, text + u'.'};
    }
    // A year that does not read counts as later than any.
    bool ok = false;
    const int year = outcome.year.left(4).toInt(&ok);
    if (!ok || year > currentYear) {
        const QString text = episode ? QStringLiteral("Not aired yet") : QStringLiteral("Not released yet");
        return {text, text + u'.'};
    }
    return {QStringLiteral("Only in cinemas so far"),
            QStringLiteral("Only in cinemas so far: nothing but camera recordings yet.")};
}

} // namespace

std::optional<LibraryTitle> WatchNowService::libraryTitle(const Preparation& preparation) const {
    if (preparation.episode) {
        const auto it = store_.titlesByEpisodeKey().constFind(preparation.jobId);
        if (it == store_.titlesByEpisodeKey().cend()) return std::nullopt;
        return *it;
    }
    const auto it = store_.titlesByImdb().constFind(preparation.filed.id);
    if (it == store_.titlesByImdb().cend()) return std::nullopt;
    return *it;
}

QCoro::Task<void> WatchNowService::prepare(Preparation preparation, CancelToken token) {
    QPointer<WatchNowService> self(this);
    const std::optional<QUrl> addon = config_.streamAddonURL();
    if (!addon) {
        cancel(preparation.jobId);
        co_return;
    }
    const std::optional<Undo> undo = fileIntoLibrary(preparation.filed, preparation.jobId);
    if (!undo) co_return;

    const std::optional<LibraryTitle> current = libraryTitle(preparation);
    // An episode entry without a stream is still to be resolved: the job adds it.
    const bool newToLibrary = !current || current->url.isEmpty();
    std::optional<LibraryTitle> title;
    if (current && !current->url.isEmpty() && !isResolveStale(current, clock_->now()) &&
        !resolvedWithOtherKey(*current))
        title = current;
    else {
        try {
            title = co_await resolveTitle(preparation, *addon, current, *undo, token);
        } catch (const Cancelled&) {
            // Cancelled while resolving: the job is gone or replaced; only the filing is taken back.
            if (self) (*undo)();
            co_return;
        }
        if (!self || !title) co_return;
    }

    co_await waitForPlex(preparation.jobId, preparation.displayName, title->name, preparation.folder, token);
    if (!self) co_return;
    finishJob(preparation.filed.id, newToLibrary ? std::optional<QString>(title->name) : std::nullopt, *undo,
              token.isCancelled());
}

QCoro::Task<std::optional<LibraryTitle>> WatchNowService::resolveTitle(Preparation preparation, QUrl addon,
                                                                       std::optional<LibraryTitle> current,
                                                                       Undo undo, CancelToken token) {
    QPointer<WatchNowService> self(this);
    const QString titleId = preparation.filed.id;
    setPhase(Phase::resolving(), preparation.jobId);
    const StreamRanker ranker = currentRanker(config_);
    const bool allowTS = config_.allowTS();
    const ResolveEnvironment env = environment(token);
    StreamResolver::ResolveOutcome outcome;
    if (preparation.episode) {
        outcome = co_await StreamResolver::resolveEpisode(
            preparation.episode->first, preparation.episode->second, current, addon, ranker, allowTS, env);
    } else {
        outcome = co_await StreamResolver::resolveMovie(titleId, addon, ranker, allowTS, true, env);
    }
    if (!self) co_return std::nullopt;
    token.throwIfCancelled();

    if (const auto* resolved = std::get_if<StreamResolver::Resolved>(&outcome)) {
        LibraryTitle stored = store_.upsert(resolved->title);
        catalogStore_.markVetted(titleId);
        co_return stored;
    }

    FailureText failure;
    if (const auto* unreleased = std::get_if<StreamResolver::Unreleased>(&outcome)) {
        failure = unreleasedText(*unreleased, preparation.episode.has_value(),
                                 clock_->now().toLocalTime().date().year());
    } else {
        const bool noStream = std::holds_alternative<StreamResolver::NoStream>(outcome);
        // A film no addon has a stream for, while the chain answers for others: its vetting fails.
        if (noStream && !preparation.episode) {
            const bool healthy = co_await StreamResolver::catalogHealth(addon, allowTS, env);
            if (!self) co_return std::nullopt;
            if (healthy) catalogStore_.markFailed(titleId);
        }
        const std::optional<QString> problem = co_await realDebridProblem(token);
        if (!self) co_return std::nullopt;
        if (problem)
            failure = {*problem, *problem + u'.'};
        else if (noStream)
            failure = {QStringLiteral("No source found"), QStringLiteral("No source found.")};
        else
            failure = {QStringLiteral("Source lookup failed \u2014 try again"),
                       QStringLiteral("Source lookup failed. Try again in a minute.")};
    }
    setPhase(Phase::failed(failure.message), preparation.jobId);
    co_await notifier_->notifyFailed(preparation.displayName, failure.notice);
    if (!self) co_return std::nullopt;
    undo();
    co_return std::nullopt;
}

QCoro::Task<void> WatchNowService::runContinue(CatalogMeta series, CancelToken token) {
    QPointer<WatchNowService> self(this);
    const QString seriesId = series.id;
    std::optional<SeriesSkeleton> skeleton;
    try {
        skeleton = co_await SeriesSkeletonCache::shared().skeleton(seriesId, *clock_, token);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
    }
    if (!self) co_return;
    if (!skeleton) {
        failRecord(series, QStringLiteral("Couldn't load episodes"));
        co_return;
    }

    const std::optional<ContinueTarget> target = continueTarget(seriesId, *skeleton);
    if (!target) {
        const std::vector<EpisodeMeta> released = skeleton->releasedEpisodes(clock_->now());
        if (released.empty())
            failRecord(series, QStringLiteral("No aired episodes"));
        else
            watchEpisode(series, *skeleton, released.front()); // caught up: from the start again
        co_return;
    }
    if (target->phase && target->phase->inFlight()) co_return;
    if (target->phase && target->phase->kind == Phase::Kind::ready) {
        open(episodeKey(seriesId, target->episode.season, target->episode.episode));
        co_return;
    }
    watchEpisode(series, *skeleton, target->episode);
}

} // namespace qm
