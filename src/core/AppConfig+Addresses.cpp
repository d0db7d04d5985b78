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

QUrl withPathAppended(QUrl url, const QString& path) {
    QString joined = url.path();
    if (joined.endsWith(u'/') && path.startsWith(u'/'))
        joined.chop(1);
    else if (!joined.endsWith(u'/') && !path.startsWith(u'/'))
        joined += u'/';
    url.setPath(joined + path);
    return url;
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

// Query values escaped so that "&", "=", "+" or "#" in a poster path cannot end or change the value.
QString queryValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "/:"));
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

std::optional<AppConfig::PMSAccess> AppConfig::pmsClient() const {
    const auto base = parseLocation(pmsURLString_);
    if (!base || token_.isEmpty()) return std::nullopt;
    return PMSAccess{*base, token_, clientIdentifier_};
}

std::optional<QUrl> AppConfig::plexImageURL(const QString& path, std::optional<int> size) const {
    // The address is kept in store files and caches, so it never holds the token: the request made
    // from it carries the token in a header (PMSClient::imageRequest).
    const auto base = parseLocation(pmsURLString_);
    if (!base) return std::nullopt;
    if (size) {
        QUrl transcode = withPathAppended(*base, QStringLiteral("/photo/:/transcode"));
        const QString side = QString::number(*size);
        transcode.setQuery(QStringLiteral("width=") + side + QStringLiteral("&height=") + side +
                               QStringLiteral("&minSize=1&url=") + queryValue(path),
                           QUrl::StrictMode);
        if (transcode.isValid()) return transcode;
    }
    QUrl plain = withPathAppended(*base, path);
    if (!plain.isValid()) return std::nullopt;
    return plain;
}

} // namespace qm
