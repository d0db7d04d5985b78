// The connection values AppConfig derives from the stored addresses. An address that does not parse
// gives none, false or the loopback fallbacks; nothing is raised to the caller.
#include "core/AppConfig.h"
#include "core/KeyedAddress.h"

#include <QUrlQuery>

namespace qm {

namespace {

std::optional<QUrl> parseLocation(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    return url;
}

// The control address's host and port, when it names a host.
std::optional<std::pair<QString, int>> controlHostPort(const QString& text) {
    const auto url = parseLocation(text);
    if (!url || url->host().isEmpty()) return std::nullopt;
    return std::pair(url->host(), url->port(AppConfig::kDefaultControlPort));
}

QString hostPort(const QString& host, int port) {
    // An IPv6 literal needs its brackets back in "host:port" form.
    const QString shown = host.contains(u':') ? u'[' + host + u']' : host;
    return shown + u':' + QString::number(port);
}

// The addon override as users paste it from an addon's configuration page: its manifest address (also
// with the "stremio://" scheme of an install link), whose configuration may hold a raw "|" (Torrentio's
// "sort=qualitysize|realdebrid=KEY" form). The addon's base is the folder of its manifest, and "|", which
// a strict address may not hold, is percent-encoded: the addon decodes it to the same text.
std::optional<QUrl> addonLocation(QString text) {
    static const QLatin1String stremio("stremio://"), manifest("/manifest.json");
    if (text.startsWith(stremio, Qt::CaseInsensitive))
        text = QStringLiteral("https://") + text.mid(stremio.size());
    if (text.endsWith(manifest)) text.chop(manifest.size() - 1);
    text.replace(u'|', QStringLiteral("%7C"));
    return parseLocation(text);
}

} // namespace

std::optional<QUrl> AppConfig::streamAddonURL() const {
    const QString override = streamAddonOverride_.trimmed();
    if (!override.isEmpty()) return addonLocation(override);
    if (rdKey_.isEmpty()) return std::nullopt;
    return parseLocation(defaultStreamAddonBase() + QStringLiteral("realdebrid=") + rdKey_ + u'/');
}

QString AppConfig::addressKey() const {
    if (const auto addon = streamAddonURL())
        if (auto key = realDebridKey(*addon)) return *key;
    return rdKey_;
}

QString AppConfig::movieControlHostPort() const {
    if (const auto hp = controlHostPort(controlURLString_)) return hostPort(hp->first, hp->second);
    return hostPort(QStringLiteral("127.0.0.1"), kDefaultControlPort);
}

QString AppConfig::tvControlHostPort() const {
    if (const auto hp = controlHostPort(controlURLString_)) return hostPort(hp->first, hp->second + 2);
    return hostPort(QStringLiteral("127.0.0.1"), kDefaultControlPort + 2);
}

std::optional<QUrl> AppConfig::movieControlURL() const {
    const QUrl url(controlURLString_, QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    return url;
}

std::optional<QUrl> AppConfig::tvControlURL() const {
    auto url = parseLocation(controlURLString_);
    if (!url || url->host().isEmpty()) return QUrl(QStringLiteral("http://127.0.0.1:12052"));
    const int port = url->port(kDefaultControlPort) + 2;
    if (port > 65535) return std::nullopt;
    url->setPort(port);
    if (!url->isValid()) return std::nullopt;
    return url;
}

bool AppConfig::isConfigured() const {
    return parseLocation(pmsURLString_).has_value() && !token_.isEmpty();
}

bool AppConfig::isPlexConnected() const {
    return !token_.isEmpty() && !plexServerName_.isEmpty();
}

QString AppConfig::pmsToken() const {
    return serverToken_.isEmpty() ? token_ : serverToken_;
}

std::optional<AppConfig::PMSAccess> AppConfig::pmsClient() const {
    const auto base = parseLocation(pmsURLString_);
    if (!base || token_.isEmpty()) return std::nullopt;
    return PMSAccess{*base, pmsToken(), clientIdentifier_};
}

} // namespace qm
