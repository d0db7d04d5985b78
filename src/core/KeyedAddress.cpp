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

int base64Index(QChar c) {
    if (c >= u'A' && c <= u'Z') return c.unicode() - u'A';
    if (c >= u'a' && c <= u'z') return c.unicode() - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c.unicode() - u'0' + 52;
    if (c == u'+') return 62;
    return -1; // "=" only pads the end; "/" separates segments
}

// Whether a piece of an address could be a configuration segment: standard base64 of 16 characters or
// more, whose first byte can start a JSON object (a brace, white space or a byte-order mark).
bool mayBeConfiguration(QStringView piece) {
    if (piece.size() < 16 || piece.size() % 4 != 0) return false;
    for (const QChar c : piece)
        if (base64Index(c) < 0 && c != u'=') return false;
    const int a = base64Index(piece[0]), b = base64Index(piece[1]);
    if (a < 0 || b < 0) return false;
    const int first = (a << 2) | (b >> 4);
    return first == '{' || first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == 0xEF;
}

// Whether an address may carry a key, decided on its text where that is exact, so that only those that
// may are parsed as a URL (a library reads every address at each load, and most resolve links name
// "realdebrid" with the marker after it). Without a percent sign the decoded path is a piece of the
// text, so a key needs "realdebrid" (outside a marker) followed by something other than "/" or "=" and a
// marker, or a configuration segment: a piece between "/", ":", "?" and "#" that may be one.
bool mayHoldAKey(const QString& address) {
    const QStringView text(address);
    static constexpr QStringView word = u"realdebrid";
    const auto startsWithMarker = [](QStringView rest) {
        return rest.startsWith(kKeyMarker) || rest.startsWith(kConfigMarker);
    };
    qsizetype pieceFrom = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const char16_t c = i < text.size() ? text[i].unicode() : u'/';
        if (c == u'/' || c == u':' || c == u'?' || c == u'#') {
            if (mayBeConfiguration(text.mid(pieceFrom, i - pieceFrom))) return true;
            pieceFrom = i + 1;
        } else if (c == u'%') {
            return true;
        } else if (c == u'r' && text.mid(i).startsWith(word)) {
            const bool inMarker = i > 0 && text[i - 1] == u'{' && startsWithMarker(text.mid(i - 1));
            const QStringView rest = text.mid(i + word.size());
            if (!inMarker &&
                !((rest.startsWith(u'/') || rest.startsWith(u'=')) && startsWithMarker(rest.mid(1))))
                return true;
        }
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
        // Torrentio's debrid links: /resolve/realdebrid/<key>/<infoHash>/…. Other addons name the service
        // with something else behind it (MediaFusion's /playback/realdebrid/<infoHash>/…), which is kept.
        if (segments[i] == QLatin1String("realdebrid") && i > 0 &&
            segments[i - 1] == QLatin1String("resolve") && i + 1 < segments.size())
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
