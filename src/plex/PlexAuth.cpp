/*
 * Signs a user in to a Plex account by PIN and then finds a media server of that account that can
 * be reached from here. The calls follow one another: createPin obtains an id and a code, authURL
 * makes the page address where the user approves the code, pollForToken reads the PIN by its id
 * until it carries a token, and discoverServer uses that token to list, order and probe the
 * servers. The object holds only the account service's address and a clock, so the caller carries
 * the id, code, token and client identifier from step to step.
 */
#include "plex/PlexAuth.h"

#include <QHostAddress>

#include "platform/Http.h"
#include "plex/PlexDecoding.h"
#include "plex/PlexEndpoints.h"
#include "plex/PlexRequests.h"

namespace qm {

using namespace plexDecoding;

PlexAuth::AuthError::AuthError(Case c, int status) : case_(c), status_(status) {
    text_ = description().toUtf8();
}

QString PlexAuth::AuthError::description() const {
    switch (case_) {
    case Case::http:
        return QStringLiteral("Plex returned HTTP ") + QString::number(status_);
    case Case::timeout:
        return QStringLiteral("Sign-in timed out \u2014 try again.");
    case Case::noServer:
        return QStringLiteral("No Plex Media Server found on your account.");
    case Case::noReachableServer:
        return QStringLiteral("Found servers but none are reachable from this machine.");
    }
    return {};
}

// An empty address selects the default account service. A null clock is allowed; pollForToken then
// falls back to Clock::shared().
PlexAuth::PlexAuth(QString plexTV, Clock* clock)
    : plexTV_(plexTV.isEmpty() ? plexEndpoints::plexTV() : std::move(plexTV)), clock_(clock) {}

// The token is optional because a PIN has none until the user approves it; pollForToken relies on
// that to tell a waiting PIN from an approved one.
PlexAuth::PinResponse PlexAuth::decodePin(const QByteArray& body) {
    const QJsonObject o = json::parseObject(body);
    return PinResponse{json::requireInteger(o, key("id")), json::requireString(o, key("code")),
                       json::optionalString(o, key("authToken"))};
}

QList<PlexAuth::DeviceResponse> PlexAuth::decodeDevices(const QByteArray& body) {
    return json::decodeObjects(json::parseArray(body), [](const QJsonObject& d) {
        DeviceResponse device;
        device.name = json::requireString(d, key("name"));
        device.provides = json::requireString(d, key("provides"));
        device.connections = json::requireArrayOf(d, key("connections"), [](const QJsonValue& v) {
            const QJsonObject c = json::toObject(v);
            return ConnectionResponse{json::requireString(c, key("uri")), json::requireBool(c, key("local"))};
        });
        device.clientIdentifier = json::optionalString(d, key("clientIdentifier"));
        // Kept optional so that discoverServer can tell a missing value, which it takes as owned,
        // from an explicit false.
        device.owned = json::optionalBool(d, key("owned"));
        device.accessToken = json::optionalString(d, key("accessToken"));
        return device;
    });
}

// Decides which hosts discoverServer may probe over plain http. Names are not resolved: apart from
// "localhost" and names ending in ".local", only a literal address can count as local.
bool PlexAuth::isLocalHost(const QString& host) {
    const QString name = host.toLower();
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".local"))) return true;
    const QHostAddress address(host);
    if (address.isNull()) return false;
    if (address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast()) return true;
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    if (!v4) return false;
    return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

