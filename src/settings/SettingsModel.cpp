/*
 * Turns changes in the settings, the library, the view model and the engine into one `changed`
 * signal, and runs the two background jobs of the window: the usage measurement and the Plex
 * sign-in. The measurement starts once the window has been shown and starts over when its key
 * differs from the last one used. Both jobs are static coroutines that hold the model through a
 * QPointer, since either may still be running when the model is gone. After waiting they check
 * that the model exists and that their result is still wanted before they write to it. The sign-in
 * also stores its result in the settings, which does not depend on the model being alive.
 */
#include "settings/SettingsModel.h"

#include <QCoreApplication>

#include <utility>

#include "session/QuillmoorViewModel.h"
#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"
#include "platform/Http.h"
#include "plex/PlexAuth.h"

namespace qm::settings {

namespace {
// The two known error types supply their own description. Anything else falls back to what(), read
// as UTF-8.
QString errorText(const std::exception& error) {
    if (const auto* auth = dynamic_cast<const PlexAuth::AuthError*>(&error)) return auth->description();
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) return http->message();
    return QString::fromUtf8(error.what());
}
} // namespace

// The clock is read from the member setup_, because the parameter has already been moved from.
// This relies on setup_ being declared before clock_ in the class, as members are initialised in
// that order.
SettingsModel::SettingsModel(QuillmoorViewModel* vm, AppConfig& config, LibraryStore& store,
                             EngineSupervisor* engine, Setup setup, QObject* parent)
    : QObject(parent), vm_(vm), config_(config), store_(store), engine_(engine), setup_(std::move(setup)),
      clock_(setup_.clock ? setup_.clock : &Clock::shared()) {
    if (setup_.dataFolder.isEmpty()) setup_.dataFolder = appSupportFolder();
    if (!setup_.signIn) {
        // The opener and the clock are copied into the closure instead of capturing `this`,
        // because a sign-in may go on after the model is destroyed.
        auto open = setup_.openURL;
        Clock* clock = clock_;
        setup_.signIn = [open, clock](QString clientIdentifier, std::function<void(const QString&)> status,
                                      CancelToken token) {
            return AuthCoordinator::signInWithPlex(std::move(clientIdentifier), std::move(status),
                                                   [open](const QUrl& page) {
                                                       // Calling an empty std::function throws, so without
                                                       // an opener the page request is dropped.
                                                       if (open) open(page);
                                                   },
                                                   std::move(token), clock);
        };
    }
    connectInputs();
}

SettingsModel::~SettingsModel() {
    // The measurement belongs to the window; a sign-in goes on (its result still reaches the settings).
    usageTask_.cancel();
}

void SettingsModel::connectInputs() {
    // The model is the context object of these connections, so Qt removes them when it is
    // destroyed and the captured `this` is not used afterwards.
    const auto redraw = [this] { notify(); };
    connect(&config_, &AppConfig::tokenChanged, this, redraw);
    connect(&config_, &AppConfig::plexServerNameChanged, this, redraw);
    connect(&config_, &AppConfig::plexUsernameChanged, this, redraw);
    connect(&config_, &AppConfig::pmsURLStringChanged, this, redraw);
    connect(&config_, &AppConfig::rerankExistingChanged, this, redraw);
    connect(&config_, &AppConfig::allowTSChanged, this, redraw);
    connect(&config_, &AppConfig::rdKeyChanged, this, [this] {
        restartUsageIfKeyChanged();
        notify();
    });
    // Each distinct limit goes to the engines at once (the settings signal only a real change).
    connect(&config_, &AppConfig::cacheLimitGBChanged, this, [this] {
        if (engine_) engine_->sendCacheBudget();
        notify();
    });
    // The Quality tab's handler: after a change of level, never when the window first shows. (A change
    // of companion versions reaches the supervisor through its own handler, wherever it comes from.)
    connect(&config_, &AppConfig::qualityChanged, this, [this] {
        // Releases already picked are looked at again only when the rerank setting is on;
        // otherwise a new level just redraws the window.
        if (engine_ && config_.rerankExisting()) engine_->repickReleases(false);
        notify();
    });
    connect(&store_, &LibraryStore::titlesChanged, this, redraw);
    if (vm_) {
        connect(vm_, &QuillmoorViewModel::reachableChanged, this, redraw);
        connect(vm_, &QuillmoorViewModel::needsReauthChanged, this, redraw);
        connect(vm_, &QuillmoorViewModel::lastErrorChanged, this, redraw);
    }
    if (engine_) {
        connect(engine_, &EngineSupervisor::stateChanged, this, [this] {
            // The engine state is part of the usage key. A signal that leaves both the key and the
            // state as they were restarts nothing.
            restartUsageIfKeyChanged();
            notify();
        });
        connect(engine_, &EngineSupervisor::jobsChanged, this, redraw); // the link speed and its check
        connect(engine_, &EngineSupervisor::lastErrorChanged, this, redraw);
    }
}

