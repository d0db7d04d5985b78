/*
 * Finds a playable stream for a single episode on request, and for the one that follows it.
 * resolveIfNeeded starts a background task that makes up to two attempts; resolveNext looks the
 * following episode up in the series skeleton and tries it once. Both record success through
 * storeResolved and a lack of streams through markFailed. inFlight_ holds the keys being worked,
 * so that a second request does not start the same work again. The coroutines hold the object
 * weakly, lock it for short stretches and let go before they wait, so it can be destroyed
 * meanwhile.
 */
#include "resolvepasses/EpisodeOnDemandResolver.h"

#include <QLocale>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "core/PickHistory.h"
#include "engine/EngineStatusClient.h"
#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Tasks.h"
#include "release/QualitySettings.h"
#include "resolve/LibraryNames.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StreamResolver.h"
#include "resolve/StremioResolver.h"

namespace qm {

namespace {

// A passing trouble of the stream catalog, the network, a stream host or Real-Debrid (an error that is
// no ResolveError too). Cancelled is thrown again.
bool isTransient(std::exception_ptr error) {
    return std::holds_alternative<StreamResolver::Transient>(StreamResolver::outcome(error));
}

// Decimal units in the C locale, so log lines read the same under any system language: 1500000000
// gives "1.5 GB".
QString sizeText(qint64 bytes) {
    if (bytes < 1) return QStringLiteral("unknown size");
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// The parameters are taken by value and live in the coroutine's frame, which keeps http valid
// behind the pointer given to expect until the call is done.
QCoro::Task<void> expectFile(std::optional<QUrl> controlURL, QString name, HttpClient http,
                             CancelToken token) {
    QSet<QString> names;
    names.insert(name);
    co_await EngineStatusClient::expect(std::move(controlURL), std::move(names),
                                        EpisodeOnDemandResolver::kExpectSeconds, &http, std::move(token));
}

// Whether (season, episode) comes after the other: a later season, or the same season and a later
// episode.
bool comesAfter(qint64 season, qint64 episode, const EpisodeKeyParts& other) {
    return season > other.season || (season == other.season && episode > other.episode);
}

} // namespace

EpisodeOnDemandResolver::EpisodeOnDemandResolver(Setup setup) : setup_(std::move(setup)) {}

// Cancels the tasks started under lifetime_. They keep only weak references, so one that wakes up
// later finds the object gone and ends.
EpisodeOnDemandResolver::~EpisodeOnDemandResolver() {
    lifetime_.cancel();
}

StreamRanker EpisodeOnDemandResolver::ranker() const {
    return currentRanker(*setup_.config, setup_.picks ? *setup_.picks : PickHistory::shared());
}

ResolveEnvironment EpisodeOnDemandResolver::resolveEnvironment(CancelToken token) const {
    // A copy, so a coroutine can go on using it after letting go of the resolver; only the token
    // differs from the setup's.
    ResolveEnvironment env = setup_.env;
    env.token = std::move(token);
    return env;
}

void EpisodeOnDemandResolver::write(const QString& line) const {
    if (setup_.log) setup_.log(line);
}

void EpisodeOnDemandResolver::sendExpectation(const QString& name) const {
    const auto url = setup_.config->tvControlURL();
    const HttpClient http(nullptr, &setup_.env.timeSource());
    // Runs beside the resolve, which neither waits for it nor learns whether it worked.
    TaskHandle::start([url, name, http](CancelToken token) { return expectFile(url, name, http, token); },
                      lifetime_);
}

void EpisodeOnDemandResolver::markFailed(const QString& key) {
    // Without a catalog store no cool-down is recorded, so the next request for the key tries
    // again.
    if (CatalogStore* catalog = catalogStore()) catalog->markFailed(key);
}

void EpisodeOnDemandResolver::storeResolved(const LibraryTitle& title, const QString& key) {
    CatalogStore* catalog = catalogStore();
    // The check applies only when the key parses and there is a catalog store; otherwise the title
    // is stored without it.
    if (const auto parts = parseEpisodeKey(key);
        parts && catalog && !catalog->materialisedImdbIds().contains(parts->seriesId))
        return; // the show has left every subscribed collection
    // Stored before applyLibrary is called, so that the sync it asks for finds the new entry.
    setup_.store->upsert(title);
    if (catalog) catalog->markVetted(key);
    if (setup_.applyLibrary) setup_.applyLibrary();
    write(QStringLiteral("[intent] resolved ") + key + QStringLiteral(" \u2014 ") + sizeText(title.size));
}

// ---- Taking a request and resolving the entry

bool EpisodeOnDemandResolver::resolveIfNeeded(const QString& key, bool prewarm) {
    const auto entry = setup_.store->titlesByEpisodeKey().constFind(key);
    // False means there is nothing to resolve: the key has no library entry, or its entry already
    // has a url. Past this line the answer is true even when no task is started, as for a title
    // cooling down, a missing addon or a key already in flight.
    if (entry == setup_.store->titlesByEpisodeKey().cend() || !entry->url.isEmpty()) return false;
    if (const CatalogStore* catalog = catalogStore(); catalog && catalog->isCoolingDown(key)) return true;
    const auto addon = setup_.config->streamAddonURL();
    if (!addon) return true;
    if (inFlight_.contains(key)) return true;
    // Goes in before the start, so that a task ending at once still finds the key to remove; the
    // other way round it would stay in the set and block the episode.
    inFlight_.insert(key);
    // The task gets its own copy of the entry, since the one in the store may change while it
    // runs.
    TaskHandle::start(
        [weak = weak_from_this(), title = *entry, key, addon = *addon, rank = ranker(),
         allowTS = setup_.config->allowTS(), prewarm](CancelToken token) {
            return resolveTask(weak, title, key, addon, rank, allowTS, prewarm, token);
        },
        lifetime_);
    return true;
}

QCoro::Task<void> EpisodeOnDemandResolver::resolveTask(Weak weak, LibraryTitle title, QString key, QUrl addon,
                                                       StreamRanker ranker, bool allowTS, bool prewarm,
                                                       CancelToken token) {
    try {
        co_await resolveNow(weak, std::move(title), key, std::move(addon), std::move(ranker), allowTS,
                            prewarm, token);
    } catch (const Cancelled&) {
    }
    // Reached after a normal end and after a cancel alike, which frees the key for the next
    // request.
    if (const auto self = weak.lock()) self->inFlight_.remove(key);
}

QCoro::Task<void> EpisodeOnDemandResolver::resolve(LibraryTitle title, QString key, QUrl addon,
                                                   StreamRanker ranker, bool allowTS, bool prewarm) {
    // This way in does not touch inFlight_, and a cancel reaches the caller, where resolveTask
    // swallows it.
    return resolveNow(weak_from_this(), std::move(title), std::move(key), std::move(addon), std::move(ranker),
                      allowTS, prewarm, lifetime_);
}

QCoro::Task<void> EpisodeOnDemandResolver::resolveNow(Weak weak, LibraryTitle title, QString key, QUrl addon,
                                                      StreamRanker ranker, bool allowTS, bool prewarm,
                                                      CancelToken token) {
    auto self = weak.lock();
    if (!self) co_return;
    const ResolveEnvironment env = self->resolveEnvironment(token);
    self->write(QStringLiteral("[intent] resolving ") + key + QStringLiteral(" on ") +
                (prewarm ? QStringLiteral("next-episode prewarm") : QStringLiteral("play intent")));
    self->sendExpectation(title.name);
    self.reset();

    // At most two rounds: a transient verdict in the first leads to a pause and a second try, and
    // in the second, with retried true, to the end. The other verdicts return at once. The
    // arguments are passed as copies because the second round needs them again.
    for (bool retried = false;; retried = true) {
        const Attempt result = co_await attempt(title, key, addon, ranker, allowTS, env);
        self = weak.lock();
        if (!self) co_return;
        switch (result.verdict) {
        case Verdict::resolved:
            self->storeResolved(*result.title, key);
            co_return;
        case Verdict::noStream:
            self->markFailed(key);
            self->write(QStringLiteral("[intent] no playable source for ") + key +
                        QStringLiteral(" \u2014 cooling down"));
            co_return;
        // A failure that is not a passing one: it is not retried here, and no cool-down is
        // recorded.
        case Verdict::giveUp:
            co_return;
        case Verdict::transient:
            break;
        }
        if (retried) {
            self->write(QStringLiteral("[intent] stream catalog busy for ") + key +
                        QStringLiteral(" \u2014 will retry on next play"));
            co_return;
        }
        // Let go so that the pause does not keep the resolver alive; the lock afterwards tells
        // whether it still exists.
        self.reset();
        co_await env.timeSource().sleep(kRetryPause, token);
        self = weak.lock();
        if (!self) co_return;
        self->sendExpectation(title.name);
        self.reset();
    }
}

QCoro::Task<EpisodeOnDemandResolver::Attempt>
EpisodeOnDemandResolver::attempt(LibraryTitle entry, QString key, QUrl addon, StreamRanker ranker,
                                 bool allowTS, ResolveEnvironment env) {
    StremioResolver resolver(std::move(addon), allowTS, env);
    StremioResolver::Resolution resolution;
    std::exception_ptr failure;
    try {
        resolution = co_await resolver.resolve(key);
    } catch (...) {
        // Kept to be sorted below. A cancel caught here is not lost, because isTransient throws it
        // again.
        failure = std::current_exception();
    }
    if (failure) {
        const Verdict verdict = isTransient(failure) ? Verdict::transient : Verdict::giveUp;
        co_return Attempt{verdict, std::nullopt};
    }
    resolver.holdTo(ranker.preference, resolution);
    if (resolution.streams.empty()) {
        // The raw count tells an empty answer from one whose streams were all left out: 0 raw
        // streams mean no stream and a cool-down, while 6 raw streams with none remaining count as
        // transient and are tried again.
        const Verdict verdict = resolution.rawStreamCount < 1 ? Verdict::noStream : Verdict::transient;
        co_return Attempt{verdict, std::nullopt};
    }
    const QList<StreamCandidate> ranked =
        ranker.rank(resolution.rankableStreams(), resolution.runtimeMinutes, false);
    // Refers to resolver and entry in this coroutine's frame, so it must not be used after the
    // attempt has ended.
    const StreamResolver::Finalize fillIn = [&resolver, &entry](const StreamCandidate& c) {
        return resolver.finalize(c, entry);
    };
    StreamResolver::Tried tried =
        co_await StreamResolver::tryInTurn(ranked, StreamResolver::kCandidatesTried, resolver, fillIn);
    if (tried.failure) {
        const Verdict verdict = isTransient(tried.failure) ? Verdict::transient : Verdict::giveUp;
        co_return Attempt{verdict, std::nullopt};
    }
    // Without a title or a failure, a candidate left for later keeps the verdict transient; a
    // cool-down follows only when none was left.
    if (!tried.title)
        co_return Attempt{tried.leftForLater ? Verdict::transient : Verdict::noStream, std::nullopt};
    tried.title->mirrorURLs = mirrorURLs(*tried.candidate, resolution.streams);
    co_return Attempt{Verdict::resolved, std::move(tried.title)};
}

// ---- The next episode

QCoro::Task<std::optional<LibraryTitle>> EpisodeOnDemandResolver::resolveNextEpisode(QString key) {
    return resolveNext(weak_from_this(), std::move(key), lifetime_);
}

// Hands back the following episode only if the library already has a url for it. One resolved here
// goes to the store and the answer is still empty, as it is when there is no next episode, no
// addon, a cool-down or a resolve already under way.
QCoro::Task<std::optional<LibraryTitle>> EpisodeOnDemandResolver::resolveNext(Weak weak, QString key,
                                                                              CancelToken token) {
    const auto parts = parseEpisodeKey(key);
    auto self = weak.lock();
    if (!parts || !self) co_return std::nullopt;
    const ResolveEnvironment env = self->resolveEnvironment(token);
    // Used after self is let go, so a cache given in the setup must outlive this call and not just
    // the resolver.
    SeriesSkeletonCache& skeletons =
        self->setup_.skeletons ? *self->setup_.skeletons : SeriesSkeletonCache::shared();
    self.reset();

    const QString seriesId = parts->seriesId;
    SeriesSkeleton skeleton;
    try {
        skeleton = co_await skeletons.skeleton(seriesId, env.timeSource(), token);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    self = weak.lock();
    if (!self) co_return std::nullopt;

    std::optional<EpisodeMeta> next;
    // Takes the first match, which relies on the list being in season and episode order. After
    // season 1 episode 10, episode 9 is passed over and season 2 episode 1 is taken if season 1
    // has no later one; a gap in the numbers does no harm.
    for (const EpisodeMeta& episode : skeleton.releasedEpisodes(env.timeSource().now())) {
        if (comesAfter(episode.season, episode.episode, *parts)) {
            next = episode;
            break;
        }
    }
    if (!next) co_return std::nullopt;
    const QString nextKey = episodeKey(seriesId, next->season, next->episode);
    // Copied out of the store, because an iterator could not be kept over the wait below.
    std::optional<LibraryTitle> existing;
    if (const auto it = self->setup_.store->titlesByEpisodeKey().constFind(nextKey);
        it != self->setup_.store->titlesByEpisodeKey().cend())
        existing = *it;
    if (existing && !existing->url.isEmpty()) co_return existing;

    if (const CatalogStore* catalog = self->catalogStore(); catalog && catalog->isCoolingDown(nextKey))
        co_return std::nullopt;
    const auto addon = self->setup_.config->streamAddonURL();
    if (!addon || self->inFlight_.contains(nextKey)) co_return std::nullopt;
    self->inFlight_.insert(nextKey);
    self->write(QStringLiteral("[intent] resolving ") + nextKey + QStringLiteral(" on next-episode prewarm"));
    const StreamRanker ranker = self->ranker();
    const bool allowTS = self->setup_.config->allowTS();
    self.reset();

    std::optional<StreamResolver::ResolveOutcome> outcome;
    try {
        outcome =
            co_await StreamResolver::resolveEpisode(skeleton, *next, existing, *addon, ranker, allowTS, env);
    } catch (const Cancelled&) {
        // The key is freed before the cancel goes on to the caller; left in the set, it would make
        // later requests believe the work is still running.
        if (const auto alive = weak.lock()) alive->inFlight_.remove(nextKey);
        throw;
    }
    self = weak.lock();
    if (!self) co_return std::nullopt;
    if (const auto* resolved = std::get_if<StreamResolver::Resolved>(&*outcome)) {
        self->storeResolved(resolved->title, nextKey);
    } else if (std::holds_alternative<StreamResolver::NoStream>(*outcome)) {
        self->markFailed(nextKey);
        self->write(QStringLiteral("[intent] no playable source for ") + nextKey +
                    QStringLiteral(" \u2014 cooling down"));
    } else {
        // Whatever is neither resolved nor without a stream gets no mark, so the next request may
        // try at once; there is no second attempt here as in resolveNow.
        self->write(QStringLiteral("[intent] stream catalog busy for ") + nextKey +
                    QStringLiteral(" \u2014 will retry on next play"));
    }
    self->inFlight_.remove(nextKey);
    co_return std::nullopt;
}

// Answers from the library alone, without any request, and may return an entry that has no url
// yet. Like resolveNext it takes the first match and so relies on the order of the series' titles.
// A title without numbers counts as season 0, episode 0, and so does not come after a regular
// episode.
std::optional<LibraryTitle> EpisodeOnDemandResolver::nextEpisode(const QString& key) const {
    const auto parts = parseEpisodeKey(key);
    if (!parts) return std::nullopt;
    const auto episodes = setup_.store->titlesBySeries().constFind(parts->seriesId);
    if (episodes == setup_.store->titlesBySeries().cend()) return std::nullopt;
    for (const LibraryTitle& title : *episodes)
        if (comesAfter(title.season.value_or(0), title.episode.value_or(0), *parts)) return title;
    return std::nullopt;
}

} // namespace qm
