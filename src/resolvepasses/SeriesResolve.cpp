/*
 * Works through the released episodes of one show, season by season, and reports whether the pass
 * got anywhere. run() fetches the episode list, each season is first tested with one episode, and
 * then its episodes are resolved one at a time with a paced sleep before each. Seasons and
 * episodes share one streak of transient failures; when it grows too long, aborted_ ends the pass.
 * The stores can go away during a co_await, so requireStores() has to run after a wait before they
 * are used again.
 */
#include "resolvepasses/SeriesResolve.h"

#include "catalog/CatalogStore.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "platform/Clock.h"
#include "release/ReleaseDates.h"
#include "resolve/StremioCatalogClient.h"
#include "resolvepasses/PassSupport.h"

namespace qm {

namespace {

using ResolveError = StremioResolver::ResolveError;

// The failures of a stream catalog that is busy or unreachable, which slow the pace down.
bool isPassingTrouble(const ResolveError& error) {
    return std::holds_alternative<StreamResolver::Transient>(StreamResolver::outcome(error));
}

} // namespace

// Without a shared pace the pass gets one of its own, so pace is never null later on. resolver_ is
// built from the member addon, because addonURL has already been moved from.
SeriesResolve::SeriesResolve(QString id, QUrl addonURL, StreamRanker rankerValue, bool allowRecordings,
                             CatalogStore& catalogStore, LibraryStore& store,
                             std::shared_ptr<StreamResolver::ResolvePace> sharedPace,
                             std::function<bool()> shouldStop,
                             std::function<void(const LibraryTitle&)> onEpisode,
                             std::function<void(const QString&)> log, ResolveEnvironment env)
    : seriesId(std::move(id)), addon(std::move(addonURL)), ranker(std::move(rankerValue)),
      allowTS(allowRecordings),
      pace(sharedPace ? std::move(sharedPace) : std::make_shared<StreamResolver::ResolvePace>()),
      catalogStore_(&catalogStore), store_(&store), shouldStop_(std::move(shouldStop)),
      onEpisode_(std::move(onEpisode)), log_(std::move(log)), env_(env), resolver_(addon, allowTS, env) {}

// Season 2 of "tt1" gives "tt1:s2"; the "s" keeps season marks apart from episode keys in the
// catalog store.
QString SeriesResolve::seasonKey(const QString& seriesId, int season) {
    return seriesId + QStringLiteral(":s") + QString::number(season);
}

QCoro::Task<SeriesResolve::Result> SeriesResolve::run() {
    try {
        skeleton_ = co_await SeriesSkeleton::fetch(seriesId, StremioCatalogClient::cinemetaBase(),
                                                   env_.timeSource(), env_.token);
    } catch (const ResolveError& e) {
        // Only a missing listing is final; other fetch errors are worth another pass. Neither
        // store has been changed at this point.
        co_return Result{
            e.errorCase() == ResolveError::Case::noMeta ? Verdict::noListing : Verdict::transient, {}};
    }
    requireStores();
    // Cleared before the work starts, so a pass that ends early leaves the show unmarked; the mark
    // returns only after the check at the end.
    catalogStore_->clearSeriesComplete(seriesId);

    bool first = true;
    for (const int season : skeleton_.seasons()) {
        if (mustLeave()) break;
        if (!first) {
            co_await StreamResolver::sleepPace(pace, env_.timeSource(), env_.token);
            requireStores();
            if (mustLeave()) break;
        }
        first = false;
        co_await resolveSeason(season);
        requireStores();
    }

    // The loop may also have ended through a stop or cancellation, which does not set aborted_;
    // the check of every episode then decides whether the show is complete.
    if (!aborted_ && allReleasedSettled()) {
        catalogStore_->markSeriesComplete(seriesId);
        write(QStringLiteral("[resolve] ") + skeleton_.title +
              QStringLiteral(": all released episodes resolved or resting"));
    }
    // Progress outranks trouble: one resolved episode followed by a pause still returns
    // "progressed".
    if (!inserted_.isEmpty()) co_return Result{Verdict::progressed, inserted_};
    co_return Result{anyTransient_ || aborted_ ? Verdict::transient : Verdict::noProgress, {}};
}

QCoro::Task<void> SeriesResolve::resolveSeason(int season) {
    std::vector<EpisodeMeta> released;
    for (EpisodeMeta& episode : skeleton_.episodesInSeason(season))
        if (isReleased(episode)) released.push_back(std::move(episode));
    if (released.empty()) co_return;
    // The first released episode stands for the whole season, so a season without streams costs
    // one check instead of one resolve per episode.
    const bool listed = co_await seasonHasStreams(season, released.front());
    if (!listed) co_return;
    for (const EpisodeMeta& episode : released) {
        requireStores();
        if (mustLeave()) co_return;
        co_await resolveEpisode(episode);
    }
}

QCoro::Task<bool> SeriesResolve::seasonHasStreams(int season, EpisodeMeta firstEpisode) {
    const QString key = seasonKey(seriesId, season);
    // An earlier verdict on the season saves the request: vetted goes straight to the episodes,
    // cooling down skips the season.
    if (catalogStore_->isVetted(key)) co_return true;
    if (catalogStore_->isCoolingDown(key)) co_return false;

    bool listed = false;
    // Empty means no failure, true a failure that slows the pace, and false one that counts
    // towards the streak but leaves the pace alone.
    std::optional<bool> backOff; // set when the check failed
    try {
        listed = co_await resolver_.hasPlayableStream(seriesId, season, firstEpisode);
    } catch (const ResolveError& e) {
        backOff = isPassingTrouble(e);
    }
    requireStores();
    // Nothing playable is a verdict only while the catalog answers: with every addon down the check
    // reads rows remembered from an earlier answer.
    if (!backOff && !listed) {
        const bool answering = co_await StreamResolver::catalogHealth(addon, allowTS, env_);
        requireStores();
        // Turns the empty answer into a transient failure, so the season is not marked failed
        // because of an outage.
        if (!answering) backOff = true;
    }
    if (backOff) {
        noteTransient(*backOff,
                      QStringLiteral("[resolve] ") + skeleton_.title +
                          QStringLiteral(": stream catalog busy \u2014 pausing rest of show this pass"));
        co_return false;
    }
    pace->answered();
    consecutiveTransient_ = 0;
    if (listed)
        catalogStore_->markVetted(key);
    else
        catalogStore_->markFailed(key);
    co_return listed;
}

QCoro::Task<void> SeriesResolve::resolveEpisode(EpisodeMeta episode) {
    const QString key = episodeKey(seriesId, episode.season, episode.episode);
    // Looks the episode up anew on each call and returns a copy, because the library may change
    // during the waits and an iterator would not survive that.
    const auto held = [&]() -> std::optional<LibraryTitle> {
        const auto it = store_->titlesByEpisodeKey().constFind(key);
        if (it == store_->titlesByEpisodeKey().cend()) return std::nullopt;
        return *it;
    };
    // An entry with a link is left alone unless the link names another key; then it is resolved
    // again.
    if (const auto title = held();
        title && !title->url.isEmpty() && !resolvedWithOtherKey(*title, env_.providerRegistry()))
        co_return;
    if (catalogStore_->isCoolingDown(key)) co_return;

    co_await StreamResolver::sleepPace(pace, env_.timeSource(), env_.token);
    requireStores();
    const StreamResolver::ResolveOutcome outcome =
        co_await StreamResolver::resolveEpisode(skeleton_, episode, held(), addon, ranker, allowTS, env_);
    requireStores();

    if (const auto* resolved = std::get_if<StreamResolver::Resolved>(&outcome)) {
        inserted_.append(resolved->title);
        pace->answered();
        consecutiveTransient_ = 0;
        catalogStore_->markVetted(key);
        if (onEpisode_) onEpisode_(resolved->title);
        co_return;
    }
    // Any outcome other than resolved or no stream counts as transient here, an unreleased one
    // included.
    if (!std::holds_alternative<StreamResolver::NoStream>(outcome)) {
        // The message is built before noteTransient raises the count, hence the + 1: with two
        // failures so far it says 3. It is written only if this failure triggers the pause.
        noteTransient(true, QStringLiteral("[resolve] ") + skeleton_.title +
                                QStringLiteral(": stream catalog busy after ") +
                                QString::number(consecutiveTransient_ + 1) +
                                QStringLiteral(" failures \u2014 pausing rest of show this pass"));
        co_return;
    }
    // "No stream" is believed only while the catalog answers; otherwise an outage would put the
    // episode into cool-down and remove its entry.
    const bool answering = co_await StreamResolver::catalogHealth(addon, allowTS, env_);
    requireStores();
    if (!answering) {
        noteTransient(true,
                      QStringLiteral("[resolve] ") + skeleton_.title +
                          QStringLiteral(": the stream catalog isn't answering \u2014 pausing rest of show "
                                         "this pass"));
        co_return;
    }
    pace->answered();
    consecutiveTransient_ = 0;
    catalogStore_->markFailed(key);
    // Only an entry without a link is removed; one whose link names another key stays in the
    // library.
    if (const auto title = held(); title && title->url.isEmpty()) store_->remove(title->name);
}

// Counts failures in a row, since every answered check or resolve resets the streak. The aborted_
// test keeps the message to one per pass.
void SeriesResolve::noteTransient(bool backOff, const QString& message) {
    anyTransient_ = true;
    if (backOff) pace->backOff();
    if (++consecutiveTransient_ >= kFailuresBeforePause && !aborted_) {
        aborted_ = true;
        write(message);
    }
}

bool SeriesResolve::isReleased(const EpisodeMeta& episode) const {
    // An unknown release state counts as released: only a definite "unreleased" holds an episode
    // back.
    return isUnreleased(episode.released, QString(), env_.timeSource().now()) != std::optional<bool>(true);
}

bool SeriesResolve::isSettled(const EpisodeMeta& episode) const {
    const QString key = episodeKey(seriesId, episode.season, episode.episode);
    const auto title = store_->titlesByEpisodeKey().constFind(key);
    if (title != store_->titlesByEpisodeKey().cend() && !title->url.isEmpty()) return true;
    return catalogStore_->isCoolingDown(key);
}

bool SeriesResolve::allReleasedSettled() const {
    // Unreleased episodes do not block completion, and a list with no released episode counts as
    // settled.
    return std::all_of(skeleton_.episodes.cbegin(), skeleton_.episodes.cend(),
                       [&](const EpisodeMeta& e) { return !isReleased(e) || isSettled(e); });
}

// Reads the catalog store without a null check, so requireStores() must come first after a wait. A
// show that has left the materialised ids ends the pass too.
bool SeriesResolve::mustLeave() const {
    return env_.token.isCancelled() || (shouldStop_ && shouldStop_()) || aborted_ ||
           !catalogStore_->materialisedImdbIds().contains(seriesId);
}

void SeriesResolve::requireStores() const {
    // Ends the coroutine with an exception, so run() then delivers no Result; the handlers here
    // catch only ResolveError and let it through.
    if (!catalogStore_ || !store_) throw Cancelled();
}

void SeriesResolve::write(const QString& line) const {
    if (log_) log_(line);
}

} // namespace qm
