#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

#include "engine/EngineStatusPayload.h"
#include "platform/Cancel.h"

namespace qm {

class HttpClient;

// Client of an engine's control API on 127.0.0.1. Stateless calls that never throw and never log: a
// missing base, an unreachable engine, a time-out, an HTTP error or a reply that does not decode end the
// call quietly (a read gives nothing, a command returns as if it had been sent). Callers poll again on
// their own schedule.
//
// Every call but "healthz" carries the engine owner's token (setOwnerToken).
//
// Every request has a whole deadline equal to its time-out, measured on the HttpClient's clock, and a cap
// on the reply it reads. `http` null: a client on the thread's network manager and Clock::shared().
// Cancelling `token` (its owner going) ends a request at once, as if the engine had not answered.
namespace EngineStatusClient {

inline constexpr int kStatusTimeoutMs = 10'000;
inline constexpr int kAdoptTimeoutMs = 5'000;
inline constexpr int kHealthTimeoutMs = 1'000;
inline constexpr int kReloadTimeoutMs = 40'000;
inline constexpr int kCommandTimeoutMs = 10'000;
// A status lists every entry the engine serves (far above the largest library's); the other replies are
// a few keys.
inline constexpr qint64 kStatusMaxBytes = 16 << 20;
inline constexpr qint64 kSmallReplyMaxBytes = 64 << 10;

// The reply of "control/adopt": who the engine is and which Real-Debrid key it runs with.
struct Adoption {
    std::optional<qint32> pid{};
    QString version{};
    QString rdKeySha256{}; // "rd_key_sha256": 64 lowercase hexadecimal digits

    bool operator==(const Adoption&) const = default;
    // Throws json::JsonError.
    static Adoption fromJson(const QByteArray& bytes);
};

// What came back from "control/reload". `deferred` is absent when the body did not decode or lacked it.
struct ReloadReply {
    int status = 0;
    std::optional<qint64> deferred{}; // changed titles the engine holds back because they are playing
};

// The body of "control/prewarm": the names are sent sorted, the resume table as it is.
struct PrewarmBody {
    QSet<QString> names;
    QHash<QString, double> resume; // file name → fraction of the file to resume from
};

// The owner's token of the engine at a control address (its host and port): every call to it but
// "healthz" carries it as "Authorization: Bearer <token>", since the engine answers no one else. Set by
// whoever launches or adopts the engine, once it has shown that engine to be the one listening there, and
// taken back when the engine goes; an empty token forgets the address's. Any thread.
void setOwnerToken(const QUrl& controlURL, const QString& token);

// The control base with a path appended as path components ("status" → <base>/status).
QUrl appendingPath(const QUrl& base, const QString& path);
std::optional<QUrl> appendingPath(const std::optional<QUrl>& base, const QString& path);

// GET <base>/status (10 s). The body is decoded whatever the HTTP status.
QCoro::Task<std::optional<EngineStatusPayload>>
status(std::optional<QUrl> controlURL, HttpClient* http = nullptr, CancelToken token = CancelToken());
// POST <base>/control/adopt {"pid", "token"} (5 s); a reply only with status 200 and a body that
// decodes. `ownerToken` proves the caller owns the engine (the engine refuses anyone else), in the body
// for engines of earlier builds and as the header of every call; not sent when empty.
QCoro::Task<std::optional<Adoption>> adopt(std::optional<QUrl> controlURL, qint32 pid,
                                           HttpClient* http = nullptr, CancelToken token = CancelToken(),
                                           QString ownerToken = {});
// GET <base>/healthz (1 s): true only on HTTP 200, and, with `enginePid`, only when the answer is that
// engine's (an answer naming another process id is another engine on the port; one naming none is an
// engine of an earlier build).
QCoro::Task<bool> healthz(std::optional<QUrl> controlURL, HttpClient* http = nullptr,
                          CancelToken token = CancelToken(), std::optional<qint64> enginePid = std::nullopt);
// POST <base>/control/reload, no body (40 s); nothing when the request itself failed.
QCoro::Task<std::optional<ReloadReply>> reload(std::optional<QUrl> controlURL, HttpClient* http = nullptr,
                                               CancelToken token = CancelToken());

// POST <base>/control/warm-pending {"names"}; an empty set still posts, with no body.
QCoro::Task<void> warmPending(std::optional<QUrl> controlURL, QSet<QString> names, HttpClient* http = nullptr,
                              CancelToken token = CancelToken());
// POST <base>/control/prewarm {"names", "resume"}; nothing is sent without names.
QCoro::Task<void> prewarm(std::optional<QUrl> controlURL, QSet<QString> names, QHash<QString, double> resume,
                          HttpClient* http = nullptr, CancelToken token = CancelToken());
// POST <base>/control/expect?name=…&name=…&ttl=<seconds>, no body; nothing without a base or names.
QCoro::Task<void> expect(std::optional<QUrl> controlURL, QSet<QString> names, qint64 ttlSeconds,
                         HttpClient* http = nullptr, CancelToken token = CancelToken());
// POST <base>/control/boost and <base>/control/touch {"names"}; nothing is sent without names.
QCoro::Task<void> boost(std::optional<QUrl> controlURL, QSet<QString> names, HttpClient* http = nullptr,
                        CancelToken token = CancelToken());
QCoro::Task<void> touch(std::optional<QUrl> controlURL, QSet<QString> names, HttpClient* http = nullptr,
                        CancelToken token = CancelToken());

// The JSON POST helper under its four names, each given the whole request URL (10 s, reply not read).
// A body goes with "Content-Type: application/json"; a body that cannot be encoded (a number that is
// not finite) goes out as the header alone.
// names absent: no body and no "Content-Type".
QCoro::Task<void> postNames(std::optional<QUrl> url, std::optional<QSet<QString>> names,
                            HttpClient* http = nullptr, CancelToken token = CancelToken());
QCoro::Task<void> postPrewarm(std::optional<QUrl> url, PrewarmBody body, HttpClient* http = nullptr,
                              CancelToken token = CancelToken());
QCoro::Task<void> postBudget(std::optional<QUrl> url, double cacheGB, HttpClient* http = nullptr,
                             CancelToken token = CancelToken());
QCoro::Task<void> postPlayback(std::optional<QUrl> url, bool active, HttpClient* http = nullptr,
                               CancelToken token = CancelToken());

} // namespace EngineStatusClient

} // namespace qm
