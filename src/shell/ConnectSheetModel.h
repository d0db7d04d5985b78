#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "session/AuthCoordinator.h"
#include "platform/Tasks.h"

namespace qm {
class AppConfig;
class ConnectGate;
} // namespace qm

namespace qm::shell {

// The connect sheet apart from its widgets. It works on drafts: a Plex sign-in made here and the token
// typed here reach the settings only through "Connect"; "Not now" drops both and the action waiting at
// the connect gate. A sign-in superseded by a newer one, or cancelled, changes nothing. Main thread.
class ConnectSheetModel : public QObject {
    Q_OBJECT
  public:
    using PlexSignInResult = AuthCoordinator::PlexSignInResult;
    // The Plex sign-in (status texts to the callback); the program's is AuthCoordinator::signInWithPlex
    // with the settings' client identifier and the browser.
    using SignIn = std::function<QCoro::Task<PlexSignInResult>(std::function<void(const QString&)> status,
                                                               CancelToken token)>;
    // What "Connect" does with the drafts: AppServices::connect.
    using Connect = std::function<QCoro::Task<void>(std::optional<PlexSignInResult> signIn, QString key)>;

    enum class PlexStep { offer, waiting, account };

    ConnectSheetModel(AppConfig& config, ConnectGate& gate, SignIn signIn, Connect connectAction,
                      QObject* parent = nullptr);
    ~ConnectSheetModel() override;

    // The sheet came on screen: the token field starts from the stored token.
    void appeared();
    // The sheet left the screen: a sign-in under way ends.
    void disappeared();

    PlexStep plexStep() const;
    bool signingIn() const { return signingIn_; }
    const QString& waitingStep() const { return waitingStep_; }
    const std::optional<QString>& signInError() const { return signInError_; }
    bool connecting() const { return connecting_; }
    const QString& draftKey() const { return draftKey_; }
    void setDraftKey(const QString& key);
    const std::optional<PlexSignInResult>& draftPlex() const { return draftPlex_; }

    // A sign-in (drafted or stored) and a token that is not blank: spaces, tabs and line breaks alike.
    bool canConnect() const;
    // The draft's account name, else the stored one.
    QString accountName() const;
    // "Den · 192.168.1.20": the server's name ("Plex Server" when it has none) and its host when known.
    QString serverLine() const;
    // The account name's first character, upper-cased; empty without a name.
    QString avatarInitial() const;

    void startSignIn();
    void cancelSignIn();
    void switchAccount();
    // "Not now" and Escape; nothing while connecting.
    void notNow();
    QCoro::Task<void> connect();

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> runPlexSignIn(quint64 generation, CancelToken token);

    AppConfig& config_;
    ConnectGate& gate_;
    SignIn signIn_;
    Connect connect_;
    bool signingIn_ = false;
    QString waitingStep_;
    std::optional<QString> signInError_;
    std::optional<TaskHandle> authTask_;
    quint64 generation_ = 0; // of the sign-in whose outcome may still be shown
    bool connecting_ = false;
    QString draftKey_;
    std::optional<PlexSignInResult> draftPlex_;
};

} // namespace qm::shell