namespace {

// Requests to the account service and probes of a server: never the token unless `token` is given.
HttpRequest accountRequest(QUrl url, QByteArray method, Millis timeout, qint64 cap,
                           const QString& clientIdentifier, const std::optional<QString>& token) {
    HttpRequest request = plexRequests::bounded(std::move(url), std::move(method), timeout, cap);
    request.header("Accept", "application/json");
    request.header("X-Plex-Client-Identifier", clientIdentifier.toUtf8());
    request.header("X-Plex-Product", plexRequests::kProduct);
    if (token) request.header("X-Plex-Token", token->toUtf8());
    return request;
}

std::optional<QString> identityOf(const QByteArray& body) {
    return orEmpty([&] { return json::optionalString(mediaContainer(body), key("machineIdentifier")); });
}

// Lower ranks are tried first: local https 0, remote https 1, local http 2, remote http 3.
// Encryption thus outweighs nearness.
int connectionRank(const PlexAuth::ConnectionResponse& c) {
    const bool https = c.uri.startsWith(QLatin1String("https"));
    if (c.local) return https ? 0 : 2;
    return https ? 1 : 3;
}

} // namespace

QCoro::Task<PlexAuth::PinResponse> PlexAuth::createPin(QString clientIdentifier, CancelToken cancel) const {
    const PlexAuth self = *this;
    HttpClient http(nullptr, self.clock_);
    const HttpResponse response =
        co_await http.send(accountRequest(QUrl(self.plexTV_ + QStringLiteral("/pins?strong=true")), "POST",
                                          kAccountTimeout, kPinCap, clientIdentifier, std::nullopt),
                           std::move(cancel));
    if (!response.isSuccess()) throw AuthError::http(response.status);
    co_return decodePin(response.body);
}

// The parameters stand after the "#", so they form the fragment, which a browser keeps to itself
// and does not send with the page request.
QUrl PlexAuth::authURL(const QString& clientIdentifier, const QString& code) {
    return QUrl(plexEndpoints::webApp() + QStringLiteral("/auth#?clientID=") + clientIdentifier +
                    QStringLiteral("&code=") + code +
                    QStringLiteral("&context%5Bdevice%5D%5Bproduct%5D=Quillmoor"),
                QUrl::TolerantMode);
}

// Ends in just three ways: the token is returned, the time limit throws, or cancellation throws.
// Failed reads merely cost a round.
QCoro::Task<QString> PlexAuth::pollForToken(qint64 pinId, QString clientIdentifier,
                                            CancelToken cancel) const {
    const PlexAuth self = *this;
    Clock& clock = self.clock_ ? *self.clock_ : Clock::shared();
    // Measured on the monotonic clock, so a change of the system time neither shortens nor extends
    // the wait.
    const Millis deadline = clock.monotonic() + kPollLimit;
    const QUrl url(self.plexTV_ + QStringLiteral("/pins/") + QString::number(pinId));
    HttpClient http(nullptr, self.clock_);
    for (;;) {
        // Tested only at the start of a round, so the last pause and read may run past the limit.
        if (clock.monotonic() >= deadline) throw AuthError::timeout();
        cancel.throwIfCancelled();
        try {
            // The exception from the pause is dropped because the check right after it decides
            // whether the caller really cancelled.
            co_await clock.sleep(kPollPause, cancel);
        } catch (const Cancelled&) {
        }
        cancel.throwIfCancelled();
        try {
            const HttpResponse response = co_await http.send(
                accountRequest(url, "GET", kAccountTimeout, kPinCap, clientIdentifier, std::nullopt), cancel);
            const PinResponse pin = decodePin(response.body);
            // An empty token is treated like a missing one, and the polling goes on.
            if (pin.authToken && !pin.authToken->isEmpty()) co_return *pin.authToken;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            // Not approved yet, or not readable this time: read it again after the next pause.
        }
    }
}

