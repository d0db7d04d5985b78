#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "resolve/RDClient.h"

namespace qm {

class AppConfig;

// The account operations of the connect sheet and the Connection settings: the Plex sign-in by PIN in
// the user's browser, writing its result into the settings, the check of a Real-Debrid key, and the
// program's film section on the user's server. No state; main thread.
class AuthCoordinator {
  public:
    // What a sign-in found; it reaches the settings only through applySignIn.
    struct PlexSignInResult {
        QString token;
        QString serverToken; // the server's own access token; empty: it takes the account token
        QString pmsURL;
        QString serverName;
        QString username; // empty when the server did not say
        friend bool operator==(const PlexSignInResult&, const PlexSignInResult&) = default;
    };

    // Creates a PIN at the Plex account service, opens its sign-in page with `openURL` (the user's
    // browser), waits for the token (every 1.5 s, at most 120 s), finds the user's server and reads the
    // account name from it. `status` hears "Requesting Plex PIN…", "Waiting for browser sign-in…",
    // "Discovering Plex server…" and "Fetching account info…", each just before its step. Throws the
    // account service's PlexAuth::AuthError, HttpError, or Cancelled; an account name that cannot be read
    // is left empty.
    static QCoro::Task<PlexSignInResult> signInWithPlex(QString clientIdentifier,
                                                        std::function<void(const QString&)> status,
                                                        std::function<void(const QUrl&)> openURL,
                                                        CancelToken cancel = {}, Clock* clock = nullptr);
    // Tokens, server address, server name and user name, each through its setter.
    static void applySignIn(const PlexSignInResult& result, AppConfig& config);

    // What the check of a Real-Debrid key found: the key's account, or that the service could not be
    // reached (which says nothing of the key); neither: the service did not take the key.
    struct RealDebridKeyCheck {
        std::optional<RDUserInfo> account;
        std::optional<QString> unreachableHost; // the account service's host
        friend bool operator==(const RealDebridKeyCheck&, const RealDebridKeyCheck&) = default;
    };
    // The Real-Debrid account behind a key (GET user through the Real-Debrid client). An empty key gives
    // nothing without a request. A connection that fails or times out, or a server error (5xx), is the
    // host being unreachable; any other failure (a refused key, a reply that does not decode) gives
    // nothing. Never throws. Main thread.
    static QCoro::Task<RealDebridKeyCheck> verifyRealDebridKey(QString key);
    // The account alone: nothing for every failure alike.
    static QCoro::Task<std::optional<RDUserInfo>> checkRealDebridKey(QString key);

    // A films section named "Quillmoor" on the film engine's library folder unless the server already has
    // a section there. Nothing without a usable server address and token; failures are dropped.
    static QCoro::Task<void> ensurePlexLibrary(const AppConfig& config, Clock* clock = nullptr);
};

} // namespace qm
