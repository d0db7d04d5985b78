#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "core/LibraryTitle.h"
#include "release/StreamRanker.h"
#include "resolve/ResolveEnvironment.h"
#include "resolve/StreamProvider.h"
#include "resolve/StreamResolver.h"

namespace qm {

class CatalogStore;
class Clock;
class LibraryStore;

// What the resolve passes share beside the single-title resolves: the paced film batch, the ids of a
// collection that still need work, the test for titles resolved with another Real-Debrid key, and the
// probe that tells whether the stream addons answer at all before a verdict of a pass may change
// stored state. Main thread only.
namespace StreamResolver {

// Film resolves one batch keeps in flight.
inline constexpr int kBatchInFlight = 3;

// The verdicts of one film batch, each list in the order the resolves finished.
struct MovieBatchResult {
    struct NoStreamFilm {
        QString id;
        int streamsSeen = 0;
        friend bool operator==(const NoStreamFilm&, const NoStreamFilm&) = default;
    };
    struct UnreleasedFilm {
        QString id;
        std::optional<QString> released;
        QString year;
        friend bool operator==(const UnreleasedFilm&, const UnreleasedFilm&) = default;
    };

    QList<LibraryTitle> resolved;
    QList<NoStreamFilm> noStream;
    QStringList transient;
    QList<UnreleasedFilm> unreleased;

    // Files the verdict under its list and adjusts the pace: an answer (resolved, no stream) shortens
    // it, a transient failure doubles it, a film not out yet leaves it.
    void record(const QString& id, const ResolveOutcome& outcome, ResolvePace* pace);
};

// Sleeps the pace's delay (none without a pace); a cancelled sleep simply ends it.
QCoro::Task<void> sleepPace(std::shared_ptr<ResolvePace> pace, Clock& clock, CancelToken token);

using BatchResultCallback = std::function<void(const QString& id, const ResolveOutcome& outcome)>;

// Resolves the films with at most three resolves in flight. Before each start but the first the pace's
// delay is slept; each finished resolve is recorded, reported to onResult and, unless env.token is
// cancelled or shouldStop holds, followed by the next film. A stop or a cancellation only prevents new
// resolves: those already started are awaited (a resolve that ends cancelled has no verdict).
QCoro::Task<MovieBatchResult> resolveMovies(QStringList ids, QUrl addon, StreamRanker ranker, bool allowTS,
                                            std::shared_ptr<ResolvePace> pace, BatchResultCallback onResult,
                                            std::function<bool()> shouldStop, ResolveEnvironment env = {});

// The ids still to resolve, in input order (duplicates judged each time): not skipped, not unreleased
// by the cached metadata, not an on-demand show, a show that needs a series pass, or a film the library
// lacks or holds with another Real-Debrid key.
QStringList pendingIds(const QStringList& ids, const QSet<QString>& skipping, const LibraryStore& store,
                       const CatalogStore& catalogStore,
                       const StreamProviderRegistry& registry = StreamProviderRegistry::shared());

// Whether a show needs a series pass: no episodes in the library, one without a link or resolved with
// another key, or no complete mark from the last 24 hours.
bool seriesNeedsPass(const QString& seriesId, const LibraryStore& store, const CatalogStore& catalogStore,
                     const StreamProviderRegistry& registry = StreamProviderRegistry::shared());

// The last verdict of the catalog health probe and when it was made.
struct HealthVerdict {
    bool answering = false;
    QDateTime at;
};
// Process-wide, empty at start; tests clear it.
std::optional<HealthVerdict>& healthCache();
inline constexpr qint64 kHealthVerdictSeconds = 180;
// The films the probe asks for, in order.
const QStringList& healthProbeIds();

// Whether the stream catalog answers: the cached verdict while it is younger than 180 s; otherwise a
// Real-Debrid account that is refused (401, 403) or not premium answers false, and then the addons are
// asked for the probe films, straight, never through the resolve cache (remembered rows would say
// "answering" while every addon is down); the first film any addon returns a row for answers true.
// Throws only Cancelled (nothing is cached then).
QCoro::Task<bool> catalogHealth(QUrl addon, bool allowTS, ResolveEnvironment env = {});

} // namespace StreamResolver

// Whether a title's resolve link names a Real-Debrid key other than the current one. Stored titles hold
// the key marker in its place, which stands for the key of the moment: they never count.
bool resolvedWithOtherKey(const LibraryTitle& title,
                          const StreamProviderRegistry& registry = StreamProviderRegistry::shared());

} // namespace qm
