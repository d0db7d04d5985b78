/*
 * Plays the account service: sign-in through PINs, the device list, and server addresses that
 * behave differently when tried. A client creates a PIN with POST, polls it until approve() or
 * approveOnRead makes the token appear, then sends that token to /resources for the list built by
 * addServer() and addPlayer(). publish() offers one server under three addresses, using host
 * aliases to point invented names at local ports. A second HTTP server handles the redirecting
 * address. The aliases are registered outside the object, so its destructor has to remove them.
 */
#include "support/FakePlexAccount.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include "platform/Http.h"
#include "support/FakePlexServer.h"

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;

QString text(const char* s) {
    return QString::fromLatin1(s);
}

Reply error(int status, int code, const char* message) {
    return Reply::json(
        QJsonDocument(QJsonObject{{text("errors"), QJsonArray{QJsonObject{{text("code"), code},
                                                                          {text("message"), text(message)},
                                                                          {text("status"), status}}}}}),
        status);
}

// A port on 127.0.0.1 where nothing listens.
quint16 deadPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Port 0 above lets the system pick a free port. The number must be read before close(),
    // because serverPort() returns 0 once the socket no longer listens.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

FakePlexAccount::FakePlexAccount(Clock* clock) : server_(clock), redirector_(clock) {
    server_.onPrefix(QByteArray(), text("/api/v2/")).handle([this](const auto& r) { return handle(r); });
    // Each redirecting address sends its requests on to its own server.
    redirector_.onPrefix(QByteArray(), text("/")).handle([this](const FakeHttpServer::Request& r) {
        // One redirector serves all the moved names, so the Host header decides the target. The
        // port is cut off because redirects_ is keyed by bare host name.
        const QString host = QString::fromUtf8(r.header("Host")).section(u':', 0, 0);
        const QUrl target = redirects_.value(host);
        if (target.isEmpty()) return Reply::withStatus(404);
        // The path goes on as it was sent, so its percent-encoding survives the redirect.
        return Reply::redirect(target.toEncoded() + r.rawPath.toUtf8());
    });
}

FakePlexAccount::~FakePlexAccount() {
    for (const QString& host : aliases_)
        HostAliases::remove(host);
}

QString FakePlexAccount::apiBase() const {
    return server_.url(text("/api/v2")).toString();
}

void FakePlexAccount::approve(qint64 pinId) {
    // Only sets a flag: the client learns of it at its next read of the PIN. An unknown id changes
    // nothing.
    for (auto& p : pins_)
        if (p.id == pinId) p.approved = true;
}

void FakePlexAccount::expire(qint64 pinId) {
    // handle() skips an expired PIN, so reading it gives 404 even if it was approved before.
    for (auto& p : pins_)
        if (p.id == pinId) p.expired = true;
}

void FakePlexAccount::addServer(const QString& name, const std::optional<QString>& clientIdentifier,
                                const QList<Connection>& connections, bool owned, const QString& provides) {
    QJsonArray list;
    for (const Connection& c : connections) {
        const QUrl url(c.uri);
        // The parts are taken from the URI so that they agree with it; 32400 is reported only when
        // the URI names no port.
        list.append(QJsonObject{{text("protocol"), url.scheme()},
                                {text("address"), url.host()},
                                {text("port"), url.port(32400)},
                                {text("uri"), c.uri},
                                {text("local"), c.local},
                                {text("relay"), c.relay},
                                {text("IPv6"), false}});
    }
    QJsonObject device{{text("name"), name},
                       {text("product"), text("Plex Media Server")},
                       {text("productVersion"), text("1.41.3.9314-a0bfb8370")},
                       {text("platform"), text("Linux")},
                       {text("provides"), provides},
                       {text("ownerId"), owned ? QJsonValue(QJsonValue::Null) : QJsonValue(41177203)},
                       {text("accessToken"), text("SERVERTOKEN-") + name},
                       {text("owned"), owned},
                       {text("presence"), true},
                       {text("connections"), list}};
    // Without an identifier the key is left out altogether, not sent as null.
    if (clientIdentifier) device.insert(text("clientIdentifier"), *clientIdentifier);
    devices.append(device);
}

void FakePlexAccount::addPlayer(const QString& name) {
    // Offers no "server" among its roles and has no connections, so a client looking for servers
    // has to pass over it.
    devices.append(QJsonObject{{text("name"), name},
                               {text("product"), text("Plex for Android (TV)")},
                               {text("clientIdentifier"), text("player-") + name},
                               {text("provides"), text("client,player,pubsub-player")},
                               {text("owned"), true},
                               {text("connections"), QJsonArray{}}});
}

