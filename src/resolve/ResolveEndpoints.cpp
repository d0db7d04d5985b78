/*
 * Keeps the service addresses in one mutable record for the whole process. Getters return copies,
 * so a setter changes what the next getter call returns and leaves strings already handed out as
 * they were.
 */
#include "resolve/ResolveEndpoints.h"

namespace qm::resolveEndpoints {

namespace {
const QString kRealDebridBase = QStringLiteral("https://api.real-debrid.com/rest/1.0/");
const QString kCinemetaBase = QStringLiteral("https://v3-cinemeta.strem.io");
const QString kCometHost = QStringLiteral("comet.elfhosted.com");
const QString kCometPlaceholderHost = QStringLiteral("comet.fast");
const QString kPlaceholderVideoHost = QStringLiteral("torrentio.strem.fun");

struct Values {
    QString realDebrid = kRealDebridBase;
    QUrl cinemeta = QUrl(kCinemetaBase, QUrl::StrictMode);
    QString comet = kCometHost;
    QString cometPlaceholder = kCometPlaceholderHost;
    QString placeholderVideo = kPlaceholderVideoHost;
};

// Built on the first call, from the constants above. A static initialiser in another source file
// must not call it, because those constants may not be constructed yet.
Values& values() {
    static Values v;
    return v;
}
} // namespace

QString realDebridBase() {
    return values().realDebrid;
}
void setRealDebridBase(const QString& base) {
    values().realDebrid = base;
}
QUrl cinemetaBase() {
    return values().cinemeta;
}
void setCinemetaBase(const QUrl& base) {
    values().cinemeta = base;
}
QString cometHost() {
    return values().comet;
}
void setCometHost(const QString& host) {
    values().comet = host;
}
QString cometPlaceholderHost() {
    return values().cometPlaceholder;
}
void setCometPlaceholderHost(const QString& host) {
    values().cometPlaceholder = host;
}
QString placeholderVideoHost() {
    return values().placeholderVideo;
}
void setPlaceholderVideoHost(const QString& host) {
    values().placeholderVideo = host;
}
// Assigns a freshly built record, so a field added to Values with a default initialiser is reset
// here too.
void resetToDefaults() {
    values() = Values{};
}

} // namespace qm::resolveEndpoints
