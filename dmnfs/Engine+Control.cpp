#include "Engine.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {

using Response = ControlServer::Response;

Response json(const QJsonObject& o, int status = 200) {
    return {status, QJsonDocument(o).toJson(QJsonDocument::Compact)};
}

Response error(int status, const QString& message) {
    return json(QJsonObject{{QStringLiteral("error"), message}}, status);
}

constexpr qint64 kTouchPinMs = 10 * 60'000;
constexpr qint64 kBoostMs = 60'000;
constexpr qint64 kMaxExpectTtlS = 3600;

// The calls and the method each takes, matched by their whole path: the engine answers only these.
const QHash<QString, QByteArray>& controlCalls() {
    static const QHash<QString, QByteArray> calls{
        {QStringLiteral("healthz"), "GET"},
        {QStringLiteral("status"), "GET"},
        {QStringLiteral("control/adopt"), "POST"},
        {QStringLiteral("control/reload"), "POST"},
        {QStringLiteral("control/warm-pending"), "POST"},
        {QStringLiteral("control/prewarm"), "POST"},
        {QStringLiteral("control/expect"), "POST"},
        {QStringLiteral("control/budget"), "POST"},
        {QStringLiteral("control/playback"), "POST"},
        {QStringLiteral("control/boost"), "POST"},
        {QStringLiteral("control/touch"), "POST"},
    };
    return calls;
}

} // namespace

bool Engine::isOwnerToken(const QString& token) const {
    const QByteArray expected = options_.ownerToken.toUtf8();
    const QByteArray given = token.toUtf8();
    if (expected.isEmpty() || given.size() != expected.size()) return false;
    // The same time whatever the first differing byte.
    unsigned char differ = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return differ == 0;
}

QStringList Engine::namesFrom(const QByteArray& body, bool* ok) const {
    *ok = true;
    if (body.trimmed().isEmpty()) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonValue names = doc.object().value(QLatin1String("names"));
    if (!doc.isObject() || !names.isArray()) {
        *ok = false;
        return {};
    }
    QStringList out;
    for (const QJsonValue& v : names.toArray()) {
        if (!v.isString()) {
            *ok = false;
            return {};
        }
        out << v.toString();
    }
    return out;
}

std::optional<ControlServer::Response> Engine::screenControl(const ControlServer::Request& r) {
    const auto call = controlCalls().constFind(r.path);
    if (call == controlCalls().constEnd()) return error(404, QStringLiteral("no such path"));
    if (r.method != *call) return error(405, QStringLiteral("use ") + QString::fromLatin1(*call));
    // Everything but the health check acts for the engine's owner or tells what it serves: only the
    // program that holds the owner's token may call it.
    if (r.path == QLatin1String("healthz") || isOwnerToken(QString::fromUtf8(r.bearer))) return std::nullopt;
    // A program of an earlier build proves itself in the body of its adoption: checked there.
    if (r.path == QLatin1String("control/adopt")) return std::nullopt;
    log(QStringLiteral("refused a control call without its owner's token"));
    return error(403, QStringLiteral("only the engine's owner may call it"));
}

