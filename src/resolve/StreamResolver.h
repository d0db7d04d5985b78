#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <variant>

#include "core/LibraryTitle.h"
#include "release/StreamRanker.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/SeriesSkeleton.h"
#include "resolve/StremioResolver.h"

namespace qm {

// One film, one episode or one 1080p companion from an IMDb id to a verdict the passes can act on: a
// finished library title, no stream, not released yet, or a failure worth retrying later. Every resolve
// makes its own StremioResolver and keeps nothing for the next; none of them throws but Cancelled.
namespace StreamResolver {

// A finished title, ready to be stored in the library.
struct Resolved {
    LibraryTitle title;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};
// Nothing playable. streamsSeen: the rows the addons returned when ranking kept none of them; 0 when
// there were no candidates at all; -1 when an error of the Stremio resolver decided, or every candidate
// tried was refused as unplayable.
struct NoStream {
    int streamsSeen = 0;
    friend bool operator==(const NoStream&, const NoStream&) = default;
};
// Not out yet, or out only as camera recordings that are not allowed.
struct Unreleased {
    std::optional<QString> released;
    QString year;
    friend bool operator==(const Unreleased&, const Unreleased&) = default;
};
// The catalog, the network, a stream host or Real-Debrid failed or is busy; the same title may succeed
// later.
struct Transient {
    friend bool operator==(const Transient&, const Transient&) = default;
};

using ResolveOutcome = std::variant<Resolved, NoStream, Unreleased, Transient>;

// How many ranked candidates a resolve finalizes at most (1 after an uncached retry), those refused for
// their real size over the level's cap left out of the count.
inline constexpr int kCandidatesTried = 4;
// How many candidates a resolve refuses for their real size at most: each may cost a torrent added to the
// user's account and taken off again. Once they are spent, the candidates that may be over the cap are
// passed over, while those known to fit are still tried.
inline constexpr int kOverCapRefusals = 4;

// A walk down a ranked list: the candidate that gave a title, or the error that ended the walk (neither
// when every candidate tried was unplayable). `leftForLater`: besides, candidates that may be over the
// cap were passed over once the refusals were spent, and what Real-Debrid told of the refused ones is
// remembered: a later resolve ranks those out and goes on with the others, so the title is not one
// without a stream yet.
struct Tried {
    std::optional<StreamCandidate> candidate;
    std::optional<LibraryTitle> title;
    std::exception_ptr failure;
    bool leftForLater = false;
};
using Finalize = std::function<QCoro::Task<LibraryTitle>(const StreamCandidate&)>;
// Finalizes the candidates in turn, best first, until one gives a title: up to `tries` of them, and
// besides those at most kOverCapRefusals refused over the cap. A candidate whose torrent Real-Debrid
// listed before is judged by its real file (one over the cap is passed over without an add).
// noPlayableStream moves on to the next; any other error ends the walk; Cancelled is thrown again. `finalize`
// and `resolver` are the caller's named objects, awaited at once (g++ 12 destroys a lambda temporary inside a
// co_await expression twice).
QCoro::Task<Tried> tryInTurn(QList<StreamCandidate> ranked, int tries, const StremioResolver& resolver,
                             const Finalize& finalize);

// The fixed mapping of errors to verdicts: notReleasedYet is unreleased; badLink, episodeRequired,
// noMeta, noPlayableStream and onlyRecordings are no stream (-1); the passing troubles and every error
// that is not a ResolveError are transient. Cancelled is thrown again.
ResolveOutcome outcome(std::exception_ptr error);
ResolveOutcome outcome(const StremioResolver::ResolveError& error);

// A film: Cinemeta, the addons, ranking, up to four finalizations; the winner carries its mirror links
// and, beside a 4K release, its 1080p companion. retryUncached (watch-now) ranks uncached releases too
// when no cached one is left, and then tries only the best.
QCoro::Task<ResolveOutcome> resolveMovie(QString imdbId, QUrl addon, StreamRanker ranker, bool allowTS,
                                         bool retryUncached, ResolveEnvironment env = {});

// An episode of a skeleton. An existing library entry without a link keeps its name and everything but
// its link fields; otherwise the title is named from the skeleton.
QCoro::Task<ResolveOutcome> resolveEpisode(SeriesSkeleton skeleton, EpisodeMeta episode,
                                           std::optional<LibraryTitle> existing, QUrl addon,
                                           StreamRanker ranker, bool allowTS, ResolveEnvironment env = {});

// The 1080p companion of a film already in the library, from its ranked list alone (nothing is probed
// or finalized); nothing on any error or when the best release is not 4K.
QCoro::Task<std::optional<AltStreamVersion>> resolveCompanion(QString imdbId, QUrl addon, StreamRanker ranker,
                                                              bool allowTS, ResolveEnvironment env = {});

// The 1080p companion of a chosen 4K release: the first "1080p" release of the whole ranked list, named
// after the film, with the addon's link as offered. Nothing when the chosen one is not 4K.
std::optional<AltStreamVersion> companion(const StreamCandidate& chosen, const QList<StreamCandidate>& ranked,
                                          const StremioResolver::Resolution& resolution,
                                          const QDateTime& now);

// The delay before the next resolve of a collection run, shared (by reference) by its film batch and
// every series pass it starts. Main thread only.
struct ResolvePace {
    static constexpr double kInitialDelay = 0.7;
    static constexpr double kFloor = 0.45;
    static constexpr double kCeiling = 8;

    double delay = kInitialDelay; // seconds

    // An answered request (resolved, a confirmed no stream): 8 % shorter, never below the floor.
    void answered() { delay = std::max(kFloor, delay * 0.92); }
    // A transient failure: twice as long, never above the ceiling.
    void backOff() { delay = std::min(kCeiling, delay * 2); }
};

} // namespace StreamResolver

} // namespace qm