QString FakePlexAccount::newHost(const QString& prefix) {
    // The object's address and a counter keep names apart between fakes alive at the same time and
    // between calls on one fake, since the aliases are shared by the whole process.
    const QString host = text("%1.%2-%3.plex.direct").arg(prefix).arg(quintptr(this), 0, 16).arg(hosts_++);
    // Noted here for the destructor; the caller still has to set the alias itself.
    aliases_.append(host);
    return host;
}

QString FakePlexAccount::aliasFor(FakePlexServer& pms, const QString& hostPrefix) {
    const QString host = newHost(hostPrefix);
    // The alias carries the port really listened on, so the 32400 in the returned address is only
    // what the client sees. The port is read now, so the server must already be listening where it
    // will stay.
    HostAliases::set(host, pms.server().port());
    return text("https://%1:32400").arg(host);
}

QString FakePlexAccount::deadAddress(const QString& hostPrefix) {
    const QString host = newHost(hostPrefix);
    HostAliases::set(host, deadPort());
    return text("https://%1:32400").arg(host);
}

QStringList FakePlexAccount::publish(FakePlexServer& pms, const QString& name) {
    const QString moved = newHost(text("203-0-113-77"));
    HostAliases::set(moved, redirector_.port());
    redirects_.insert(moved, pms.baseURL());
    // The three addresses in order: one where nothing listens, one that redirects to the server,
    // and one that reaches it directly but shows port 8443. Callers can rely on this order in the
    // returned list.
    const QStringList uris{deadAddress(text("192-168-1-10")), text("https://%1:32400").arg(moved),
                           aliasFor(pms, text("198-51-100-23")).replace(text(":32400"), text(":8443"))};
    addServer(name, pms.machineIdentifier,
              {{uris[0], true, false}, {uris[1], false, false}, {uris[2], false, true}});
    return uris;
}

FakeHttpServer::Reply FakePlexAccount::handle(const FakeHttpServer::Request& request) {
    // Cuts the base without its trailing slash, so "/api/v2/pins" becomes "/pins".
    const QString path = request.path.mid(text("/api/v2").size());
    const QString clientId = QString::fromUtf8(request.header("X-Plex-Client-Identifier"));
    if (path == QLatin1String("/pins") && request.method == "POST") {
        if (clientId.isEmpty()) return error(400, 1000, "X-Plex-Client-Identifier is missing");
        Pin pin;
        pin.id = nextPin_++;
        // Only the last digit varies: PIN 27 gets a code ending in 7, and ids ten apart share a
        // code. Reads go by id, so this does not mix them up.
        pin.code = text("k3v9qz7m1x8w2p5c0n4t6r7y%1").arg(pin.id % 10);
        pin.clientIdentifier = clientId;
        pins_.append(pin);
        return Reply::json(
            QJsonDocument(QJsonObject{{text("id"), pin.id},
                                      {text("code"), pin.code},
                                      {text("product"), QString::fromUtf8(request.header("X-Plex-Product"))},
                                      {text("trusted"), false},
                                      {text("clientIdentifier"), clientId},
                                      {text("expiresIn"), 1800},
                                      {text("authToken"), QJsonValue(QJsonValue::Null)},
                                      {text("newRegistration"), QJsonValue(QJsonValue::Null)}}),
            201);
    }
    if (path.startsWith(QLatin1String("/pins/")) && request.method == "GET") {
        const qint64 id = path.mid(6).toLongLong();
        for (Pin& pin : pins_) {
            // A PIN belongs to the client identifier that created it; another client gets the same
            // 404 as for an unknown id.
            if (pin.id != id || pin.expired || pin.clientIdentifier != clientId) continue;
            ++pin.reads;
            // The read is counted first, so with approveOnRead at 3 two reads return a null token
            // and the third returns the real one. At 0 only approve() grants it.
            if (approveOnRead > 0 && pin.reads >= approveOnRead) pin.approved = true;
            return Reply::json(QJsonDocument(QJsonObject{
                {text("id"), pin.id},
                {text("code"), pin.code},
                {text("clientIdentifier"), clientId},
                {text("expiresIn"), 1700},
                {text("authToken"), pin.approved ? QJsonValue(token) : QJsonValue(QJsonValue::Null)},
                {text("newRegistration"), pin.approved ? QJsonValue(false) : QJsonValue(QJsonValue::Null)}}));
        }
        return error(404, 1020, "Code not found or expired");
    }
    if (path == QLatin1String("/resources") && request.method == "GET") {
        // Expects the account token handed out through the PIN, not the per-server accessToken
        // found in the list.
        if (QString::fromUtf8(request.header("X-Plex-Token")) != token)
            return error(401, 1001, "User could not be authenticated");
        return Reply::json(QJsonDocument(devices));
    }
    return error(404, 1002, "Not found");
}

} // namespace qm::test