QDateTime SettingsModel::now() const {
    return clock_->now();
}

void SettingsModel::setSelectedTab(Tab tab) {
    // Choosing the current tab again emits nothing, so a view that sets the tab from
    // selectedTabChanged does not loop.
    if (selectedTab_ == tab) return;
    selectedTab_ = tab;
    Q_EMIT selectedTabChanged(tab);
    notify();
}

void SettingsModel::shown() {
    // exchange returns the old flag: the first call goes on to measure and later ones return. The
    // flag must be set before the next call, which does nothing while it is false.
    if (std::exchange(shown_, true)) return;
    restartUsageIfKeyChanged();
}

// ---- usage

SettingsModel::UsageKey SettingsModel::usageKey() const {
    // Without an engine the state reads as stopped, so the key then changes only with the
    // Real-Debrid key.
    return UsageKey{config_.rdKey(), engine_ ? engine_->state() : EngineState::stopped};
}

void SettingsModel::restartUsageIfKeyChanged() {
    if (!shown_) return;
    const UsageKey key = usageKey();
    // runningKey_ is empty before the first run and so equals no key. It keeps its value after a
    // run ends, so the same key is not measured twice in a row.
    if (runningKey_ == key) return;
    runningKey_ = key;
    usageTask_.cancel();
    ++usageRuns_;
    QPointer<SettingsModel> self(this);
    usageTask_ = TaskHandle::start([self](CancelToken token) { return loadUsage(self, std::move(token)); });
}

QCoro::Task<void> SettingsModel::loadUsage(QPointer<SettingsModel> self, CancelToken token) {
    if (!self) co_return;
    self->isLoadingUsage_ = true;
    self->notify();

    // Everything the measurements need is read from the model before the first co_await, because
    // the model may be destroyed during any of the waits.
    const QString data = self->setup_.dataFolder;
    const QString films = data + QStringLiteral("/probe-cache");
    const QString series = data + QStringLiteral("/tv/probe-cache");
    const std::optional<QUrl> filmControl = self->config_.movieControlURL();
    const std::optional<QUrl> seriesControl = self->config_.tvControlURL();
    const QString key = self->config_.rdKey();
    const qint64 filmCount = self->store_.titlesByImdb().size();
    const qint64 episodeCount = self->store_.titlesByEpisodeKey().size();

    // The five measurements run side by side; they are gathered in order.
    auto filmDisk = UsageMetrics::diskBytes(films);
    auto seriesDisk = UsageMetrics::diskBytes(series);
    auto filmEngine = UsageMetrics::engineUsage(filmControl);
    auto seriesEngine = UsageMetrics::engineUsage(seriesControl);
    auto account = UsageMetrics::rdUser(key);
    const qint64 filmBytes = co_await filmDisk;
    const qint64 seriesBytes = co_await seriesDisk;
    const std::optional<UsageMetrics::EngineUsage> filmUsage = co_await filmEngine;
    const std::optional<UsageMetrics::EngineUsage> seriesUsage = co_await seriesEngine;
    std::optional<RDUserInfo> user = co_await account;
    // A cancelled run leaves isLoadingUsage_ set: the run that replaced it is still loading and
    // clears the flag itself.
    if (!self || token.isCancelled()) co_return;

    // The engine's own counts win. Without them the library supplies just the total: with no
    // answer and 12 films, titleCount is 12 and readyCount stays at its default. An empty library
    // leaves both unset.
    const auto pool = [](qint64 bytes, const std::optional<UsageMetrics::EngineUsage>& engine, qint64 library) {
        CachePoolUsage usage;
        usage.diskBytes = bytes;
        if (engine) {
            usage.readyCount = engine->readyCount;
            usage.titleCount = engine->titleCount;
        } else if (library > 0) {
            usage.titleCount = library;
        }
        return usage;
    };
    UsageSnapshot snapshot;
    snapshot.cache.movies = pool(filmBytes, filmUsage, filmCount);
    snapshot.cache.tv = pool(seriesBytes, seriesUsage, episodeCount);
    snapshot.rdUser = std::move(user);
    // The snapshot is replaced in one step, so the earlier figures stay readable until the new
    // ones are complete.
    self->usage_ = std::move(snapshot);
    self->isLoadingUsage_ = false;
    self->notify();
}

