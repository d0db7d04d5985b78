#include "core/KeyedAddress.h"

#include <QStringList>

namespace qm {

std::optional<QString> realDebridKey(const QUrl& url) {
    static const QLatin1String prefix("realdebrid=");
    const QStringList components = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& component : components) {
        for (const QString& piece : component.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            if (piece.startsWith(prefix) && piece.size() > prefix.size()) return piece.mid(prefix.size());
        }
    }
    return std::nullopt;
}

namespace keyedAddress {

QString withoutKey(const QString& address, const QString& key) {
    if (key.isEmpty()) return address;
    return QString(address).replace(key, kKeyMarker);
}

QString withKey(const QString& stored, const QString& key) {
    return QString(stored).replace(kKeyMarker, key);
}

bool holdsAKey(const QString& stored) {
    const auto key = realDebridKey(QUrl(stored.trimmed()));
    return key && *key != kKeyMarker;
}

} // namespace keyedAddress

} // namespace qm
