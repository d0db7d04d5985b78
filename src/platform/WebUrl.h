#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace qm {

// True when the text is an absolute http or https URL with a host. Links taken from outside replies
// (addons, Cinemeta, Real-Debrid) are followed, played or shown only when this holds, so a reply cannot
// point the program at a local file or another scheme.
inline bool isWebUrl(const QString& text) {
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The text when it is a web URL, else nothing.
inline std::optional<QString> webUrlOrNone(const std::optional<QString>& text) {
    if (text && isWebUrl(*text)) return text;
    return std::nullopt;
}

} // namespace qm
