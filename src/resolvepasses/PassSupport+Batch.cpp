// The paced film batch.
#include "resolvepasses/PassSupport.h"

#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm::StreamResolver {

namespace {

// Ties the outcome to its film id, since resolves finish in any order and the batch loop needs the
// id to file and report each one.
struct FilmVerdict {
    QString id;
    ResolveOutcome outcome;
};

QCoro::Task<FilmVerdict> resolveFilm(QString id, QUrl addon, StreamRanker ranker, bool allowTS,
                                     ResolveEnvironment env) {
    // The id is copied into the call and not moved, because the verdict below still needs it.
    ResolveOutcome outcome =
        co_await resolveMovie(id, std::move(addon), std::move(ranker), allowTS, false, std::move(env));
    co_return FilmVerdict{std::move(id), std::move(outcome)};
}

} // namespace

QCoro::Task<void> sleepPace(std::shared_ptr<ResolvePace> pace, Clock& clock, CancelToken token) {
    if (!pace) co_return;
    // Returning normally hides whether the sleep ran its full length or was cut short, so callers
    // have to check the token themselves before starting more work.
    try {
        co_await clock.sleep(millisFromSeconds(pace->delay), token);
    } catch (const Cancelled&) {
    }
}

void MovieBatchResult::record(const QString& id, const ResolveOutcome& outcome, ResolvePace* pace) {
    if (const auto* r = std::get_if<Resolved>(&outcome)) {
        resolved.append(r->title);
        if (pace) pace->answered();
    } else if (const auto* n = std::get_if<NoStream>(&outcome)) {
        noStream.append({id, n->streamsSeen});
        if (pace) pace->answered();
    } else if (const auto* u = std::get_if<Unreleased>(&outcome)) {
        unreleased.append({id, u->released, u->year});
    } else {
        // Whatever is not resolved, without streams or unreleased lands here, so a new kind of
        // outcome would count as transient and slow the pace.
        transient.append(id);
        if (pace) pace->backOff();
    }
}

QCoro::Task<MovieBatchResult> resolveMovies(QStringList ids, QUrl addon, StreamRanker ranker, bool allowTS,
                                            std::shared_ptr<ResolvePace> pace, BatchResultCallback onResult,
                                            std::function<bool()> shouldStop, ResolveEnvironment env) {
    Clock& clock = env.timeSource();
    const CancelToken token = env.token;
    const auto mayStart = [&] { return !token.isCancelled() && !(shouldStop && shouldStop()); };

    TaskGroup<FilmVerdict> group(kBatchInFlight, token);
    qsizetype cursor = 0;
    // Requires cursor < ids.size(); both callers check that. The task captures copies of the id
    // and settings, so it does not depend on the cursor, which moves on at once.
    const auto startNext = [&] {
        QString id = ids.at(cursor++);
        group.add([id, addon, ranker, allowTS, env](CancelToken childToken) {
            ResolveEnvironment childEnv = env;
            // The resolve follows the token the group hands to this task, not the one in the
            // batch's environment.
            childEnv.token = childToken;
            return resolveFilm(id, addon, ranker, allowTS, std::move(childEnv));
        });
    };

    // With five ids three start here and the cursor stops at 3; with two ids both start. An empty
    // list starts nothing, and the loop below ends on its first pass.
    const qsizetype first = std::min<qsizetype>(kBatchInFlight, ids.size());
    for (qsizetype i = 0; i < first; ++i) {
        if (i > 0) {
            co_await sleepPace(pace, clock, token);
            if (!mayStart()) break;
        }
        startNext();
    }

    MovieBatchResult result;
    for (;;) {
        std::optional<FilmVerdict> verdict;
        try {
            // No token: every resolve already started is awaited, also after a cancellation.
            verdict = co_await group.next();
        } catch (const Cancelled&) {
            continue; // a resolve cancelled with the batch has no verdict (resolves throw nothing else)
        }
        if (!verdict) break;
        result.record(verdict->id, verdict->outcome, pace.get());
        if (onResult) onResult(verdict->id, verdict->outcome);
        // Goes on looping instead of leaving, so that resolves still in flight are collected; the
        // loop ends only when the group has nothing left.
        if (!mayStart() || cursor >= ids.size()) continue;
        co_await sleepPace(pace, clock, token);
        // Asked again because the batch may have been stopped or cancelled during the sleep, which
        // does not report it.
        if (mayStart()) startNext();
    }
    co_return result;
}

} // namespace qm::StreamResolver
