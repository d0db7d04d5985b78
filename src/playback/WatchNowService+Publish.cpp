// Around a watch-now job's resolve: filing its title into the library collection and taking that back,
// the Real-Debrid account check behind a failed resolve, the wait until Plex has indexed the file, the
// item's Plex web link, the ready state and its expiry.
#include "playback/WatchNowService.h"

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineStatusClient.h"
#include "engine/EngineSupervisor.h"
#include "playback/WatchNowNotifier.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "plex/PlexQuickActions.h"
#include "resolve/RDClient.h"

namespace qm {

// ---- Filing into the library collection

std::optional<WatchNowService::Undo> WatchNowService::fileIntoLibrary(const CatalogMeta& title,
                                                                      const QString& jobId) {
    const std::optional<CatalogCollection> library = catalogStore_.materialiseLibraryIfNeeded();
    if (!library) {
        setPhase(Phase::failed(QStringLiteral("Couldn't prepare playback")), jobId);
        return std::nullopt;
    }
    // Only what this press added is taken back later; a title that was a member stays one.
    if (catalogStore_.addTitles({title}, library->id) > 0) filedByPress_.insert(title.id);
    QPointer<WatchNowService> self(this);
    const QString titleId = title.id;
    const QUuid collectionId = library->id;
    return Undo([self, titleId, collectionId] {
        if (self) self->undoFiling(titleId, collectionId);
    });
}

void WatchNowService::undoFiling(const QString& titleId, QUuid collectionId) {
    if (!filedByPress_.contains(titleId) || CatalogStore::isInLibrary(titleId, store_) ||
        hasActiveJob(titleId))
        return;
    filedByPress_.remove(titleId);
    catalogStore_.removeTitle(titleId, collectionId);
}

void WatchNowService::finishJob(const QString& titleId, const std::optional<QString>& added, const Undo& undo,
                                bool cancelled) {
    if (!cancelled) {
        // The title stays in the library and the collection, also after a failed wait.
        filedByPress_.remove(titleId);
        return;
    }
    if (!filedByPress_.contains(titleId) || hasActiveJob(titleId)) return;
    if (added) {
        store_.remove(*added);
        engine_.requestPlexSync();
        undo();
        return;
    }
    if (const auto library = catalogStore_.libraryCollection()) {
        filedByPress_.remove(titleId);
        catalogStore_.removeTitle(titleId, library->id);
    }
}

// ---- The Real-Debrid account

QCoro::Task<std::optional<QString>> WatchNowService::realDebridProblem(CancelToken token) {
    const RDClient client(config_.rdKey(), clock_);
    try {
        const RDUserInfo user = co_await client.user(token);
        if (user.type == QStringLiteral("premium") && user.premium > 0) co_return std::nullopt;
        co_return QStringLiteral("Your Real-Debrid subscription has run out");
    } catch (const RDClient::RDError& e) {
        if (e.errorCase() == RDClient::RDError::Case::http && (e.status() == 401 || e.status() == 403))
            co_return QStringLiteral("Real-Debrid doesn't accept this key \u2014 check it in Settings");
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // Another failure says nothing about the account.
    }
    co_return std::nullopt;
}

// ---- Waiting for Plex

QCoro::Task<WatchNowService::Poll> WatchNowService::poll(PMSClient client, QString folder, QString name,
                                                         CancelToken token) {
    try {
        const PMSClient::FileIndex index = co_await client.fileIndex(folder, token);
        const auto it = index.constFind(name);
        if (it == index.cend() || !it->ratingKey) co_return Poll{Poll::Result::notYet, {}};
        co_return Poll{Poll::Result::indexed, *it->ratingKey};
    } catch (const PMSClient::PMSError& e) {
        if (e.errorCase() == PMSClient::PMSError::Case::badStatus && e.status() == 401)
            co_return Poll{Poll::Result::signInAgain, {}};
    } catch (const HttpError&) {
        co_return Poll{Poll::Result::unreachable, {}};
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // Another status or an unreadable reply costs this poll only.
    }
    co_return Poll{Poll::Result::lost, {}};
}

QCoro::Task<void> WatchNowService::waitForPlex(QString jobId, QString title, QString file, QString folder,
                                               CancelToken token) {
    QPointer<WatchNowService> self(this);
    setPhase(Phase::publishing(), jobId);
    // The pass applies the engine configuration (the folder now shows the title) and has Plex scan.
    engine_.requestPlexSync();
    const QString name = PMSClient::lastPathComponent(file);
    const std::optional<PMSClient> client = pmsClient(config_, clock_);
    if (!client) {
        setPhase(Phase::failed(QStringLiteral("Plex isn't connected")), jobId);
        co_return;
    }

    Clock* clock = clock_;
    const Millis deadline = clock->monotonic() + kIndexDeadline;
    std::optional<Millis> firstFailure; // of the failures to reach the server since the last answer
    std::optional<QString> ratingKey;
    std::optional<std::pair<QString, QString>> failure; // the job's text and the notice's
    try {
        while (clock->monotonic() < deadline && !token.isCancelled()) {
            const Poll reading = co_await poll(*client, folder, name, token);
            if (!self) co_return;
            if (reading.result == Poll::Result::indexed) {
                ratingKey = reading.ratingKey;
                break;
            }
            if (reading.result == Poll::Result::notYet) firstFailure.reset();
            if (reading.result == Poll::Result::signInAgain) {
                failure = {QStringLiteral("Plex wants you to sign in again"),
                           QStringLiteral("Plex wants you to sign in again \u2014 Settings \u2192 Plex.")};
                break;
            }
            if (reading.result == Poll::Result::unreachable) {
                const Millis now = clock->monotonic();
                if (!firstFailure) firstFailure = now;
                if (now - *firstFailure > kUnreachableLimit) {
                    failure = {QStringLiteral("Plex Media Server isn't answering \u2014 is it running?"),
                               QStringLiteral("Plex Media Server isn't answering. Is it running?")};
                    break;
                }
            }
            try {
                co_await clock->sleep(kPollPause, token);
            } catch (const Cancelled&) {
            }
            if (!self) co_return;
        }
    } catch (const Cancelled&) {
        co_return; // the job was removed or replaced: it is left as it is
    }
    if (token.isCancelled()) co_return;
    if (!ratingKey && !failure)
        failure = {QStringLiteral("Plex hasn't indexed it yet"),
                   QStringLiteral("Plex is taking a while to index it \u2014 it should appear shortly.")};
    if (failure) {
        setPhase(Phase::failed(failure->first), jobId);
        co_await notifier_->notifyFailed(title, failure->second);
        co_return;
    }

    // A prewarm that fails is not reported: the title still plays, only slower to start.
    const std::optional<QUrl> control = folder == libraryFolderPath(LibraryKind::tv, engine_.dataFolder())
                                            ? config_.tvControlURL()
                                            : config_.movieControlURL();
    const QSet<QString> names{file};
    const QHash<QString, double> fromTheStart;
    co_await EngineStatusClient::prewarm(control, names, fromTheStart, engine_.http());
    if (!self || token.isCancelled()) co_return;
    const std::optional<QUrl> link = co_await plexLink(*client, *ratingKey, token);
    if (!self || token.isCancelled()) co_return;
    finishReady(jobId, link);
    co_await notifier_->notifyReady(title, link);
}

QCoro::Task<std::optional<QUrl>> WatchNowService::plexLink(PMSClient client, QString ratingKey,
                                                           CancelToken token) {
    try {
        const PMSClient::Identity identity = co_await client.identity(token);
        co_return plexWebLink(identity.machineIdentifier, ratingKey);
    } catch (const std::exception&) {
        // Ready without a link: the job still opens the web app's start page. (A cancelled job is seen by
        // the caller.)
    }
    co_return std::nullopt;
}

// ---- Ready, and gone 90 s later

void WatchNowService::finishReady(const QString& jobId, std::optional<QUrl> link) {
    const auto it = jobs_.find(jobId);
    if (it != jobs_.end()) {
        it->phase = Phase::ready();
        it->openURL = std::move(link);
        Q_EMIT jobsChanged();
    }
    QPointer<WatchNowService> self(this);
    Clock* clock = clock_;
    TaskHandle::start(
        [self, jobId, clock](CancelToken token) { return expireReady(self, jobId, clock, token); },
        lifetime_);
}

QCoro::Task<void> WatchNowService::expireReady(QPointer<WatchNowService> self, QString jobId, Clock* clock,
                                               CancelToken token) {
    try {
        co_await clock->sleep(kReadyLife, token);
    } catch (const Cancelled&) {
    }
    if (!self || token.isCancelled()) co_return;
    const auto it = self->jobs_.constFind(jobId);
    if (it == self->jobs_.cend() || it->phase.kind != Phase::Kind::ready) co_return;
    // Only the record goes. The job's task may still be posting its ready notice; cancelling it would make
    // its end take back the title it has just prepared, out of the library and the collection.
    self->dropJob(jobId);
}

} // namespace qm
