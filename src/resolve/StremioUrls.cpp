/*
 * Builds the request URLs of a Stremio addon from its base URL. Manifest, meta and stream
 * addresses go through appendPath, which adds segment by segment and gives an invalid URL when one
 * is refused. Catalog pages and searches are joined as text on catalogRoot, with encodeComponent
 * run over each value put in, so the "=" and "&" of the extras stay separators. Nothing is kept
 * between calls.
 */
#include "resolve/StremioUrls.h"

#include <QStringList>

#include "platform/Http.h"

namespace qm::stremioUrls {

QUrl appendPath(const QUrl& base, const QStringList& segments) {
    // Taken in encoded form, because setPath in StrictMode below reads percent signs as encoding;
    // a fully decoded path would turn an escaped "/" of the base into a real one.
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const auto segment = urlPathSegment(segments[i]);
        if (!segment) return QUrl();
        path += (i ? QStringLiteral("/") : QString()) + *segment;
    }
    QUrl url = base;
    url.setPath(path, QUrl::StrictMode);
    return url;
}

QString encodeComponent(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Code points, not UTF-16 units: a character outside the basic plane is tested and encoded
    // whole, where its lone surrogates would have no UTF-8 form.
    const QList<uint> points = text.toUcs4();
    for (uint cp : points) {
        const char32_t c = char32_t(cp);
        const bool unreserved = c == U'-' || c == U'.' || c == U'_' || c == U'~';
        if (unreserved || QChar::isLetterOrNumber(c) || QChar::isMark(c)) {
            out += QString::fromUcs4(&c, 1);
            continue;
        }
        // Two upper-case hex digits per byte, zero-filled: a space gives %20, a line feed %0A.
        const QByteArray bytes = QString::fromUcs4(&c, 1).toUtf8();
        for (char byte : bytes)
            out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

namespace {

// The base text with one trailing "/" dropped, then "/catalog/" and the encoded type; nothing when the
// type cannot be one segment.
std::optional<QString> catalogRoot(const QUrl& base, const QString& type) {
    // encodeComponent leaves dots as they are, so these two would end up in the path as steps to
    // the same or the parent level.
    if (type == QLatin1String(".") || type == QLatin1String("..")) return std::nullopt;
    QString text = base.toString(QUrl::FullyEncoded);
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text + QStringLiteral("/catalog/") + encodeComponent(type);
}

} // namespace

QUrl manifest(const QUrl& base) {
    return appendPath(base, {QStringLiteral("manifest.json")});
}

QUrl meta(const QUrl& base, const QString& type, const QString& id) {
    return appendPath(base, {QStringLiteral("meta"), type, id + QStringLiteral(".json")});
}

QUrl streams(const QUrl& base, const QString& type, const QString& id) {
    return appendPath(base, {QStringLiteral("stream"), type, id + QStringLiteral(".json")});
}

QUrl catalogPage(const QUrl& base, const QString& type, const QString& catalogId,
                 const std::optional<QString>& genre, int skip) {
    auto text = catalogRoot(base, type);
    if (!text || catalogId == QLatin1String(".") || catalogId == QLatin1String("..")) return QUrl();
    *text += QLatin1Char('/') + encodeComponent(catalogId);
    // Genre "Sci-Fi & Fantasy" with skip 100 ends the text in
    // /genre=Sci-Fi%20%26%20Fantasy&skip=100.json.
    QStringList extras;
    if (genre) extras << QStringLiteral("genre=") + encodeComponent(*genre);
    if (skip >= 1) extras << QStringLiteral("skip=") + QString::number(skip);
    if (!extras.isEmpty()) *text += QLatin1Char('/') + extras.join(QLatin1Char('&'));
    return QUrl(*text + QStringLiteral(".json"));
}

QUrl search(const QUrl& base, const QString& type, const QString& query) {
    const auto text = catalogRoot(base, type);
    if (!text) return QUrl();
    return QUrl(*text + QStringLiteral("/top/search=") + encodeComponent(query.trimmed()) +
                QStringLiteral(".json"));
}

} // namespace qm::stremioUrls
