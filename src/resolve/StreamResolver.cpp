/*
 * Drives a resolve from an id to a verdict. StremioResolver gathers the streams, the ranker orders
 * them, tryInTurn finalizes them one after another until one gives a title, and the winner is
 * dressed with its mirrors and, for a film, its companion. Errors travel as exceptions or as a
 * stored exception_ptr and become verdicts in outcome(), while Cancelled passes through to the
 * caller. The resolver, the resolution and the finalizer live in the calling coroutine's frame,
 * which must outlast the walk that refers to them.
 */
#include "resolve/StreamResolver.h"

#include <cmath>

#include "platform/Clock.h"
#include "release/ReleaseParser.h"
#include "resolve/LibraryNames.h"

namespace qm::StreamResolver {

namespace {

using ResolveError = StremioResolver::ResolveError;
using Resolution = StremioResolver::Resolution;

QString filmLink(const QString& imdbId) {
    return QStringLiteral("detail/movie/") + imdbId;
}

// The verdict of a walk that gave no title: the error that ended it, else no stream, unless candidates
// that may be over the cap are left for a later resolve.
ResolveOutcome verdictOf(const Tried& tried) {
    // The error comes first because it ended the walk before the rest of the list was looked at.
    // The null check is needed too: outcome() rethrows the pointer it is given.
    if (tried.failure) return outcome(tried.failure);
    if (tried.leftForLater) return Transient{};
    return NoStream{-1};
}

// An episode's title for the candidate: the waiting library entry with its link filled in, else a new
// title named from the skeleton.
QCoro::Task<LibraryTitle> finalizeEpisode(StremioResolver resolver, StreamCandidate candidate,
                                          SeriesSkeleton skeleton, EpisodeMeta episode,
                                          std::optional<LibraryTitle> existing, QDateTime now) {
    // Only an entry still without a link is filled in. One that already has a link is not used,
    // and a new title is built below. The arguments are taken by value so that they stay alive in
    // this coroutine across its awaits.
    if (existing && existing->url.isEmpty()) co_return co_await resolver.finalize(candidate, *existing);
    const auto name = episodeLibraryName(skeleton, episode);
    // badLink is not noPlayableStream, so this ends the whole walk at the first candidate. The
    // name depends on the show and the episode alone, and another release would not supply it.
    if (!name) throw ResolveError(ResolveError::Case::badLink);
    std::optional<LibraryTitle> title = co_await resolver.debridDirect(candidate, *name);
    // The direct debrid route is tried first; the addon's own link is asked for only when that
    // gives nothing.
    if (!title)
        title = StremioResolver::newTitle(*name, co_await resolver.addonLink(candidate), candidate, now);
    // Set after both routes, so a new title is tied to its episode whichever one produced it.
    title->seriesImdbId = skeleton.seriesId;
    title->season = episode.season;
    title->episode = episode.episode;
    co_return std::move(*title);
}

// The ranked candidates of a resolution, by the ranker's rules; uncached ones only when asked.
QList<StreamCandidate> ranked(const StreamRanker& ranker, const Resolution& resolution, bool allowUncached) {
    return ranker.rank(resolution.rankableStreams(), resolution.runtimeMinutes, allowUncached);
}

} // namespace

QCoro::Task<Tried> tryInTurn(QList<StreamCandidate> ranked, int tries, const StremioResolver& resolver,
                             const Finalize& finalize) {
    int unplayable = 0;
    int overCap = 0;
    int passedOver = 0;
    bool refusalsKnown = true; // every refused torrent's file is remembered over the cap
    Tried tried;
    for (const StreamCandidate& listed : ranked) {
        // Only unplayable candidates use up the tries. With tries at 4, three refusals over the
        // cap and two unplayable releases still leave two tries.
        if (unplayable == tries) break;
        // What this walk learnt of a torrent judges its other rows (the same torrent offered twice).
        const StremioResolver::Judged judged = resolver.judgedByKnownFile(listed);
        // A file already known to be over the cap costs neither a try nor a refusal, as nothing is
        // asked of the account for it.
        if (judged.overMbps) {
            resolver.env.write(QStringLiteral("[resolve] passed over %1: its file is over %2: %3 Mbit/s")
                                   .arg(listed.filename, resolver.rateCap->name())
                                   .arg(*judged.overMbps, 0, 'f', 1));
            continue;
        }
        const StreamCandidate& candidate = judged.candidate;
        // The bound holds at every count: a release believed to fit may still be refused beyond it.
        if (overCap >= kOverCapRefusals && resolver.mayRunOverCap(candidate)) {
            if (passedOver++ == 0)
                resolver.env.write(QStringLiteral("[resolve] %1 releases were refused over %2: the others "
                                                  "that may be over it are passed over, from %3 on")
                                       .arg(overCap)
                                       .arg(resolver.rateCap->name(), candidate.filename));
            continue;
        }
        try {
            // Title and candidate are set together, so a caller that finds a title may dereference
            // the candidate as well. The candidate kept is the judged one, not the row as listed.
            tried.title = co_await finalize(candidate);
            tried.candidate = candidate;
            co_return tried;
        } catch (const ResolveError& e) {
            if (e.errorCase() != ResolveError::Case::noPlayableStream) {
                tried.failure = std::current_exception();
            } else if (e.isOverCap()) {
                ++overCap;
                // Asks again after the refusal whether the file is now remembered as over the cap.
                // One refused torrent that is not remembered makes this false for the rest of the
                // walk.
                refusalsKnown = refusalsKnown && resolver.judgedByKnownFile(listed).overMbps.has_value();
            } else {
                ++unplayable;
            }
        } catch (const Cancelled&) {
            // Must stand before the catch-all, which would otherwise store a cancellation as an
            // ordinary failure of the walk.
            throw;
        } catch (...) {
            tried.failure = std::current_exception();
        }
        if (tried.failure) co_return tried;
    }
    // The refused torrents are ranked out next time: the walk goes on where it stopped.
    if (passedOver > 0 && refusalsKnown) {
        tried.leftForLater = true;
        resolver.env.write(
            QStringLiteral("[resolve] %1 releases that may be over %2 are left for a later resolve")
                .arg(passedOver)
                .arg(resolver.rateCap->name()));
    }
    co_return tried;
}

ResolveOutcome outcome(const ResolveError& error) {
    // There is no default: a case not listed here falls through to the Transient below, so an
    // unknown trouble is retried and not taken as final.
    switch (error.errorCase()) {
    case ResolveError::Case::notReleasedYet:
        return Unreleased{error.released(), error.year()};
    case ResolveError::Case::badLink:
    case ResolveError::Case::episodeRequired:
    case ResolveError::Case::noMeta:
    case ResolveError::Case::noPlayableStream:
    case ResolveError::Case::onlyRecordings:
        return NoStream{-1};
    case ResolveError::Case::metaNetworkError:
    case ResolveError::Case::catalogUnavailable:
    case ResolveError::Case::cdnUnavailable:
    case ResolveError::Case::stillDownloading:
        return Transient{};
    }
    return Transient{};
}

// Rethrows the stored error to sort it by type, so `error` must not be null. Inside a catch block,
// std::current_exception() meets that.
ResolveOutcome outcome(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ResolveError& e) {
        return outcome(e);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        return Transient{};
    }
}

