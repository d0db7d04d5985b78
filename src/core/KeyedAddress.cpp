#include "core/KeyedAddress.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace qm {

namespace {

std::optional<QString> realDebridKeyIn(const QStringList& pathComponents) {
    static const QLatin1String prefix("realdebrid=");
    for (const QString& component : pathComponents) {
        for (const QString& piece : component.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            if (piece.startsWith(prefix) && piece.size() > prefix.size()) return piece.mid(prefix.size());
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> realDebridKey(const QUrl& url) {
    return realDebridKeyIn(url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

namespace keyedAddress {

namespace {

// The JSON text of a path segment that is exactly the standard base64 of a JSON object (so that it can
// be written back byte for byte); nothing for any other segment.
std::optional<QByteArray> configurationText(const QString& segment) {
    if (segment.size() < 16) return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(segment.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64() != segment.toLatin1()) return std::nullopt;
    QJsonParseError error;
    if (!QJsonDocument::fromJson(decoded.decoded, &error).isObject()) return std::nullopt;
    return decoded.decoded;
}

const QString kConfigEnd = QStringLiteral("}");

} // namespace

QString withoutKey(const QString& address, const QString& key) {
    if (key.isEmpty()) return address;
    QStringList segments = address.split(QLatin1Char('/'));
    for (QString& segment : segments) {
        const auto config = configurationText(segment);
        if (!config || !config->contains(key.toUtf8())) continue;
        QByteArray keyless = *config;
        keyless.replace(key.toUtf8(), kKeyMarker.toUtf8());
        segment = kConfigMarker +
                  QString::fromLatin1(
                      keyless.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
                  kConfigEnd;
    }
    return segments.join(QLatin1Char('/')).replace(key, kKeyMarker);
}

QString withKey(const QString& stored, const QString& key) {
    QString address = stored;
    for (qsizetype at = address.indexOf(kConfigMarker); at >= 0; at = address.indexOf(kConfigMarker, at)) {
        const qsizetype start = at + kConfigMarker.size();
        const qsizetype end = address.indexOf(kConfigEnd, start);
        if (end < 0) break;
        QByteArray config =
            QByteArray::fromBase64(address.mid(start, end - start).toLatin1(), QByteArray::Base64UrlEncoding);
        config.replace(kKeyMarker.toUtf8(), key.toUtf8());
        const QString segment = QString::fromLatin1(config.toBase64());
        address.replace(at, end + 1 - at, segment);
        at += segment.size();
    }
    return address.replace(kKeyMarker, key);
}

namespace {

// Whether an address may carry a key at all. Without a percent sign its decoded path is a piece of its
// text, so a key needs "realdebrid" in it or a run of 16 base64 characters (a configuration segment);
// most download links have neither and skip the parse. A library reads every address at each load.
bool mayHoldAKey(const QString& address) {
    if (address.contains(QLatin1Char('%')) || address.contains(QLatin1String("realdebrid"))) return true;
    int run = 0;
    for (const QChar c : address) {
        const bool base64 = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                            (c >= u'0' && c <= u'9') || c == u'+' || c == u'=';
        run = base64 ? run + 1 : 0;
        if (run >= 16) return true;
    }
    return false;
}

} // namespace

std::optional<QString> embeddedKey(const QString& address) {
    const auto usable = [](const QString& key) -> std::optional<QString> {
        if (key.isEmpty() || key.contains(kKeyMarker) || key.startsWith(kConfigMarker)) return std::nullopt;
        return key;
    };
    if (!mayHoldAKey(address)) return std::nullopt;
    const QStringList segments =
        QUrl(address).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (const auto key = realDebridKeyIn(segments)) return usable(*key);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (segments[i] == QLatin1String("realdebrid") && i + 1 < segments.size())
            return usable(segments[i + 1]);
        if (const auto config = configurationText(segments[i])) {
            const QJsonValue key =
                QJsonDocument::fromJson(*config).object().value(QStringLiteral("debridApiKey"));
            if (key.isString()) return usable(key.toString());
        }
    }
    return std::nullopt;
}

bool holdsAKey(const QString& stored) {
    const auto key = realDebridKey(QUrl(stored.trimmed()));
    return key && *key != kKeyMarker;
}

} // namespace keyedAddress

} // namespace qm
