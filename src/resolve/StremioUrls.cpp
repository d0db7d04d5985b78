#include "resolve/StremioUrls.h"

#include <QStringList>

namespace qm::stremioUrls {

QUrl appendPath(const QUrl& base, const QString& relative) {
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    // Keep "/" as separators and the characters a path may hold; encode the rest (spaces, "?", "#", "%").
    path += QString::fromLatin1(QUrl::toPercentEncoding(relative, "/:@!$&'()*+,;=-._~"));
    QUrl url = base;
    url.setPath(path, QUrl::StrictMode);
    return url;
}

QString encodeComponent(const QString& text) {
    QString out;
    out.reserve(text.size());
    const QList<uint> points = text.toUcs4();
    for (uint cp : points) {
        const char32_t c = char32_t(cp);
        const bool unreserved = c == U'-' || c == U'.' || c == U'_' || c == U'~';
        if (unreserved || QChar::isLetterOrNumber(c) || QChar::isMark(c)) {
            out += QString::fromUcs4(&c, 1);
            continue;
        }
        const QByteArray bytes = QString::fromUcs4(&c, 1).toUtf8();
        for (char byte : bytes)
            out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QUrl manifest(const QUrl& base) {
    return appendPath(base, QStringLiteral("manifest.json"));
}

QUrl meta(const QUrl& base, const QString& type, const QString& id) {
    return appendPath(base, QStringLiteral("meta/") + type + QLatin1Char('/') + id + QStringLiteral(".json"));
}

QUrl streams(const QUrl& base, const QString& type, const QString& id) {
    return appendPath(base,
                      QStringLiteral("stream/") + type + QLatin1Char('/') + id + QStringLiteral(".json"));
}

QUrl catalogPage(const QUrl& base, const QString& type, const QString& catalogId,
                 const std::optional<QString>& genre, int skip) {
    QString text = base.toString(QUrl::FullyEncoded);
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    text +=
        QStringLiteral("/catalog/") + encodeComponent(type) + QLatin1Char('/') + encodeComponent(catalogId);
    QStringList extras;
    if (genre) extras << QStringLiteral("genre=") + encodeComponent(*genre);
    if (skip >= 1) extras << QStringLiteral("skip=") + QString::number(skip);
    if (!extras.isEmpty()) text += QLatin1Char('/') + extras.join(QLatin1Char('&'));
    text += QStringLiteral(".json");
    return QUrl(text);
}

QUrl search(const QUrl& base, const QString& type, const QString& query) {
    const QString text = base.toString(QUrl::FullyEncoded) + QStringLiteral("/catalog/") + type +
                         QStringLiteral("/top/search=") + encodeComponent(query.trimmed()) +
                         QStringLiteral(".json");
    return QUrl(text);
}

} // namespace qm::stremioUrls
