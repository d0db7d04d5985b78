/*
 * Talks to the relay in JSON over HTTP. A lookup or a store turns its arguments into a body with
 * toJson(); post() frames it through request() on top of baseURL(), sends it and hands the
 * response to check(), which turns a failed status into Err. lookup() absorbs those failures and
 * yields an empty Shared, while storeAsset() and storeTranslation() let them reach the caller. The
 * only shared state is the on/off switch, which lookup() consults through inUse() before it sends
 * anything.
 */
#include "subtitles/sources/Relay.h"

#include <QJsonArray>
#include <QUrlQuery>

#include <atomic>

#include "core/AppConfig.h"
#include "core/JsonEncode.h"
#include "platform/Json.h"
#include "subtitles/sources/EphemeralHttp.h"
#include "subtitles/sources/SubtitleLimits.h"

namespace qm::Relay {

namespace {

std::atomic<bool> switchedOn{false};

} // namespace

// The base class is initialised before the members, so the message is built while text still holds
// its value; only then is it moved into text_. The status is filled in before the text, so a "%1"
// inside the reply is not taken for a placeholder.
Err::Err(int status, QString text)
    : std::runtime_error(QStringLiteral("relay %1: %2").arg(status).arg(text).toStdString()), status_(status),
      text_(std::move(text)) {}

QString Err::description() const {
    return QStringLiteral("relay %1: %2").arg(status_).arg(text_);
}

QJsonObject toJson(const Lookup& body) {
    return QJsonObject{{QStringLiteral("asset"), body.asset},
                       {QStringLiteral("targets"), QJsonArray::fromStringList(body.targets)}};
}

QJsonObject toJson(const StoreAsset& body) {
    return QJsonObject{{QStringLiteral("asset"), body.asset},
                       {QStringLiteral("entry"), qm::toJson(body.entry)}};
}

QJsonObject toJson(const StoreTranslation& body) {
    return QJsonObject{{QStringLiteral("fileId"), body.fileId},
                       {QStringLiteral("target"), body.target},
                       {QStringLiteral("entry"), qm::toJson(body.entry)}};
}

Shared Shared::decode(const QByteArray& body) {
    const QJsonObject object = json::parseObject(body);
    Shared shared;
    if (const auto asset = json::optionalObject(object, QStringLiteral("asset"))) {
        try {
            shared.asset = AssetEntry::fromJson(*asset);
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("asset"));
        }
    }
    // Required even when there is nothing to share: {"translations":{}} decodes to an empty
    // Shared, whereas {} throws.
    const QJsonObject translations = json::requireObject(object, QStringLiteral("translations"));
    for (auto it = translations.begin(); it != translations.end(); ++it) {
        try {
            shared.translations.insert(it.key(),
                                       TranslationEntry::fromJson(json::toObject(it.value(), it.key())));
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("translations"));
        }
    }
    return shared;
}

void setInUse(bool on) {
    switchedOn = on;
}

bool inUse() {
    return switchedOn && baseURL().has_value();
}

std::optional<QUrl> baseURL() {
    const QString origin = AppConfig::subtitleServices().relay.trimmed();
    if (origin.isEmpty()) return std::nullopt;
    QUrl url(origin, QUrl::StrictMode);
    // The host test catches an origin written without a scheme, which QUrl can accept as a
    // relative path with no host.
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    QString path = url.path();
    // Trailing slashes go first so that the joined path has no doubled ones: "/cache//" becomes
    // "/cache/subs", and "/" becomes "/subs".
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/subs"));
    return url;
}

HttpRequest request(const QString& path, const QMap<QString, QString>& query, HttpLimits limits) {
    // Without a configured relay the request keeps an empty URL, and path and query are left out
    // of it.
    QUrl url = baseURL().value_or(QUrl());
    if (!url.isEmpty()) {
        url.setPath(url.path() + u'/' + path);
        if (!query.isEmpty()) {
            QUrlQuery items;
            for (auto it = query.cbegin(); it != query.cend(); ++it)
                items.addQueryItem(it.key(), it.value());
            url.setQuery(items);
        }
    }
    HttpRequest r(url, limits);
    r.header("Accept", "application/json");
    return r;
}

void check(const HttpResponse& response) {
    if (response.isSuccess()) return;
    throw Err(response.status, subtitleHttp::bodyExcerpt(response.body));
}

// The parameters are taken by value because the coroutine outlives the call expression: references
// to the caller's temporaries could dangle once it suspends.
QCoro::Task<QByteArray> post(QString path, QJsonObject body, HttpLimits limits, CancelToken token) {
    HttpRequest r = request(path, {}, limits);
    r.method = QByteArrayLiteral("POST");
    r.header("Content-Type", "application/json");
    r.body = encodeJsonCompact(body);
    const HttpResponse response = co_await subtitleHttp::send(std::move(r), token);
    check(response);
    co_return response.body;
}

QCoro::Task<Shared> lookup(QString assetKey, QStringList targets, CancelToken token) {
    if (!inUse()) co_return Shared{};
    // Named locals: g++ 12 may destroy a braced temporary of an awaited expression twice.
    const QString path = QStringLiteral("lookup");
    const QJsonObject body = toJson(Lookup{assetKey, targets});
    QByteArray reply;
    try {
        reply = co_await post(path, body, subtitleLimits::relayLookup, token);
    } catch (const HttpError&) {
        co_return Shared{};
    } catch (const Err&) {
        co_return Shared{};
    } catch (const JsonEncodeError&) {
        co_return Shared{};
    }
    // Decoding has its own try block because a reply with a good status can still hold JSON of the
    // wrong shape, which counts as a failed lookup too.
    try {
        co_return Shared::decode(reply);
    } catch (const json::JsonError&) {
        co_return Shared{};
    }
}

// Goes straight to post() without asking inUse(), as storeTranslation() does; the reply body is
// dropped, so success means only that check() accepted the status.
QCoro::Task<void> storeAsset(QString assetKey, AssetEntry entry, CancelToken token) {
    const QString path = QStringLiteral("store/asset");
    const QJsonObject body = toJson(StoreAsset{assetKey, entry});
    co_await post(path, body, subtitleLimits::relayStore, token);
}

QCoro::Task<void> storeTranslation(QString fileId, QString target, TranslationEntry entry,
                                   CancelToken token) {
    const QString path = QStringLiteral("store/translation");
    const QJsonObject body = toJson(StoreTranslation{fileId, target, entry});
    co_await post(path, body, subtitleLimits::relayStore, token);
}

} // namespace qm::Relay