// Gives the identifier of the server running on this machine, or none when the request fails.
// discoverServer uses it only to order its candidates, so a failure here must not end the search.
QCoro::Task<std::optional<QString>> PlexAuth::localServerCheck(CancelToken cancel) const {
    const PlexAuth self = *this;
    HttpRequest request =
        plexRequests::bounded(plexEndpoints::localServerIdentity(), "GET", kLocalCheckTimeout, kIdentityCap);
    request.header("Accept", "application/json");
    HttpClient http(nullptr, self.clock_);
    try {
        const HttpResponse response = co_await http.send(std::move(request), std::move(cancel));
        co_return identityOf(response.body);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// The account token goes to the account service alone. The result carries the server's own access
// token, which may be missing.
QCoro::Task<PlexAuth::Server> PlexAuth::discoverServer(QString token, QString clientIdentifier,
                                                       std::optional<QString> preferredName,
                                                       bool onlyPreferred, CancelToken cancel) const {
    const PlexAuth self = *this;
    HttpClient http(nullptr, self.clock_);
    const HttpResponse response = co_await http.send(
        accountRequest(QUrl(self.plexTV_ + QStringLiteral("/resources?includeHttps=1&includeRelay=1")), "GET",
                       kAccountTimeout, kResourcesCap, clientIdentifier, token),
        cancel);
    if (!response.isSuccess()) throw AuthError::http(response.status);
    QList<DeviceResponse> servers;
    for (const DeviceResponse& device : decodeDevices(response.body)) {
        // The roles are compared as whole entries: "client,server" qualifies, while a longer word
        // containing "server" does not.
        const QStringList roles = device.provides.split(u',');
        if (roles.contains(QStringLiteral("server")) && device.owned.value_or(true)) servers.append(device);
    }
    const bool named = preferredName && !preferredName->isEmpty();
    // onlyPreferred has no effect without a preferred name.
    if (named && onlyPreferred)
        servers.removeIf([&](const DeviceResponse& d) { return d.name != *preferredName; });
    if (servers.isEmpty()) throw AuthError::noServer();
    if (named)
        std::stable_sort(servers.begin(), servers.end(),
                         [&](const DeviceResponse& a, const DeviceResponse& b) {
                             return a.name == *preferredName && b.name != *preferredName;
                         });
    // This later sort outranks the one by name, and stability keeps the earlier order among the
    // rest. With A, B and C, where B is preferred and C runs on this machine, the first sort gives
    // B, A, C and this one C, B, A.
    if (const auto here = co_await self.localServerCheck(cancel))
        std::stable_sort(servers.begin(), servers.end(),
                         [&](const DeviceResponse& a, const DeviceResponse& b) {
                             return a.clientIdentifier == *here && b.clientIdentifier != *here;
                         });

    for (const DeviceResponse& server : servers) {
        // A server that names no machine identifier cannot be proved, so it is never chosen.
        if (!server.clientIdentifier) continue;
        QList<ConnectionResponse> connections = server.connections;
        std::stable_sort(connections.begin(), connections.end(),
                         [](const auto& a, const auto& b) { return connectionRank(a) < connectionRank(b); });
        for (const ConnectionResponse& connection : connections) {
            const QUrl base(connection.uri, QUrl::StrictMode);
            if (!base.isValid() || base.host().isEmpty()) continue;
            const QString scheme = base.scheme().toLower();
            // Plain http is accepted only for a local host, judged by the address itself and not
            // by the connection's own local flag.
            if (scheme != QLatin1String("https") &&
                !(scheme == QLatin1String("http") && isLocalHost(base.host())))
                continue;
            QUrl probe = base;
            QString path = probe.path();
            // Without this, a base ending in a slash would be probed at "//identity".
            if (path.endsWith(u'/')) path.chop(1);
            probe.setPath(path + QStringLiteral("/identity"));
            try {
                // The probe goes out without a token, since the machine has not yet shown which
                // server it is.
                const HttpResponse answer = co_await http.send(
                    accountRequest(probe, "GET", kProbeTimeout, kIdentityCap, clientIdentifier, std::nullopt),
                    cancel);
                // An answer without an identifier cannot match, because servers lacking one were
                // skipped above. The original address is returned, not the probe's, so the
                // "/identity" path does not reach the caller.
                if (answer.isSuccess() && identityOf(answer.body) == server.clientIdentifier)
                    co_return Server{connection.uri, server.name, server.accessToken};
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception&) {
                // Dead, too slow or not an answer: the next connection.
            }
        }
    }
    // Reached when the account has servers but no connection answered with the expected
    // identifier; noServer above covers an empty list.
    throw AuthError::noReachableServer();
}

} // namespace qm
