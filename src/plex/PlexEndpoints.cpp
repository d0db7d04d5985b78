/*
 * Holds one process-wide set of service addresses that starts from the defaults below and is
 * shared by the accessors here. Getters hand out copies, so a setter changes what later calls
 * read, not an address a caller already took.
 */
#include "plex/PlexEndpoints.h"

namespace qm::plexEndpoints {

namespace {
struct Values {
    QString plexTV = QStringLiteral("https://plex.tv/api/v2");
    QUrl discover = QUrl(QStringLiteral("https://discover.provider.plex.tv"), QUrl::StrictMode);
    QUrl metadataProvider = QUrl(QStringLiteral("https://metadata.provider.plex.tv"), QUrl::StrictMode);
    QString webApp = QStringLiteral("https://app.plex.tv");
    QUrl localIdentity = QUrl(QStringLiteral("http://127.0.0.1:32400/identity"), QUrl::StrictMode);
};

// Built at the first call, so static initialisers elsewhere can use the accessors without
// depending on the order in which files are initialised.
Values& values() {
    static Values v;
    return v;
}
} // namespace

QString plexTV() {
    return values().plexTV;
}
void setPlexTV(const QString& base) {
    values().plexTV = base;
}
QUrl discover() {
    return values().discover;
}
void setDiscover(const QUrl& base) {
    values().discover = base;
}
QUrl metadataProvider() {
    return values().metadataProvider;
}
void setMetadataProvider(const QUrl& base) {
    values().metadataProvider = base;
}
QString webApp() {
    return values().webApp;
}
void setWebApp(const QString& base) {
    values().webApp = base;
}
QUrl localServerIdentity() {
    return values().localIdentity;
}
void setLocalServerIdentity(const QUrl& url) {
    values().localIdentity = url;
}
void resetToDefaults() {
    // A fresh value brings back the member initialisers, so a field added to the struct is reset
    // too.
    values() = Values{};
}

} // namespace qm::plexEndpoints
