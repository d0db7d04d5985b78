/*
 * Signs in to Plex, checks a Real-Debrid key and sets up the film section, keeping no state
 * between calls. A sign-in runs strictly in sequence, since each request needs an earlier answer:
 * PIN, token, server, account name. Its result is only returned; the settings change when the
 * caller passes it to applySignIn, so a sign-in that throws leaves them untouched. The key check
 * and the section set-up absorb request failures instead of passing them on.
 */
#include "session/AuthCoordinator.h"

#include "core/AppConfig.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "plex/PlexAuth.h"
#include "platform/Http.h"
#include "resolve/ResolveEndpoints.h"

namespace qm {

QCoro::Task<AuthCoordinator::PlexSignInResult>
AuthCoordinator::signInWithPlex(QString clientIdentifier, std::function<void(const QString&)> status,
                                std::function<void(const QUrl&)> openURL, CancelToken cancel, Clock* clock) {
    // Captures `status` by reference, which holds across the awaits because the by-value parameter
    // lives in the coroutine frame.
    const auto say = [&status](const QString& text) {
        if (status) status(text);
    };
    const PlexAuth auth(QString(), clock);

    say(QStringLiteral("Requesting Plex PIN…"));
    const PlexAuth::PinResponse pin = co_await auth.createPin(clientIdentifier, cancel);

    say(QStringLiteral("Waiting for browser sign-in…"));
    // The page gets the PIN's code, while the poll below asks by its id.
    if (openURL) openURL(PlexAuth::authURL(clientIdentifier, pin.code));
    const QString token = co_await auth.pollForToken(pin.id, clientIdentifier, cancel);

    say(QStringLiteral("Discovering Plex server…"));
    const PlexAuth::Server server =
        co_await auth.discoverServer(token, clientIdentifier, std::nullopt, false, cancel);

    say(QStringLiteral("Fetching account info…"));
    QString username;
    const QUrl address(server.address, QUrl::StrictMode);
    // A relative address such as "host/path" is valid but has no scheme, so the name request is
    // skipped and the username stays empty.
    if (address.isValid() && !address.scheme().isEmpty()) {
        try {
            const PMSClient client(address, server.accessToken.value_or(token), clientIdentifier, clock);
            const PMSClient::Identity identity = co_await client.identity(cancel);
            username = identity.myPlexUsername.value_or(QString());
        } catch (const Cancelled&) {
            // Rethrown ahead of the broad handler, which could otherwise turn a cancel into a
            // finished sign-in without a name.
            throw;
        } catch (const std::exception&) {
            // The account name is a nicety: the sign-in stands without it.
        }
    }
    // The server token stays empty when the server gave none, although the identity request above
    // fell back to the account token.
    co_return PlexSignInResult{token, server.accessToken.value_or(QString()), server.address, server.name,
                               username};
}

void AuthCoordinator::applySignIn(const PlexSignInResult& result, AppConfig& config) {
    config.setToken(result.token);
    config.setServerToken(result.serverToken);
    config.setPmsURLString(result.pmsURL);
    config.setPlexServerName(result.serverName);
    config.setPlexUsername(result.username);
}

QCoro::Task<AuthCoordinator::RealDebridKeyCheck> AuthCoordinator::verifyRealDebridKey(QString key) {
    RealDebridKeyCheck found;
    if (key.isEmpty()) co_return found;
    const QString host = QUrl(resolveEndpoints::realDebridBase()).host();
    try {
        const RDClient client(key);
        found.account = co_await client.user();
    } catch (const HttpError& error) {
        // No answer at all: nothing is known of the key.
        if (error.kind() == HttpError::Case::Network || error.kind() == HttpError::Case::IdleTimeout ||
            error.kind() == HttpError::Case::Deadline)
            found.unreachableHost = host;
    } catch (const RDClient::RDError& error) {
        // A 503 names the host as unreachable; a 401 leaves both fields empty, so the key counts
        // as not accepted.
        if (error.errorCase() == RDClient::RDError::Case::http && error.status() >= 500)
            found.unreachableHost = host;
    } catch (const std::exception&) {
        // A reply that does not decode: the key cannot be confirmed.
    }
    co_return found;
}

QCoro::Task<std::optional<RDUserInfo>> AuthCoordinator::checkRealDebridKey(QString key) {
    co_return (co_await verifyRealDebridKey(std::move(key))).account;
}

QCoro::Task<void> AuthCoordinator::ensurePlexLibrary(const AppConfig& config, Clock* clock) {
    const std::optional<PMSClient> client = pmsClient(config, clock);
    if (!client) co_return;
    try {
        co_await client->ensureSection(QStringLiteral("Quillmoor"), libraryFolderPath(LibraryKind::movie),
                                       LibraryKind::movie);
    } catch (const std::exception&) {
        // The engine's start makes sure of the section again.
    }
}

} // namespace qm
