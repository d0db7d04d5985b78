// One section's reconcile: the files the folder should show against Plex's index of its section.
#include "plex/PlexSyncCoordinator.h"

#include "core/AppConfig.h"
#include "core/ImdbIds.h"
#include "core/LibraryTitle.h"
#include "plex/PlexSyncAttempt.h"

namespace qm {

using plexSync::attempt;
using plexSync::failureOf;

namespace {

QString metadataPath(const QString& ratingKey) {
    return QStringLiteral("/library/metadata/") + plexRequests::segment(ratingKey);
}

// Parameters are by value because a coroutine would keep a reference merely as a reference, and a
// caller's temporary could be gone by the time the request resumes. A failure is thrown to the
// caller, which wraps the call in failureOf().
QCoro::Task<void> deleteItem(PMSClient client, QString ratingKey, CancelToken cancel) {
    co_await client.request(metadataPath(ratingKey), "DELETE", {}, PMSClient::kWriteTimeout,
                            PMSClient::kWriteReplyCap, std::move(cancel));
}

// The token goes in the query too, as on every change the server is asked for.
QCoro::Task<void> analyzeItem(PMSClient client, QString ratingKey, CancelToken cancel) {
    PMSClient::Query query;
    query.append({QStringLiteral("X-Plex-Token"), client.token()});
    co_await client.request(metadataPath(ratingKey) + QStringLiteral("/analyze"), "PUT", std::move(query),
                            PMSClient::kWriteTimeout, PMSClient::kWriteReplyCap, std::move(cancel));
}

} // namespace

// The steps share one SectionPass and their order matters. The index must be filled before
// purgeStale() can tell stale items from wanted ones, and the show purge builds on the wantedRks
// that purgeStale() collects. A step that leaves work undone sets needsRetry and the later steps
// still run.
QCoro::Task<bool> PlexSyncCoordinator::reconcileSection(PMSClient client, QString mount,
                                                        QList<LibraryTitle> titles, bool visibleChanged,
                                                        bool collections, bool isSeries) {
    // (No structured binding: g++ 12 miscompiles one bound to a co_await result.)
    const std::pair<std::optional<QString>, bool> found =
        co_await findSection(client, mount, !titles.isEmpty(), isSeries);
    // Without a key there is nothing to reconcile. The second value separates the cases: true when
    // Plex failed or does not list the section yet, false when the folder has no titles and no
    // section.
    if (!found.first) co_return found.second;

    auto pass = std::make_shared<SectionPass>(client, mount, *found.first);
    const bool companions = config_.companionVersions();
    for (const LibraryTitle& title : titles) {
        // Names are compared with the keys of the index, so an episode is reduced to its last path
        // component: "Show/Season 1/e01.mkv" is looked up as "e01.mkv".
        const QString file = isSeries ? PMSClient::lastPathComponent(title.name) : title.name;
        pass->desiredFiles.insert(file);
        // With the setting off, the second version is not wanted, so an item that holds no other
        // wanted file can become stale.
        if (companions && title.altVersion) pass->desiredFiles.insert(title.altVersion->name);
        // The hash keeps one file for each id: when two titles share an id, the later one in the
        // list replaces the earlier.
        if (const auto id = imdbId(title.name)) pass->fileByImdb.insert(*id, file);
    }

    co_await indexSection(pass, visibleChanged);
    co_await purgeStale(pass);
    co_await analyzeMissingDurations(pass);
    if (isSeries && !inWarmup()) {
        // purgeStale() may have read the index again after it filled wantedRks. Looking the wanted
        // files up once more also protects episodes whose rating key appears just in the newer
        // index.
        QSet<QString> keep = pass->wantedRks;
        for (const QString& file : pass->desiredFiles)
            if (const auto it = pass->index.constFind(file); it != pass->index.cend()) keep.insert(*it);
        // Without an index of the section every show would look orphaned: the purge waits for a pass that
        // can read it. An index holding none of the episodes the folder shows counts as none (a reply that
        // does not decode reads as an empty list).
        if (pass->indexRead && (!keep.isEmpty() || pass->desiredFiles.isEmpty())) {
            if (co_await purgeOrphanShows(client, mount, keep)) pass->needsRetry = true;
        } else {
            pass->needsRetry = true;
        }
    }
    if (collections) co_await reconcileCollections(pass);
    co_return pass->needsRetry;
}

// Tells a failed read (nullopt) from a section that lists nothing (an empty hash), so callers can
// keep an older index on failure. indexRead stays true once one read has succeeded, even if later
// ones fail.
QCoro::Task<std::optional<QHash<QString, QString>>> PlexSyncCoordinator::readIndex(Pass pass) {
    const auto read = co_await attempt(pass->client.fileIndex(pass->mount, life_));
    if (!read) co_return std::nullopt;
    pass->indexRead = true;
    QHash<QString, QString> index;
    // An entry without a rating key is left out, so its file counts as missing.
    for (auto it = read->cbegin(); it != read->cend(); ++it)
        if (it->ratingKey) index.insert(it.key(), *it->ratingKey);
    co_return index;
}

QCoro::Task<void> PlexSyncCoordinator::indexSection(Pass pass, bool visibleChanged) {
    const CancelToken life = life_;
    const auto first = co_await readIndex(pass);
    // A failed first read is treated as an empty index: every wanted file then counts as missing,
    // which leads to a scan request and to polling.
    pass->index = first.value_or(QHash<QString, QString>());
    QSet<QString> missing;
    for (const QString& file : pass->desiredFiles)
        if (!pass->index.contains(file)) missing.insert(file);
    if (missing.isEmpty() && !visibleChanged) co_return;

    QStringList reasons;
    if (!missing.isEmpty())
        reasons << QString::number(missing.size()) + QStringLiteral(" missing from index");
    if (visibleChanged) reasons << QStringLiteral("mount changed");
    const QString why = reasons.join(QStringLiteral(", "));
    // A refused scan does not end the step, as the files may still turn up while polling.
    // scanRequested stays false in that case, which leaves requestScan() free to ask again later
    // in the pass.
    if (const auto failure = co_await failureOf(pass->client.refreshSection(pass->mount, life))) {
        log(QStringLiteral("[sync] scan request failed for ") + pass->mount + QStringLiteral(" (") + why +
            QStringLiteral("): ") + *failure);
    } else {
        pass->scanRequested = true;
        log(QStringLiteral("[sync] requested Plex library scan for ") + pass->mount + QStringLiteral(" (") +
            why + u')');
    }
    // A changed mount with nothing missing needs the scan but has no file to wait for.
    if (missing.isEmpty()) co_return;

    const auto allIndexed = [&missing](const QHash<QString, QString>& index) {
        return std::all_of(missing.cbegin(), missing.cend(),
                           [&index](const QString& file) { return index.contains(file); });
    };
    // With a 90 s deadline and 2 s between polls there are at most about 45 reads, fewer when Plex
    // answers slowly. The monotonic clock keeps a change of the system time from stretching or
    // cutting the wait.
    const Millis deadline = clock_->monotonic() + kIndexDeadline;
    QHash<QString, QString> index = pass->index;
    while (clock_->monotonic() < deadline && !allIndexed(index)) {
        co_await clock_->sleep(kIndexPoll, life);
        // A failed poll keeps the last index that could be read; replacing it with an empty one
        // would make indexed files look missing.
        if (auto again = co_await readIndex(pass)) index = std::move(*again);
    }
    // The index is stored even when files are still missing; shouldDeferPurge() then judges
    // whether it is complete enough to delete by.
    pass->index = index;
    if (!allIndexed(index)) pass->needsRetry = true;
}

// With 10 wanted files, 4 indexed (0.4) defers and 5 (0.5) does not. In warm-up 8 (0.8) still
// defers and 9 (0.9) goes ahead. With nothing wanted there is no ratio to take, so the purge is
// not held back and an emptied folder can be cleared.
bool PlexSyncCoordinator::shouldDeferPurge(int indexed, int wanted) const {
    if (wanted < 1) return false;
    const double ratio = double(indexed) / double(wanted);
    if (ratio < 0.5) return true;
    return inWarmup() && ratio < 0.9;
}

QCoro::Task<void> PlexSyncCoordinator::purgeStale(Pass pass) {
    const CancelToken life = life_;
    int indexed = 0;
    pass->wantedRks.clear();
    for (const QString& file : pass->desiredFiles) {
        if (const auto it = pass->index.constFind(file); it != pass->index.cend()) {
            pass->wantedRks.insert(*it);
            ++indexed;
        }
    }
    // An item that also holds a wanted file (another version of it) is never stale.
    QSet<QString> stale;
    // If the index maps a.mkv and a-4k.mkv to item 7 and old.mkv to item 9, and just a.mkv is
    // wanted, then wantedRks is {7}: a-4k.mkv is spared through its item and 9 alone is stale.
    // This needs the loop above to have finished, or an item could be judged before its wanted
    // file was seen.
    for (auto it = pass->index.cbegin(); it != pass->index.cend(); ++it)
        if (!pass->desiredFiles.contains(it.key()) && !pass->wantedRks.contains(*it)) stale.insert(*it);
    if (stale.isEmpty()) co_return;

    const int wanted = int(pass->desiredFiles.size());
    // Tested after the stale set is known, so an incomplete index with nothing to delete causes no
    // retry here.
    if (shouldDeferPurge(indexed, wanted)) {
        log(QStringLiteral("[sync] Plex index incomplete for ") + pass->mount + QStringLiteral(" (") +
            QString::number(indexed) + u'/' + QString::number(wanted) +
            QStringLiteral(" wanted indexed) \u2014 deferring stale purge"));
        pass->needsRetry = true;
        co_return;
    }

    int refused = 0;
    QString lastError;
    // Each delete is tried even if an earlier one was refused; the log carries the count and the
    // last error.
    for (const QString& ratingKey : plexSync::sorted(stale)) {
        if (const auto failure = co_await failureOf(deleteItem(pass->client, ratingKey, life))) {
            ++refused;
            lastError = *failure;
        }
    }
    if (refused == 0) {
        log(QStringLiteral("[sync] removed ") + QString::number(stale.size()) +
            QStringLiteral(" stale item(s) from ") + pass->mount);
        co_await requestScan(pass);
    } else {
        log(QStringLiteral("[sync] direct delete refused for ") + QString::number(refused) + u'/' +
            QString::number(stale.size()) + QStringLiteral(" stale item(s) in ") + pass->mount +
            QStringLiteral(" \u2014 ") + lastError);
        co_await emptyTrashFallback(pass, refused);
        pass->needsRetry = true;
    }
    // The deletes have changed what Plex lists, and later steps use this index. If the read fails,
    // the old one stays, including entries for removed items.
    if (auto again = co_await readIndex(pass)) pass->index = std::move(*again);
}

QCoro::Task<void> PlexSyncCoordinator::emptyTrashFallback(Pass pass, int refused) {
    // A section that should hold nothing never has its trash emptied.
    if (pass->desiredFiles.isEmpty()) co_return;
    const CancelToken life = life_;
    auto failure = co_await failureOf(pass->client.refreshSection(pass->mount, life));
    // The order counts: a scan is what lets Plex notice that files are gone and move their items
    // to the trash. If the scan request fails, the trash is left alone.
    if (!failure) failure = co_await failureOf(pass->client.emptyTrash(pass->sectionKey, life));
    if (failure) {
        log(QStringLiteral("[sync] empty-trash fallback failed for ") + pass->mount + QStringLiteral(": ") +
            *failure);
    } else {
        log(QStringLiteral("[sync] emptied trash for ") + pass->mount + QStringLiteral(" to clear ") +
            QString::number(refused) + QStringLiteral(" undeletable item(s)"));
    }
}

QCoro::Task<void> PlexSyncCoordinator::requestScan(Pass pass) {
    // indexSection() sets the same flag when its scan request was accepted, so deleting stale
    // items does not ask for a second one.
    if (pass->scanRequested) co_return;
    pass->scanRequested = true; // before asking: a failed request is not repeated in this pass
    if (const auto failure = co_await failureOf(pass->client.refreshSection(pass->mount, life_))) {
        log(QStringLiteral("[sync] scan request failed for ") + pass->mount + QStringLiteral(": ") +
            *failure);
    } else {
        log(QStringLiteral("[sync] requested Plex library scan for ") + pass->mount +
            QStringLiteral(" (smart collections re-evaluate)"));
    }
}

QCoro::Task<void> PlexSyncCoordinator::analyzeMissingDurations(Pass pass) {
    // Returning before the time is stamped lets the first pass after warm-up search at once,
    // unless an earlier search still throttles it.
    if (inWarmup()) co_return;
    const CancelToken life = life_;
    const QDateTime now = clock_->now();
    const auto checked = reanalyzeCheckedAt_.constFind(pass->mount);
    if (checked != reanalyzeCheckedAt_.cend() && checked->msecsTo(now) <= kReanalyzeThrottle.count())
        co_return;
    // Stamped before the request, so a search that fails also waits out the ten minutes.
    reanalyzeCheckedAt_.insert(pass->mount, now);

    const auto unmeasured = co_await attempt(
        pass->client.recentItems(pass->mount, now.addMSecs(-kReanalyzeThrottle.count()), life));
    if (!unmeasured) co_return;
    const QDateTime askedAt = clock_->now();
    QStringList candidates;
    for (const QString& ratingKey : *unmeasured) {
        const auto asked = analyzeAskedAt_.constFind(ratingKey);
        // The test is strict: an item asked about at 08:00 becomes a candidate again just after
        // 14:00.
        if (asked == analyzeAskedAt_.cend() || asked->msecsTo(askedAt) > kAnalyzeAgainAfter.count())
            candidates.append(ratingKey);
    }
    // With six candidates, four are asked now. The other two get no timestamp, so they remain
    // eligible when a later search returns them.
    for (const QString& ratingKey : candidates.mid(0, kAnalyzePerPass)) {
        // Recorded before the request, so a failing item is not asked again for six hours and
        // cannot use up the quota of each search.
        analyzeAskedAt_.insert(ratingKey, askedAt);
        if (const auto failure = co_await failureOf(analyzeItem(pass->client, ratingKey, life))) {
            log(QStringLiteral("[sync] re-analyze of ") + ratingKey + QStringLiteral(" failed: ") + *failure);
        } else {
            log(QStringLiteral("[sync] asked Plex to analyze item ") + ratingKey +
                QStringLiteral(" again: a version of it has no duration"));
        }
    }
}

QCoro::Task<bool> PlexSyncCoordinator::purgeOrphanShows(PMSClient client, QString mount, QSet<QString> keep) {
    const CancelToken life = life_;
    const auto shows = co_await attempt(client.shows(mount, life));
    // A failed show list ends like an empty one: nothing is deleted and no retry is asked for.
    if (!shows || shows->isEmpty()) co_return false;
    const auto episodes = co_await attempt(client.episodes(mount, life));
    if (!episodes) {
        // Without the whole episode list every show would look orphaned.
        log(QStringLiteral("[sync] deferring show-shell purge for ") + mount +
            QStringLiteral(" \u2014 the episode list could not be read: ") + episodes.error);
        co_return true;
    }
    const QHash<QString, QString> showOf = *episodes;

    QSet<QString> held;
    // Keys are episodes and values are their shows. With shows {10, 20}, the map 101→10 and keep
    // {101}, held becomes {10} and show 20 is the orphan.
    for (auto it = showOf.cbegin(); it != showOf.cend(); ++it)
        if (keep.contains(it.key())) held.insert(*it);
    // Wanted episodes exist but none leads to a show, so the map cannot be used to pick orphans;
    // going on would delete every show. When keep is empty this guard does not apply, and all
    // shows are removed because the folder wants none.
    if (!keep.isEmpty() && held.isEmpty()) {
        if (showOf.isEmpty()) co_return false;
        log(QStringLiteral("[sync] deferring show-shell purge for ") + mount +
            QStringLiteral(" \u2014 episode\u2192show map incomplete"));
        co_return true;
    }
    const QSet<QString> orphans = *shows - held;
    if (orphans.isEmpty()) co_return false;

    int failures = 0;
    // One failed delete does not stop the others, but it is enough to make the pass retry.
    for (const QString& ratingKey : plexSync::sorted(orphans))
        if (co_await failureOf(deleteItem(client, ratingKey, life))) ++failures;
    if (failures == 0) {
        log(QStringLiteral("[sync] removed ") + QString::number(orphans.size()) +
            QStringLiteral(" orphan show shell(s) from ") + mount);
        co_return false;
    }
    log(QStringLiteral("[sync] failed to remove ") + QString::number(failures) + u'/' +
        QString::number(orphans.size()) + QStringLiteral(" show shell(s) in ") + mount +
        QStringLiteral(" \u2014 will retry"));
    co_return true;
}

} // namespace qm
