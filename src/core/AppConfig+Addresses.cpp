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

// The control port of the engine whose port is the one the control address `url` names (12050 when it
// names none, or no host) plus `above`.
int enginePort(const std::optional<QUrl>& url, int above) {
    const bool named = url && !url->host().isEmpty();
    return (named ? url->port(AppConfig::kDefaultControlPort) : AppConfig::kDefaultControlPort) + above;
}

// The engines listen on 127.0.0.1 only, whatever host the control address names: they are called there, on
// enginePort, so that nothing else listening at that host's port (a program on [::1], where "localhost" may
// lead first) is ever called as an engine. The loopback default when the address names no host; none when
// the port would pass 65535.
std::optional<QUrl> engineControlURL(std::optional<QUrl> url, int above) {
    const int port = enginePort(url, above);
    if (!url || url->host().isEmpty())
        return QUrl(QStringLiteral("http://%1:%2").arg(AppConfig::kEngineHost).arg(port));
    if (port > 65535) return std::nullopt;
    url->setHost(AppConfig::kEngineHost);
    url->setPort(port);
    if (!url->isValid()) return std::nullopt;
    return url;
}

// "127.0.0.1:<enginePort>".
QString engineHostPort(const QString& text, int above) {
    return AppConfig::kEngineHost + u':' + QString::number(enginePort(parseLocation(text), above));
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
    return engineHostPort(controlURLString_, 0);
}

QString AppConfig::tvControlHostPort() const {
    return engineHostPort(controlURLString_, 2);
}

std::optional<QUrl> AppConfig::movieControlURL() const {
    const auto url = parseLocation(controlURLString_);
    if (!url) return std::nullopt;
    return engineControlURL(url, 0);
}

std::optional<QUrl> AppConfig::tvControlURL() const {
    return engineControlURL(parseLocation(controlURLString_), 2);
}

std::optional<QString> AppConfig::unusedControlHost() const {
    const auto url = parseLocation(controlURLString_);
    if (!url) return std::nullopt;
    const QString host = url->host();
    if (host.isEmpty() || host == kEngineHost ||
        host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return std::nullopt;
    return host;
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