ControlServer::Response Engine::handleControl(const ControlServer::Request& r) {
    const QString& call = r.path;
    if (call == QLatin1String("healthz")) {
        // With its process id, so that the program that launched it knows it from another engine that
        // holds the port (another user's).
        return nfsServing_ ? json({{QStringLiteral("ok"), true},
                                   {QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())}})
                           : error(503, QStringLiteral("nfs not serving"));
    }
    if (call == QLatin1String("status")) return {200, statusJson()};
    const QString op = call.mid(8); // after "control/"
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();

    if (op == QLatin1String("adopt")) {
        // Only the engine's owner takes it over: the caller proves it with the token it keeps in its data
        // folder, which no other user can read. Anyone else learns nothing of the engine.
        if (!isOwnerToken(QString::fromUtf8(r.bearer)) &&
            !isOwnerToken(body.value(QLatin1String("token")).toString())) {
            log(QStringLiteral("refused an adoption without its owner's token"));
            return error(403, QStringLiteral("only the engine's owner may adopt it"));
        }
        const QJsonValue pid = body.value(QLatin1String("pid"));
        if (pid.isDouble() && pid.toDouble() >= 0 && pid.toDouble() <= std::numeric_limits<qint32>::max()) {
            ownerPid_ = qint32(pid.toDouble());
            log(QStringLiteral("adopted by process %1").arg(ownerPid_));
        }
        const QByteArray digest =
            QCryptographicHash::hash(options_.rdKey.toUtf8(), QCryptographicHash::Sha256).toHex();
        return json({{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
                     {QStringLiteral("version"), options_.version},
                     {QStringLiteral("rd_key_sha256"), QString::fromLatin1(digest)}});
    }
    if (op == QLatin1String("reload")) {
        QString problem;
        const int deferred = reload(&problem);
        if (!problem.isEmpty()) {
            log(QStringLiteral("reload failed, keeping the served entries: ") + problem);
            return error(500, problem);
        }
        return json({{QStringLiteral("deferred"), deferred}});
    }
    if (op == QLatin1String("warm-pending") || op == QLatin1String("boost") || op == QLatin1String("touch")) {
        bool ok = false;
        const QStringList names = namesFrom(r.body, &ok);
        if (!ok) return error(400, QStringLiteral("expected {\"names\": [text]}"));
        int known = 0;
        const qint64 now = nowMs();
        for (const QString& name : names) {
            const FilePtr f = fileNamed(name);
            if (!f) continue;
            ++known;
            if (op == QLatin1String("warm-pending")) {
                queueBackground(f, Background::Warm);
            } else if (op == QLatin1String("boost")) {
                // A session is playing this file or falling behind: read further ahead, keep its place.
                f->boostedUntilMs = now + kBoostMs;
                f->pinnedUntilMs = std::max(f->pinnedUntilMs, now + kBoostMs);
                active_.insert(f);
                for (File::Reader& reader : f->readers)
                    readAhead(f, reader);
            } else {
                // A paused session: keep where it stands until it plays on.
                f->pinnedUntilMs = std::max(f->pinnedUntilMs, now + kTouchPinMs);
                active_.insert(f);
                cache_->touchFile(f->key);
            }
        }
        return json({{QStringLiteral("accepted"), known}});
    }
    if (op == QLatin1String("prewarm")) {
        bool ok = false;
        const QStringList names = namesFrom(r.body, &ok);
        if (!ok)
            return error(400, QStringLiteral("expected {\"names\": [text], \"resume\": {name: fraction}}"));
        const QJsonObject resume = body.value(QLatin1String("resume")).toObject();
        int known = 0;
        for (const QString& name : names) {
            const FilePtr f = fileNamed(name);
            if (!f) continue;
            ++known;
            std::optional<double> at;
            const double fraction = resume.value(name).toDouble(-1);
            if (std::isfinite(fraction) && fraction > 0 && fraction < 1) at = fraction;
            f->pinnedUntilMs = std::max(f->pinnedUntilMs, nowMs() + kTouchPinMs);
            active_.insert(f);
            warm(f, at); // playback-driven: not held back by the playback pause
        }
        return json({{QStringLiteral("accepted"), known}});
    }
    if (op == QLatin1String("expect")) {
        const QStringList names = r.query.allQueryItemValues(QStringLiteral("name"), QUrl::FullyDecoded);
        bool ok = false;
        qint64 ttl = r.query.queryItemValue(QStringLiteral("ttl")).toLongLong(&ok);
        if (!ok || ttl <= 0) ttl = 120;
        ttl = std::min(ttl, kMaxExpectTtlS);
        const qint64 deadline = nowMs() + ttl * 1000;
        for (const QString& name : names) {
            if (pathComponents(name).isEmpty()) continue;
            Expected& e = expected_[name];
            e.deadlineMs = std::max(e.deadlineMs, deadline);
        }
        return json({{QStringLiteral("expected"), int(names.size())}});
    }
    if (op == QLatin1String("budget")) {
        const double gb = body.value(QLatin1String("cache_gb")).toDouble(-1);
        if (!std::isfinite(gb) || gb < 0)
            return error(400, QStringLiteral("expected {\"cache_gb\": number}"));
        // Past what a 64-bit count of bytes holds the conversion would wrap to a negative budget, which
        // empties the cache: any budget that large means "no limit".
        cache_->setBudget(gb * 1e9 < 9.0e18 ? qint64(gb * 1e9) : std::numeric_limits<qint64>::max());
        log(QStringLiteral("cache budget %1 GB").arg(gb));
        enforceBudget();
        return json({{QStringLiteral("budget_bytes"), cache_->budget()}});
    }
    if (op == QLatin1String("playback")) {
        const QJsonValue active = body.value(QLatin1String("active"));
        if (!active.isBool()) return error(400, QStringLiteral("expected {\"active\": boolean}"));
        if (playbackActive_ != active.toBool()) {
            playbackActive_ = active.toBool();
            log(playbackActive_ ? QStringLiteral("playback active: background work paused")
                                : QStringLiteral("playback ended: background work resumed"));
            if (!playbackActive_) pumpBackground();
        }
        return json({{QStringLiteral("active"), playbackActive_}});
    }
    return error(404, QStringLiteral("no such control"));
}

} // namespace qm::dmnfs
