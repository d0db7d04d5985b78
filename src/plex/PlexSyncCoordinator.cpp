/*
 * Drives the sync: run() repeats reconcile() while dirty is set, and a pass that leaves work
 * undone starts a delayed request for another. A pass applies the engine configuration first,
 * because its result says which mounts changed, then reconciles the films folder, the series
 * folder and finally the verified sizes. findSection() supplies the Plex section key that the
 * reconcile of a folder needs. Waits are tied to life_, which the destructor cancels; coroutines
 * keep their own copy of it, so that they can check it after a wait before touching members again.
 */
#include "plex/PlexSyncCoordinator.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/LibraryStore.h"
#include "plex/LibraryKind.h"
#include "plex/PlexSyncAttempt.h"

namespace qm {

using plexSync::attempt;

// config and store are held by reference and the clock by bare pointer, so all three must outlive
// the coordinator.
PlexSyncCoordinator::PlexSyncCoordinator(AppConfig& config, LibraryStore& store, Hooks hooks, Setup setup,
                                         QObject* parent)
    : QObject(parent), config_(config), store_(store), hooks_(std::move(hooks)),
      clock_(setup.clock ? setup.clock : &Clock::shared()),
      dataFolder_(setup.dataFolder.isEmpty() ? appSupportFolder() : setup.dataFolder) {}

PlexSyncCoordinator::~PlexSyncCoordinator() {
    // A pass still waiting on Plex or an engine ends with Cancelled at its next step.
    life_.cancel();
}

QString PlexSyncCoordinator::filmsFolder() const {
    return libraryFolderPath(LibraryKind::movie, dataFolder_);
}

QString PlexSyncCoordinator::seriesFolder() const {
    return libraryFolderPath(LibraryKind::tv, dataFolder_);
}

// With no end time set there is no warm-up, and the end itself already counts as outside the
// window.
bool PlexSyncCoordinator::inWarmup() const {
    return warmupUntil && clock_->now() < *warmupUntil;
}

void PlexSyncCoordinator::log(const QString& line) const {
    if (hooks_.log) hooks_.log(line);
}

// ---- Scheduling

QCoro::Task<void> PlexSyncCoordinator::run() {
    const CancelToken token = life_;
    while (dirty) {
        // Cleared before the pass, not after it: a request that arrives while reconcile() waits
        // sets it again and earns another round, where clearing it afterwards would lose that
        // request.
        dirty = false;
        // Starts as true so that a pass ended by an exception is retried.
        bool needsRetry = true;
        try {
            needsRetry = co_await reconcile();
        } catch (const Cancelled&) {
            throw; // the coordinator is going
        } catch (const std::exception& error) {
            // Not expected (every step handles its own failures), but the loop must not stay "working".
            log(QStringLiteral("[sync] pass failed: ") + QString::fromUtf8(error.what()));
        }
        token.throwIfCancelled();
        // If another request is already in, the loop goes round at once and a timer would add
        // nothing.
        if (needsRetry && !dirty) scheduleRetry();
    }
    working = false;
}

void PlexSyncCoordinator::scheduleRetry() {
    // At most one retry waits, and the newest sets the time: one due at 15 s that is replaced at
    // 10 s fires at 25 s.
    retryTask_.cancel();
    QPointer<PlexSyncCoordinator> self(this);
    Clock* clock = clock_;
    retryTask_ = TaskHandle::start(
        [self, clock](CancelToken token) { return kick(self, clock, kRetryBackoff, std::move(token)); }, life_);
}

// Static, with a QPointer and its own clock pointer, because the coordinator may be destroyed
// during the sleep. Cancellation is turned into a quiet return, and self is tested before it is
// used.
QCoro::Task<void> PlexSyncCoordinator::kick(QPointer<PlexSyncCoordinator> self, Clock* clock, Millis delay,
                                            CancelToken token) {
    try {
        co_await clock->sleep(std::max(delay, Millis(0)), token);
    } catch (const Cancelled&) {
    }
    if (token.isCancelled() || !self) co_return;
    self->requestPass();
}

QCoro::Task<void> PlexSyncCoordinator::runSafetyTicks(Millis every, CancelToken token) {
    QPointer<PlexSyncCoordinator> self(this);
    // Copied out of the object so that the loop can sleep without reading a member. The first
    // request comes after one full interval, not at the start.
    Clock* clock = clock_;
    for (;;) {
        co_await clock->sleep(every, token); // cancelled only when its owner goes
        if (!self) co_return;
        self->requestPass();
    }
}

// ---- One pass

QCoro::Task<bool> PlexSyncCoordinator::reconcile() {
    const CancelToken life = life_;
    // Without a running engine there is nothing to serve, so the pass ends without asking for a
    // retry.
    if (!hooks_.isRunning || !hooks_.isRunning()) co_return false;
    EngineApplyResult applied;
    if (hooks_.applyEngineConfig) {
        applied = co_await hooks_.applyEngineConfig();
        life.throwIfCancelled();
    }
    CatalogStore* catalog = catalogStore.data();
    if (!catalog) co_return false;
    const auto client = pmsClient(config_, clock_);
    if (!client) co_return false;

    QList<LibraryTitle> films, episodes;
    for (const LibraryTitle& title : store_.titles()) {
        if (catalog->isHeldBackByStaging(title)) continue;
        // Two separate tests: a title without a season is a film, one with a series id is an
        // episode, and a title with a season but no series id is in neither list.
        if (!title.season) films.append(title);
        if (title.seriesImdbId) episodes.append(title);
    }

    // Runs even with no films, so that items left over from the last ones can be purged.
    bool needsRetry = co_await reconcileSection(*client, filmsFolder(), films, applied.movieVisibleChanged,
                                                /*collections=*/true, /*isSeries=*/false);

    const auto seriesSection = co_await attempt(client->sectionKey(seriesFolder(), life));
    const bool hasSeriesSection = seriesSection && seriesSection->has_value();
    // An existing section is reconciled even without episodes, to clear what it still holds. A
    // failed lookup counts as no section here, and the other conditions then decide.
    if (hasSeriesSection || applied.tvVisibleChanged || applied.tvActive || !episodes.isEmpty()) {
        // Awaited before the flags are combined, so a retry already due for films does not skip
        // the series.
        const bool seriesRetry = co_await reconcileSection(*client, seriesFolder(), episodes,
                                                           applied.tvVisibleChanged, false, true);
        needsRetry = needsRetry || seriesRetry;
    }

    co_await persistVerifiedSizes();
    life.throwIfCancelled();
    log(needsRetry ? QStringLiteral("[sync] reconciled \u2014 retry pending") : QStringLiteral("[sync] reconciled"));
    co_return needsRetry;
}

// The pair has three outcomes: a key with false, no key with true when the pass must retry, and no
// key with false when the folder has neither titles nor a section.
QCoro::Task<std::pair<std::optional<QString>, bool>>
PlexSyncCoordinator::findSection(PMSClient client, QString mount, bool hasTitles, bool isSeries) {
    const CancelToken life = life_;
    const QString unreachable = QStringLiteral("[sync] Plex unreachable \u2014 will retry: ");
    const auto found = co_await attempt(client.sectionKey(mount, life));
    if (!found) {
        log(unreachable + found.error);
        co_return std::pair{std::optional<QString>(), true};
    }
    // Two levels: found says the request succeeded, *found says a section matched.
    if (*found) co_return std::pair{std::optional<QString>((*found)->key), false};
    if (!hasTitles) co_return std::pair{std::optional<QString>(), false};

    // The section has gone from Plex (or was never made): make it again.
    // Arguments made before the co_await: g++ 12 mishandles temporaries of a ?: inside one.
    const QString name = isSeries ? QStringLiteral("Quillmoor TV") : QStringLiteral("Quillmoor");
    const LibraryKind kind = isSeries ? LibraryKind::tv : LibraryKind::movie;
    const auto failure = co_await plexSync::failureOf(client.ensureSection(name, mount, kind, life));
    if (failure) {
        log(unreachable + *failure);
        co_return std::pair{std::optional<QString>(), true};
    }
    // A refusal is just logged; the section can be used without it.
    const QStringList refused = co_await client.disableSectionAnalysis(mount, life);
    if (!refused.isEmpty())
        log(QStringLiteral("[sync] Plex refused to turn off ") + refused.join(QStringLiteral(", ")) +
            QStringLiteral(" for ") + mount);
    log(QStringLiteral("[sync] recreated the Plex library for ") + mount +
        QStringLiteral(" \u2014 it had gone from Plex"));
    const auto again = co_await attempt(client.sectionKey(mount, life));
    if (!again) {
        log(unreachable + again.error);
        co_return std::pair{std::optional<QString>(), true};
    }
    if (!*again) {
        log(QStringLiteral("[sync] no Plex section matches ") + mount + QStringLiteral(" yet \u2014 will retry"));
        co_return std::pair{std::optional<QString>(), true};
    }
    co_return std::pair{std::optional<QString>((*again)->key), false};
}

QCoro::Task<void> PlexSyncCoordinator::persistVerifiedSizes() {
    const CancelToken life = life_;
    if (!hooks_.activeControlURLs || !hooks_.engineFiles) co_return;
    QHash<QString, qint64> sizes;
    for (const QUrl& url : hooks_.activeControlURLs()) {
        const auto files = co_await hooks_.engineFiles(url);
        life.throwIfCancelled();
        // An engine that gives no list is skipped, and the others still contribute.
        if (!files) continue;
        // Sizes that are unverified, absent or zero are left out. If two engines report the same
        // name, the later one wins.
        for (const EngineFileSize& file : *files)
            if (file.sizeVerified == true && file.size && *file.size > 0) sizes.insert(file.name, *file.size);
    }
    if (!sizes.isEmpty() && store_.applyVerifiedSizes(sizes))
        log(QStringLiteral("[sync] persisted CDN-verified sizes"));
}

} // namespace qm