std::optional<AltStreamVersion> companion(const StreamCandidate& chosen, const QList<StreamCandidate>& list,
                                          const Resolution& resolution, const QDateTime& now) {
    // Both tests compare the parser's exact resolution labels, so a chosen release with any other
    // label gets no companion.
    if (ReleaseParser::parse(chosen.filename).resolution != QLatin1String("4K")) return std::nullopt;
    for (const StreamCandidate& c : list) {
        const ReleaseInfo info = ReleaseParser::parse(c.filename);
        if (info.resolution != QLatin1String("1080p")) continue;
        const auto name =
            filmName(resolution.title, resolution.year, resolution.id,
                     QStringLiteral(" - 1080p.") + info.container.value_or(QStringLiteral("mkv")));
        if (!name) return std::nullopt;
        AltStreamVersion alt;
        alt.name = *name;
        alt.resolveURL = c.url;
        // A size text from outside: anything below a byte, not finite or beyond 64 bits is unknown.
        const double bytes = std::trunc(sizeBytes(c));
        // The range test comes before the cast: 15000000000.7 is stored as 15000000000, while 0.7
        // (truncated to 0), NaN and 1e19 all give the estimate. The upper bound lies just under
        // the largest qint64, so the conversion cannot overflow.
        alt.size = bytes >= 1 && bytes < 9.2e18 ? qint64(bytes) : AltStreamVersion::kEstimatedSize;
        alt.sizeVerified = false;
        alt.resolvedAt = now;
        return alt;
    }
    return std::nullopt;
}

