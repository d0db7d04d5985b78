#include "session/QuillmoorViewModel.h"

#include <cstdio>

#include "core/AppConfig.h"
#include "engine/EngineSupervisor.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "plex/PlexAuth.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "platform/Observable.h"

namespace qm {

namespace {

// The user-facing text of a failed check.
QString describe(const std::exception& error) {
    if (const auto* pms = dynamic_cast<const PMSClient::PMSError*>(&error)) return pms->description();
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) return http->message();
    if (const auto* json = dynamic_cast<const json::JsonError*>(&error)) return json->message();
    if (const auto* auth = dynamic_cast<const PlexAuth::AuthError*>(&error)) return auth->description();
    return QString::fromUtf8(error.what());
}

bool refusesToken(const std::exception& error) {
    const auto* pms = dynamic_cast<const PMSClient::PMSError*>(&error);
    return pms && pms->errorCase() == PMSClient::PMSError::Case::badStatus &&
           (pms->status() == 401 || pms->status() == 403);
}

void sayOnStandardOutput(const QString& line) {
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

QuillmoorViewModel::QuillmoorViewModel(AppConfig& config, Clock* clock, QObject* parent)
    : QObject(parent), config_(config), clock_(clock ? clock : &Clock::shared()) {}

QuillmoorViewModel::~QuillmoorViewModel() {
    if (pollTask_) pollTask_->cancel();
}

EngineSupervisor* QuillmoorViewModel::engine() const {
    return engine_;
}

void QuillmoorViewModel::setEngine(EngineSupervisor* engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    Q_EMIT engineChanged();
}

void QuillmoorViewModel::setReachable(bool value) {
    assignAndNotify(this, reachable_, value, &QuillmoorViewModel::reachableChanged);
}
void QuillmoorViewModel::setNeedsReauth(bool value) {
    assignAndNotify(this, needsReauth_, value, &QuillmoorViewModel::needsReauthChanged);
}
void QuillmoorViewModel::setLastError(std::optional<QString> value) {
    assignAndNotify(this, lastError_, std::move(value), &QuillmoorViewModel::lastErrorChanged);
}

void QuillmoorViewModel::startPolling() {
    if (pollTask_) return;
    QPointer<QuillmoorViewModel> self(this);
    Clock* clock = clock_;
    pollTask_ = TaskHandle::start([self, clock](CancelToken token) { return pollLoop(self, clock, token); });
}

QCoro::Task<void> QuillmoorViewModel::pollLoop(QPointer<QuillmoorViewModel> self, Clock* clock,
                                               CancelToken token) {
    // A check, with whatever it awaits, ends before the pause begins: checks never overlap.
    while (self && !token.isCancelled()) {
        co_await self->pollOnce(token);
        try {
            co_await clock->sleep(kInterval, token);
        } catch (const Cancelled&) {
        }
    }
}

QCoro::Task<void> QuillmoorViewModel::pollOnce(CancelToken token) {
    QPointer<QuillmoorViewModel> self(this);
    const quint64 check = ++checksStarted_;
    const std::optional<PMSClient> client = pmsClient(config_, clock_);
    if (!client) {
        newestApplied_ = check;
        setReachable(false);
        co_return;
    }
    const bool wasReachable = reachable_;

    // Both requests go out at once; the check needs both.
    CancelToken sectionsToken = token.child();
    QCoro::Task<QByteArray> sections =
        client->request(QStringLiteral("/library/sections"), "GET", {}, PMSClient::kReadTimeout,
                        PMSClient::kSmallReplyCap, sectionsToken);
    std::exception_ptr failure;
    try {
        co_await client->identity(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        sectionsToken.cancel();
        try {
            co_await std::move(sections);
        } catch (...) {
        }
    } else {
        try {
            co_await std::move(sections);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Cancelled: the loop has ended (the model going, or a sign-out); the check changes nothing.
    if (!self || token.isCancelled()) co_return;
    // "Retry" and the loop may check at the same time: one that ends after a newer one has applied its
    // outcome changes nothing, so the state never goes back to an older answer.
    if (check < newestApplied_) co_return;
    newestApplied_ = check;

    if (!failure) {
        setReachable(true);
        setNeedsReauth(false);
        setLastError(std::nullopt);
        consecutiveFailures_ = 0;
        if (!wasReachable) co_await flushPendingPlexScan(token);
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        setReachable(false);
        setLastError(describe(error));
        if (refusesToken(error)) {
            setNeedsReauth(true);
            co_return;
        }
    }
    ++consecutiveFailures_;
    co_await rediscoverServer(token);
}

QCoro::Task<void> QuillmoorViewModel::rediscoverServer(CancelToken token) {
    if (consecutiveFailures_ < kRediscoveryThreshold || config_.token().isEmpty() || !config_.isConfigured())
        co_return;
    const Millis now = clock_->monotonic();
    if (lastRediscoveryAttempt_ && now - *lastRediscoveryAttempt_ < kRediscoveryInterval) co_return;
    // Set before anything is sent, so a check failing meanwhile starts no second look-up.
    lastRediscoveryAttempt_ = now;

    QPointer<QuillmoorViewModel> self(this);
    const QString accountToken = config_.token();
    const QString name = config_.plexServerName();
    const std::optional<QString> preferred = name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    try {
        const PlexAuth auth(QString(), clock_);
        const PlexAuth::Server server =
            co_await auth.discoverServer(accountToken, config_.clientIdentifier(), preferred, true, token);
        // Signed out meanwhile (the loop was cancelled, or the settings' sign-in is no longer the one
        // the look-up was made for): the old server's address, name and access token stay gone.
        if (!self || token.isCancelled() || config_.token() != accountToken) co_return;
        config_.setPmsURLString(server.address);
        config_.setServerToken(server.accessToken.value_or(QString()));
        if (!server.name.isEmpty()) config_.setPlexServerName(server.name);
        sayOnStandardOutput(QStringLiteral("[Quillmoor] Re-discovered PMS at ") + server.address);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        sayOnStandardOutput(QStringLiteral("[Quillmoor] Re-discovery failed: ") + describe(error));
    }
}

QCoro::Task<void> QuillmoorViewModel::flushPendingPlexScan(CancelToken token) {
    const std::optional<QString> path = config_.pendingPlexSyncPath();
    if (!path) co_return;
    const std::optional<PMSClient> client = pmsClient(config_, clock_);
    if (!client) co_return;
    QPointer<QuillmoorViewModel> self(this);
    try {
        co_await client->ensureSection(QStringLiteral("Quillmoor"), *path, LibraryKind::movie, token);
        co_await client->refreshSection(*path, token);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return; // the path stays for the next time the server comes back
    }
    if (self) config_.setPendingPlexSyncPath(std::nullopt);
}

void QuillmoorViewModel::signOut() {
    if (pollTask_) pollTask_->cancel();
    pollTask_.reset();
    setNeedsReauth(false);
    config_.signOut();
    startPolling();
}

} // namespace qm
