/*
 * Talks to a running engine over its HTTP control address. Each call builds its address with
 * appendingPath or is handed one, makes a request through controlRequest and sends it through
 * exchange, which turns a failure into an absent reply. Questions such as status, adopt, healthz
 * and reload give back what the reply says; the other commands end in postJson, which drops the
 * reply, so their callers never learn whether they arrived. The owners' tokens are the one state
 * shared between calls: setOwnerToken has to come before the requests that are to carry the token.
 */
#include "engine/EngineStatusClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/Http.h"
#include "platform/Json.h"

namespace qm::EngineStatusClient {

namespace {

// The owners' tokens by control address.
struct OwnerTokens {
    // Held for each lookup and change of byAddress; the lookup returns a copy, so no reference
    // into the map outlives the lock.
    std::mutex lock;
    QHash<QString, QString> byAddress;
};
OwnerTokens& ownerTokens() {
    static OwnerTokens tokens;
    return tokens;
}
QString addressOf(const QUrl& url) {
    return url.host().toLower() + u':' +
           QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}
QString ownerTokenFor(const QUrl& url) {
    OwnerTokens& tokens = ownerTokens();
    std::lock_guard guard(tokens.lock);
    return tokens.byAddress.value(addressOf(url));
}

void authorize(HttpRequest& request, const QString& token) {
    if (!token.isEmpty()) request.header("Authorization", "Bearer " + token.toUtf8());
}

// A request to the engine: its time-out is its whole deadline, its reply is read up to `maxBytes`, and a
// redirect is never followed off the engine. It carries the owner's token unless it is the health check.
HttpRequest controlRequest(QUrl url, QByteArray method, int timeoutMs, qint64 maxBytes, bool owned = true) {
    // Looked up before `url` is moved into the request below.
    const QString token = owned ? ownerTokenFor(url) : QString();
    HttpRequest request(std::move(url), HttpLimits{Millis(timeoutMs), maxBytes}, std::move(method));
    request.redirects = HttpRequest::Redirects::Manual;
    // An engine that is not running (yet) is an expected answer here, not a failure to log.
    request.logFailure = false;
    authorize(request, token);
    return request;
}

// The reply, or nothing when the exchange failed (refused, timed out, too large, cancelled).
QCoro::Task<std::optional<HttpResponse>> exchange(HttpRequest request, HttpClient* http, CancelToken token) {
    try {
        // Lives in the coroutine's frame, so it stays valid across the suspension when the caller
        // passed no client.
        HttpClient fallback;
        HttpClient& client = http ? *http : fallback;
        // Awaited here instead of handing the task on, because only then does an exception from
        // the exchange surface inside this try block.
        co_return co_await client.send(std::move(request), std::move(token));
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QJsonArray sortedNames(const QSet<QString>& names) {
    // A QSet has no fixed order; sorting makes equal sets give equal bodies.
    QStringList list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return QJsonArray::fromStringList(list);
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The bodies, built outside the coroutines (g++ 12 mishandles braced lists inside them).
QByteArray adoptBody(qint32 pid, const QString& ownerToken) {
    QJsonObject body{{QStringLiteral("pid"), pid}};
    if (!ownerToken.isEmpty()) body.insert(QStringLiteral("token"), ownerToken);
    return compact(body);
}

// The process id a health answer names, when it names one.
std::optional<qint64> healthPid(const QByteArray& body) {
    // A body that is not JSON, or not an object, ends up as an empty object here, so it counts as
    // naming no process.
    const QJsonValue pid = QJsonDocument::fromJson(body).object().value(QLatin1String("pid"));
    if (!pid.isDouble()) return std::nullopt;
    // A number with a fraction gives 0, which equals no engine's process id.
    return pid.toInteger();
}

QByteArray namesBody(const QSet<QString>& names) {
    return compact({{QStringLiteral("names"), sortedNames(names)}});
}

// Nothing when a resume point is not a finite number (JSON has no way to write it).
std::optional<QByteArray> prewarmBody(const PrewarmBody& body) {
    QJsonObject resume;
    for (auto it = body.resume.cbegin(); it != body.resume.cend(); ++it) {
        // One such value gives up the whole body, not just its own resume point.
        if (!std::isfinite(it.value())) return std::nullopt;
        resume.insert(it.key(), it.value());
    }
    return compact({{QStringLiteral("names"), sortedNames(body.names)}, {QStringLiteral("resume"), resume}});
}

std::optional<QByteArray> budgetBody(double cacheGB) {
    if (!std::isfinite(cacheGB)) return std::nullopt;
    return compact({{QStringLiteral("cache_gb"), cacheGB}});
}

QByteArray playbackBody(bool active) {
    return compact({{QStringLiteral("active"), active}});
}

// A body to send: absent bytes stand for one that could not be encoded.
struct JsonBody {
    std::optional<QByteArray> bytes;
};

QCoro::Task<void> postJson(std::optional<QUrl> url, std::optional<JsonBody> body, HttpClient* http,
                           CancelToken token) {
    // Without a usable address nothing is sent, and the caller is not told.
    if (!url || !url->isValid()) co_return;
    HttpRequest request = controlRequest(*url, "POST", kCommandTimeoutMs, kSmallReplyMaxBytes);
    // No body at all means no content type either, as for a command whose names are in its query.
    // A body whose bytes are absent still goes out, with the JSON content type and empty content.
    if (body) {
        request.header("Content-Type", "application/json");
        if (body->bytes) request.body = *body->bytes;
    }
    co_await exchange(std::move(request), http, std::move(token));
}

} // namespace

void setOwnerToken(const QUrl& controlURL, const QString& token) {
    OwnerTokens& tokens = ownerTokens();
    std::lock_guard guard(tokens.lock);
    // An empty token forgets the address, so later requests to it carry no Authorization header.
    if (token.isEmpty())
        tokens.byAddress.remove(addressOf(controlURL));
    else
        tokens.byAddress.insert(addressOf(controlURL), token);
}

// Throws JsonError when `version` or `rd_key_sha256` is missing, while `pid` may be left out;
// adopt turns that error into an absent result.
Adoption Adoption::fromJson(const QByteArray& bytes) {
    const QJsonObject o = json::parseObject(bytes);
    Adoption a;
    if (const auto pid = json::optionalInteger(o, QStringLiteral("pid"))) {
        // Checked before narrowing: 2147483648, one past the largest qint32, would otherwise turn
        // into a negative id.
        if (*pid < std::numeric_limits<qint32>::min() || *pid > std::numeric_limits<qint32>::max())
            throw json::JsonError(QStringLiteral("out of range for a process id"), QStringLiteral("pid"));
        a.pid = qint32(*pid);
    }
    a.version = json::requireString(o, QStringLiteral("version"));
    a.rdKeySha256 = json::requireString(o, QStringLiteral("rd_key_sha256"));
    return a;
}

QUrl appendingPath(const QUrl& base, const QString& path) {
    QUrl url = base;
    QString basePath = url.path();
    // Exactly one slash joins the two: an empty base path gives "/status", and "/x" and "/x/" both
    // give "/x/status". So `path` must not start with a slash itself.
    if (!basePath.endsWith(QLatin1Char('/'))) basePath += QLatin1Char('/');
    url.setPath(basePath + path);
    return url;
}

std::optional<QUrl> appendingPath(const std::optional<QUrl>& base, const QString& path) {
    if (!base || !base->isValid()) return std::nullopt;
    return appendingPath(*base, path);
}

QCoro::Task<std::optional<EngineStatusPayload>> status(std::optional<QUrl> controlURL, HttpClient* http,
                                                       CancelToken token) {
    const auto url = appendingPath(controlURL, QStringLiteral("status"));
    if (!url) co_return std::nullopt;
    const auto reply =
        co_await exchange(controlRequest(*url, "GET", kStatusTimeoutMs, kStatusMaxBytes), http, token);
    // The HTTP status plays no part here; whether the body parses as a payload decides the result.
    if (!reply) co_return std::nullopt;
    try {
        co_return EngineStatusPayload::fromJson(reply->body);
    } catch (const json::JsonError&) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Adoption>> adopt(std::optional<QUrl> controlURL, qint32 pid, HttpClient* http,
                                           CancelToken token, QString ownerToken) {
    const auto url = appendingPath(controlURL, QStringLiteral("control/adopt"));
    if (!url) co_return std::nullopt;
    // Exactly one source supplies the Authorization header. With an `ownerToken` the stored one is
    // not looked up and the given one is added below; with an empty one the stored token is used
    // and the authorize call below adds nothing. The token is not stored here: later requests
    // carry it only after setOwnerToken.
    HttpRequest request =
        controlRequest(*url, "POST", kAdoptTimeoutMs, kSmallReplyMaxBytes, ownerToken.isEmpty());
    authorize(request, ownerToken);
    request.header("Content-Type", "application/json");
    request.body = adoptBody(pid, ownerToken);
    const auto reply = co_await exchange(std::move(request), http, token);
    if (!reply || reply->status != 200) co_return std::nullopt;
    try {
        co_return Adoption::fromJson(reply->body);
    } catch (const json::JsonError&) {
    }
    co_return std::nullopt;
}

QCoro::Task<bool> healthz(std::optional<QUrl> controlURL, HttpClient* http, CancelToken token,
                          std::optional<qint64> enginePid) {
    const auto url = appendingPath(controlURL, QStringLiteral("healthz"));
    if (!url) co_return false;
    const auto reply = co_await exchange(
        controlRequest(*url, "GET", kHealthTimeoutMs, kSmallReplyMaxBytes, false), http, token);
    if (!reply || reply->status != 200) co_return false;
    // Without an expected id, status 200 is enough. With one, only an answer naming another
    // process fails: for 4321, a reply with pid 4321 or with no pid is true, and one with pid 99
    // is false. That tells the expected engine from another one answering at the same address.
    if (!enginePid) co_return true;
    const std::optional<qint64> named = healthPid(reply->body);
    co_return !named || *named == *enginePid;
}

QCoro::Task<std::optional<ReloadReply>> reload(std::optional<QUrl> controlURL, HttpClient* http,
                                               CancelToken token) {
    const auto url = appendingPath(controlURL, QStringLiteral("control/reload"));
    if (!url) co_return std::nullopt;
    const auto reply =
        co_await exchange(controlRequest(*url, "POST", kReloadTimeoutMs, kSmallReplyMaxBytes), http, token);
    // Nothing means that no reply came. Any reply, even an error status, gives a result, so the
    // caller must look at `status` itself.
    if (!reply) co_return std::nullopt;
    ReloadReply result;
    result.status = reply->status;
    try {
        // A body that can't be read is no failure: the status is still returned, without a
        // `deferred` count.
        result.deferred = json::optionalInteger(json::parseObject(reply->body), QStringLiteral("deferred"));
    } catch (const json::JsonError&) {
    }
    co_return result;
}

QCoro::Task<void> warmPending(std::optional<QUrl> controlURL, QSet<QString> names, HttpClient* http,
                              CancelToken token) {
    // Unlike in the calls below, an empty set does not stop the request: it goes out with no body,
    // not with an empty list of names.
    std::optional<QSet<QString>> body;
    if (!names.isEmpty()) body = std::move(names);
    co_await postNames(appendingPath(controlURL, QStringLiteral("control/warm-pending")), std::move(body),
                       http, token);
}

QCoro::Task<void> prewarm(std::optional<QUrl> controlURL, QSet<QString> names, QHash<QString, double> resume,
                          HttpClient* http, CancelToken token) {
    if (names.isEmpty()) co_return;
    // Braced temporaries stay out of co_await expressions: g++ 12 destroys them twice.
    PrewarmBody body{std::move(names), std::move(resume)};
    co_await postPrewarm(appendingPath(controlURL, QStringLiteral("control/prewarm")), std::move(body), http,
                         token);
}

QCoro::Task<void> expect(std::optional<QUrl> controlURL, QSet<QString> names, qint64 ttlSeconds,
                         HttpClient* http, CancelToken token) {
    auto url = appendingPath(controlURL, QStringLiteral("control/expect"));
    // Checked before the query is built, so a request never goes out with a lifetime but no names.
    if (!url || names.isEmpty()) co_return;
    QStringList sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    // Every character that could end or change a query value ("&", "=", "+", "#") is percent-encoded.
    QStringList items;
    for (const QString& name : sorted)
        items << QStringLiteral("name=") + QString::fromLatin1(QUrl::toPercentEncoding(name));
    // The names "c" and "a&b" with 60 seconds give name=a%26b&name=c&ttl=60.
    items << QStringLiteral("ttl=") + QString::number(ttlSeconds);
    // The items are already encoded, so strict mode takes the query as it stands; a query it
    // rejects makes the address invalid, which the next line catches.
    url->setQuery(items.join(QLatin1Char('&')), QUrl::StrictMode);
    if (!url->isValid()) co_return;
    // The names travel in the query, so no body goes with them.
    co_await postNames(std::move(url), std::nullopt, http, token);
}

QCoro::Task<void> boost(std::optional<QUrl> controlURL, QSet<QString> names, HttpClient* http,
                        CancelToken token) {
    if (names.isEmpty()) co_return;
    co_await postNames(appendingPath(controlURL, QStringLiteral("control/boost")), std::move(names), http,
                       token);
}

QCoro::Task<void> touch(std::optional<QUrl> controlURL, QSet<QString> names, HttpClient* http,
                        CancelToken token) {
    if (names.isEmpty()) co_return;
    co_await postNames(appendingPath(controlURL, QStringLiteral("control/touch")), std::move(names), http,
                       token);
}

// Absent names send no body, while an empty set sends {"names":[]}; the callers above decide which
// of the two is meant.
QCoro::Task<void> postNames(std::optional<QUrl> url, std::optional<QSet<QString>> names, HttpClient* http,
                            CancelToken token) {
    std::optional<JsonBody> body;
    if (names) body = JsonBody{namesBody(*names)};
    co_await postJson(std::move(url), std::move(body), http, token);
}

// Sends even an empty set of names; the check that skips it is in prewarm.
QCoro::Task<void> postPrewarm(std::optional<QUrl> url, PrewarmBody body, HttpClient* http,
                              CancelToken token) {
    JsonBody json{prewarmBody(body)};
    co_await postJson(std::move(url), std::move(json), http, token);
}

QCoro::Task<void> postBudget(std::optional<QUrl> url, double cacheGB, HttpClient* http, CancelToken token) {
    // A size that is not finite gives a body without bytes, and postJson then sends empty content.
    JsonBody json{budgetBody(cacheGB)};
    co_await postJson(std::move(url), std::move(json), http, token);
}

QCoro::Task<void> postPlayback(std::optional<QUrl> url, bool active, HttpClient* http, CancelToken token) {
    JsonBody json{playbackBody(active)};
    co_await postJson(std::move(url), std::move(json), http, token);
}

} // namespace qm::EngineStatusClient