// ---- sign-in

void SettingsModel::startSignIn() {
    signInError_.reset();
    signingIn_ = true;
    waitingStep_.clear();
    QPointer<SettingsModel> self(this);
    SignIn signIn = setup_.signIn;
    const QString identifier = config_.clientIdentifier();
    // An earlier attempt keeps its lower number and so fails the generation test in signInTask:
    // its steps and its outcome no longer reach the window.
    const int generation = ++signInGeneration_;
    authTask_ = TaskHandle::start([self, signIn, identifier, generation](CancelToken token) {
        return signInTask(self, signIn, identifier, generation, std::move(token));
    });
    notify();
}

QCoro::Task<void> SettingsModel::signInTask(QPointer<SettingsModel> self, SignIn signIn, QString clientIdentifier,
                                            int generation, CancelToken token) {
    // The settings get a pointer of their own because the result is applied to them even when
    // `self` has become null.
    QPointer<AppConfig> config(self ? &self->config_ : nullptr);
    // Only the sign-in the window is following writes into it: one cancelled or superseded says nothing.
    const auto current = [&self, generation] {
        // The model must exist, the attempt must not have been cancelled (cancelSignIn empties
        // authTask_), and no later attempt may have begun.
        return self && self->authTask_ && self->signInGeneration_ == generation;
    };
    std::optional<AuthCoordinator::PlexSignInResult> result;
    std::optional<QString> failure;
    // Named, not temporaries inside the co_await (g++ 12 destroys those twice).
    std::function<void(const QString&)> status = [self, generation](const QString& step) {
        // Repeats the test instead of calling `current`, which refers to this coroutine's own
        // `self`. This callback is handed on to signIn and carries its own copies.
        if (self && self->authTask_ && self->signInGeneration_ == generation) {
            self->waitingStep_ = step;
            self->notify();
        }
    };
    try {
        QCoro::Task<AuthCoordinator::PlexSignInResult> running =
            signIn(std::move(clientIdentifier), std::move(status), token);
        // A cancellation leaves both result and failure empty, so it shows no error. Other
        // exceptions are turned into text here and shown further down, once the attempt is known
        // to be current.
        result = co_await running;
    } catch (const Cancelled&) {
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // A closed window does not stop the sign-in: what it found still goes into the settings.
    if (result && !token.isCancelled() && config) AuthCoordinator::applySignIn(*result, *config);
    if (!current()) co_return;
    if (failure) self->signInError_ = failure;
    self->signingIn_ = false;
    self->waitingStep_.clear();
    // With the handle gone, a late status callback fails its test and cannot bring the waiting
    // text back.
    self->authTask_.reset();
    self->notify();
}

void SettingsModel::cancelSignIn() {
    // The cancelled token keeps a result that still arrives from being applied to the settings.
    // Emptying the handle then stops the task from writing to the window, so the fields are reset
    // here and not by the task.
    if (authTask_) authTask_->cancel();
    authTask_.reset();
    signingIn_ = false;
    waitingStep_.clear();
    notify();
}

QString SettingsModel::plexHostLabel() const {
    if (!config_.plexServerName().isEmpty()) return config_.plexServerName();
    const QUrl url(config_.pmsURLString());
    if (url.isValid() && !url.host().isEmpty()) return url.host();
    return QStringLiteral("your server");
}

// ---- About

QString SettingsModel::appVersion() {
    const QString version = QStringLiteral(QM_VERSION);
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

QString SettingsModel::appBuild() {
#ifdef QM_BUILD
    return QStringLiteral(QM_BUILD);
#else
    return QStringLiteral("1");
#endif
}

QUrl SettingsModel::feedbackLink(const QString& version, const QString& build) {
    // Put together as text: the version and the build go in as they are.
    return QUrl(QStringLiteral("mailto:") + kSupportAddress + QStringLiteral("?subject=Quillmoor%20") + version +
                    QStringLiteral("%20(") + build + QStringLiteral(")%20feedback"),
                QUrl::TolerantMode);
}

void SettingsModel::sendFeedback() {
    // A missing opener counts as a failed attempt, so the address to copy is shown then too.
    const bool sent = setup_.openURL && setup_.openURL(feedbackLink(appVersion(), appBuild()));
    // exchange returns the previous state, so the window redraws only when the outcome differs: a
    // first failure notifies, a second one in a row does not.
    if (std::exchange(feedbackUnsent_, !sent) != !sent) notify();
}

} // namespace qm::settings