QCoro::Task<ResolveOutcome> resolveMovie(QString imdbId, QUrl addon, StreamRanker ranker, bool allowTS,
                                         bool retryUncached, ResolveEnvironment env) {
    // `env` is copied and not moved, because its clock is read again for the companion's time
    // stamp.
    StremioResolver resolver(std::move(addon), allowTS, env);
    Resolution resolution;
    try {
        resolution = co_await resolver.resolve(filmLink(imdbId));
    } catch (...) {
        co_return outcome(std::current_exception());
    }
    resolver.holdTo(ranker.preference, resolution);

    if (resolution.streams.empty()) {
        // No usable stream, but signs that the film is not properly out: an early release, or
        // recordings that the settings forbid. No date is known on this path.
        if (resolution.earlyRelease || (!allowTS && resolution.recordings >= 1))
            co_return Unreleased{std::nullopt, resolution.year};
        // Of 5 rows with 3 fakes, 2 were real and yet none is usable, which may pass, so it is
        // worth a retry. With 5 fakes of 5, or no rows at all, the answer is a plain no stream.
        if (resolution.fakes < resolution.rawStreamCount) co_return Transient{};
        co_return NoStream{0};
    }

    QList<StreamCandidate> list = ranked(ranker, resolution, false);
    int tries = kCandidatesTried;
    // Uncached releases come in only when ranking left no cached one, and then a single unplayable
    // candidate ends the walk.
    if (list.isEmpty() && retryUncached) {
        list = ranked(ranker, resolution, true);
        tries = 1;
    }
    // Streams were there but ranking kept none of them, so the verdict carries the number of rows
    // the addons returned.
    if (list.isEmpty()) {
        if (resolution.earlyRelease) co_return Unreleased{std::nullopt, resolution.year};
        co_return NoStream{resolution.rawStreamCount};
    }

    const Finalize finalizeFilm = [&resolver, &resolution](const StreamCandidate& c) {
        return resolver.finalize(c, resolution);
    };
    Tried pick = co_await tryInTurn(list, tries, resolver, finalizeFilm);
    if (!pick.title) co_return verdictOf(pick);
    // Mirrors are looked for among all the streams of the resolution, not just the ranked ones;
    // the companion comes from the ranked list.
    pick.title->mirrorURLs = mirrorURLs(*pick.candidate, resolution.streams);
    pick.title->altVersion = companion(*pick.candidate, list, resolution, env.timeSource().now());
    co_return Resolved{std::move(*pick.title)};
}

QCoro::Task<ResolveOutcome> resolveEpisode(SeriesSkeleton skeleton, EpisodeMeta episode,
                                           std::optional<LibraryTitle> existing, QUrl addon,
                                           StreamRanker ranker, bool allowTS, ResolveEnvironment env) {
    StremioResolver resolver(std::move(addon), allowTS, env);
    Resolution resolution;
    try {
        resolution = co_await resolver.resolveEpisode(skeleton, episode, episode.season, episode.episode);
    } catch (...) {
        co_return outcome(std::current_exception());
    }
    resolver.holdTo(ranker.preference, resolution);

    // Unlike a film, an episode is not checked for early releases or recordings here; it becomes
    // Unreleased only through a notReleasedYet error.
    if (resolution.streams.empty()) {
        if (resolution.fakes < resolution.rawStreamCount) co_return Transient{};
        co_return NoStream{0};
    }
    const QList<StreamCandidate> list = ranked(ranker, resolution, false);
    if (list.isEmpty()) co_return NoStream{resolution.rawStreamCount};

    // Read once before the walk, so the time given to a new title does not depend on how many
    // candidates failed before it.
    const QDateTime now = env.timeSource().now();
    const Finalize finalizeOne = [&](const StreamCandidate& c) {
        return finalizeEpisode(resolver, c, skeleton, episode, existing, now);
    };
    Tried pick = co_await tryInTurn(list, kCandidatesTried, resolver, finalizeOne);
    if (!pick.title) co_return verdictOf(pick);
    pick.title->mirrorURLs = mirrorURLs(*pick.candidate, resolution.streams);
    co_return Resolved{std::move(*pick.title)};
}

QCoro::Task<std::optional<AltStreamVersion>> resolveCompanion(QString imdbId, QUrl addon, StreamRanker ranker,
                                                              bool allowTS, ResolveEnvironment env) {
    const StremioResolver resolver(std::move(addon), allowTS, env);
    Resolution resolution;
    try {
        // This function has no verdict to return, so it sorts errors itself instead of calling
        // outcome(): a cancellation goes on to the caller and any other error means no companion.
        resolution = co_await resolver.resolve(filmLink(imdbId));
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        co_return std::nullopt;
    }
    const QList<StreamCandidate> list = ranked(ranker, resolution, false);
    if (list.isEmpty()) co_return std::nullopt;
    // The top-ranked release stands in for the chosen one. If it is not 4K there is no companion,
    // even when a 4K release follows further down.
    co_return companion(list.first(), list, resolution, env.timeSource().now());
}

} // namespace qm::StreamResolver
