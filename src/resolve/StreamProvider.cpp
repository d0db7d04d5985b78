/*
 * Turns addon addresses and a debrid key into StreamProvider values, and holds the state about
 * them that the whole process shares. The factories return nothing rather than a half-usable URL.
 * The registry and the health record are each one object behind a mutex: readers get copies, so no
 * reference outlives the lock. Health runs as a small state machine in which record() counts
 * failures and trips a kind, and isTripped() ends the trip once its time has passed.
 */
#include "resolve/StreamProvider.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/Clock.h"

namespace qm {

StreamProvider StreamProvider::fromUrl(const QUrl& url) {
    const QString host = url.host().toLower();
    StreamProviderKind kind = StreamProviderKind::torrentio;
    // Comet is tested first, so a host holding both words counts as comet. Only the lower-cased
    // host is searched; a path or query naming an addon changes nothing.
    if (host.contains(QLatin1String("comet")))
        kind = StreamProviderKind::comet;
    else if (host.contains(QLatin1String("mediafusion")))
        kind = StreamProviderKind::mediafusion;
    return {kind, url};
}

std::optional<StreamProvider> StreamProvider::comet(const QString& key, const QString& host,
                                                    bool cachedOnly) {
    if (key.isEmpty()) return std::nullopt;
    // QJsonDocument writes object keys sorted, which is the order the addon's configuration expects:
    // cachedOnly, debridApiKey, debridService, maxResultsPerResolution, removeTrash.
    QJsonObject config{{QStringLiteral("debridService"), QStringLiteral("realdebrid")},
                       {QStringLiteral("debridApiKey"), key},
                       {QStringLiteral("cachedOnly"), cachedOnly},
                       {QStringLiteral("removeTrash"), true},
                       {QStringLiteral("maxResultsPerResolution"), 0}};
    const QByteArray json = QJsonDocument(config).toJson(QJsonDocument::Compact);
    const QByteArray b64 = json.toBase64();
    if (b64.contains('/') || b64.contains('+')) return std::nullopt;
    const QString text =
        QStringLiteral("https://") + host + QLatin1Char('/') + QString::fromLatin1(b64) + QLatin1Char('/');
    // Strict parsing makes a malformed host yield an invalid URL instead of a silently repaired
    // one. The base ends in "/", unlike the one normalizedAddonURL returns.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    return StreamProvider{StreamProviderKind::comet, url};
}

std::optional<StreamProvider> StreamProvider::normalizedAddonURL(const QString& input) {
    QString text = input.trimmed();
    if (text.isEmpty()) return std::nullopt;
    text.replace(QStringLiteral("stremio://"), QStringLiteral("https://"));
    for (const auto ending :
         {QLatin1String("/manifest.json"), QLatin1String("/configure"), QLatin1String("/")}) {
        if (text.endsWith(ending)) text.chop(ending.size());
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !url.scheme().startsWith(QLatin1String("http"))) return std::nullopt;
    return StreamProvider{StreamProviderKind::mediafusion, url};
}

QString StreamProvider::id() const {
    return streamProviderKind::rawValue(kind) + QLatin1Char('|') + base.toString(QUrl::FullyEncoded);
}

std::optional<QString> infoHash(const std::optional<QString>& bingeGroup, StreamProviderKind kind) {
    if (kind != StreamProviderKind::comet || !bingeGroup) return std::nullopt;
    // Empty pieces are dropped, so a trailing "|" does not hide the hash: "comet|x|<hash>|" still
    // ends in <hash>.
    const QStringList pieces = bingeGroup->split(QLatin1Char('|'), Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return std::nullopt;
    const QString last = pieces.last().toLower();
    if (last.size() != 40) return std::nullopt;
    for (QChar c : last) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
        if (!hex) return std::nullopt;
    }
    return last;
}

StreamProviderRegistry& StreamProviderRegistry::shared() {
    static StreamProviderRegistry registry;
    return registry;
}

// Returns a copy made under the lock, so a caller can walk the list while setStored replaces it.
// The getters lock one at a time: stored(), key() and cometEnabled() called in a row may see
// different moments.
std::vector<StreamProvider> StreamProviderRegistry::stored() const {
    std::lock_guard guard(lock_);
    return stored_;
}

void StreamProviderRegistry::setStored(std::vector<StreamProvider> providers) {
    std::lock_guard guard(lock_);
    stored_ = std::move(providers);
}

QString StreamProviderRegistry::key() const {
    std::lock_guard guard(lock_);
    return key_;
}

void StreamProviderRegistry::setKey(const QString& key) {
    std::lock_guard guard(lock_);
    key_ = key;
}

bool StreamProviderRegistry::cometEnabled() const {
    std::lock_guard guard(lock_);
    return cometEnabled_;
}

void StreamProviderRegistry::setCometEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    cometEnabled_ = enabled;
}

ProviderHealth& ProviderHealth::shared() {
    static ProviderHealth health;
    return health;
}

QDateTime ProviderHealth::now() const {
    return (clock_ ? *clock_ : Clock::shared()).now();
}

void ProviderHealth::record(StreamProviderKind kind, bool ok) {
    const QDateTime at = now();
    std::lock_guard guard(lock_);
    // One success wipes the count and ends a running trip at once, so only unbroken failures add
    // up.
    if (ok) {
        failures_[kind] = 0;
        trippedUntil_.erase(kind);
        return;
    }
    const int n = ++failures_[kind];
    // The count goes on past the threshold, and each further failure moves the end: a third
    // failure at 12:00:00 trips until 12:05:00, a fourth at 12:01:00 until 12:06:00.
    if (n >= kTripThreshold) trippedUntil_[kind] = at.addSecs(kTripSeconds);
}

bool ProviderHealth::isTripped(StreamProviderKind kind) {
    const QDateTime at = now();
    std::lock_guard guard(lock_);
    const auto it = trippedUntil_.find(kind);
    if (it == trippedUntil_.end()) return false;
    if (at < it->second) return true;
    // The trip has run out (the end moment itself counts as out). Clearing the count as well gives
    // the kind a fresh start: it takes three new failures to trip it again, not one.
    trippedUntil_.erase(it);
    failures_[kind] = 0;
    return false;
}

int ProviderHealth::failures(StreamProviderKind kind) const {
    std::lock_guard guard(lock_);
    const auto it = failures_.find(kind);
    return it == failures_.end() ? 0 : it->second;
}

bool ProviderHealth::isNewNotice(StreamProviderKind kind, const QString& notice) {
    const std::lock_guard guard(lock_);
    // The insertion is both the test and the record, under one lock, so two threads with the same
    // notice cannot both be told it is new. The same notice from another kind counts as new.
    return noticesSaid_.emplace(kind, notice).second;
}

} // namespace qm
