/*
 * Holds the sheet's drafts and the progress of its two coroutines, sign-in and connect, and emits
 * changed after each step so a view can read everything again. The Plex step is worked out from
 * the flags and drafts, not stored. Each sign-in carries a generation number, and only the one
 * matching generation_ may write its outcome. Both coroutines can outlast the model, so they check
 * a QPointer after waiting before they touch a member.
 */
#include "shell/ConnectSheetModel.h"

#include <QPointer>

#include "session/ConnectGate.h"
#include "core/AppConfig.h"
#include "plex/PlexAuth.h"
#include "platform/Http.h"

namespace qm::shell {

namespace {
// The types with a message of their own are tried first; what() is the fallback for the rest.
QString errorText(const std::exception& error) {
    if (const auto* auth = dynamic_cast<const PlexAuth::AuthError*>(&error)) return auth->description();
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) return http->message();
    return QString::fromUtf8(error.what());
}
} // namespace

ConnectSheetModel::ConnectSheetModel(AppConfig& config, ConnectGate& gate, SignIn signIn, Connect connectAction,
                                     QObject* parent)
    : QObject(parent), config_(config), gate_(gate), signIn_(std::move(signIn)),
      connect_(std::move(connectAction)) {}

ConnectSheetModel::~ConnectSheetModel() {
    disappeared();
}

void ConnectSheetModel::appeared() {
    draftKey_ = config_.rdKey();
    Q_EMIT changed();
}

// Leaves generation_ alone, unlike cancelSignIn(), so if the model lives on, the ending task
// itself clears the waiting state.
void ConnectSheetModel::disappeared() {
    if (authTask_) authTask_->cancel();
}

// A sign-in under way wins over an account already there.
ConnectSheetModel::PlexStep ConnectSheetModel::plexStep() const {
    if (signingIn_) return PlexStep::waiting;
    if (draftPlex_ || config_.isPlexConnected()) return PlexStep::account;
    return PlexStep::offer;
}

void ConnectSheetModel::setDraftKey(const QString& key) {
    if (key == draftKey_) return;
    draftKey_ = key;
    Q_EMIT changed();
}

bool ConnectSheetModel::canConnect() const {
    // The same trimming as the stored key gets, so a token of blanks and line breaks never connects.
    return (draftPlex_ || config_.isPlexConnected()) && !draftKey_.trimmed().isEmpty();
}

QString ConnectSheetModel::accountName() const {
    return draftPlex_ ? draftPlex_->username : config_.plexUsername();
}

// A draft without a server name gives "Plex Server", not the stored name. host() leaves out scheme
// and port.
QString ConnectSheetModel::serverLine() const {
    QString name = draftPlex_ ? draftPlex_->serverName : config_.plexServerName();
    if (name.isEmpty()) name = QStringLiteral("Plex Server");
    QString host;
    if (draftPlex_) host = QUrl(draftPlex_->pmsURL).host();
    if (host.isEmpty()) host = QUrl(config_.pmsURLString()).host();
    return host.isEmpty() ? name : name + QStringLiteral(" \u00b7 ") + host;
}

QString ConnectSheetModel::avatarInitial() const {
    const QString name = accountName();
    return name.isEmpty() ? QString() : name.left(1).toUpper();
}

void ConnectSheetModel::startSignIn() {
    signInError_.reset();
    signingIn_ = true;
    // If run 4 is still going, this makes 5 the current one, and whatever run 4 reports later is
    // dropped.
    const quint64 generation = ++generation_;
    Q_EMIT changed();
    QPointer<ConnectSheetModel> self(this);
    authTask_ = TaskHandle::start([self, generation](CancelToken token) -> QCoro::Task<void> {
        if (self) co_await self->runPlexSignIn(generation, token);
    });
}

QCoro::Task<void> ConnectSheetModel::runPlexSignIn(quint64 generation, CancelToken token) {
    QPointer<ConnectSheetModel> self(this);
    // Only the newest sign-in may touch the sheet: one cancelled or superseded changes nothing.
    const auto current = [self, generation] { return self && self->generation_ == generation; };
    const auto status = [self, current](const QString& text) {
        if (!current()) return;
        self->waitingStep_ = text;
        Q_EMIT self->changed();
    };
    std::optional<PlexSignInResult> result;
    std::optional<QString> failure;
    try {
        // A copy in the coroutine's frame, so the function being awaited survives the model's
        // destruction.
        const SignIn signIn = signIn_;
        result = co_await signIn(status, token);
    } catch (const Cancelled&) {
        // Cancelled: nothing is shown.
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // Has to come before any member is used: the model may be gone by now.
    if (!current()) co_return;
    // Only a success replaces the draft; a failed or cancelled attempt keeps the earlier one.
    if (result) draftPlex_ = std::move(result);
    signInError_ = failure;
    signingIn_ = false;
    waitingStep_.clear();
    authTask_.reset();
    Q_EMIT changed();
}

void ConnectSheetModel::cancelSignIn() {
    if (authTask_) authTask_->cancel();
    authTask_.reset();
    ++generation_; // the cancelled sign-in, when it ends, adds nothing
    // Cleared here because the cancelled run returns before reaching its own clean-up.
    signingIn_ = false;
    waitingStep_.clear();
    Q_EMIT changed();
}

// Signs out of the settings at once, without waiting for "Connect"; the token draft stays.
void ConnectSheetModel::switchAccount() {
    draftPlex_.reset();
    config_.signOut();
    Q_EMIT changed();
}

void ConnectSheetModel::notNow() {
    if (connecting_) return;
    gate_.setPresented(false);
}

QCoro::Task<void> ConnectSheetModel::connect() {
    if (connecting_ || !canConnect()) co_return;
    QPointer<ConnectSheetModel> self(this);
    // Set before the first wait, so a second click returns at the check above.
    connecting_ = true;
    Q_EMIT changed();
    const Connect run = connect_;
    // Both drafts are passed by value, so typing during the run does not alter what is being
    // connected.
    co_await run(draftPlex_, draftKey_);
    if (!self) co_return;
    connecting_ = false;
    Q_EMIT changed();
}

} // namespace qm::shell
