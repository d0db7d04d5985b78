#include "resolve/ResolveEndpoints.h"

namespace qm::resolveEndpoints {

namespace {
const QString kRealDebridBase = QStringLiteral("https://api.real-debrid.com/rest/1.0/");
const QString kCinemetaBase = QStringLiteral("https://v3-cinemeta.strem.io");
const QString kCometHost = QStringLiteral("comet.elfhosted.com");

struct Values {
    QString realDebrid = kRealDebridBase;
    QUrl cinemeta = QUrl(kCinemetaBase, QUrl::StrictMode);
    QString comet = kCometHost;
};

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
void resetToDefaults() {
    values() = Values{};
}

} // namespace qm::resolveEndpoints
