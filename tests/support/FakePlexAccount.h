#pragma once

#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include "support/FakeHttpServer.h"

namespace qm::test {

class FakePlexServer;

// The Plex account service on 127.0.0.1, under "/api/v2", in its JSON shapes: PINs (POST pins, 201; GET
// pins/<id>, authToken null until approved, 404 once expired or unknown; 400 without a client
// identifier) and the account's resources (a top-level array; 401 with the service's error body
// without the account token). Point plexEndpoints::setPlexTV at apiBase().
//
// Servers are added with their connections; publish() puts a FakePlexServer on the account the way a
// real one shows up: a local https address that is dead (nothing listens there), a remote https address
// that redirects to the server, and a relay address that reaches it. Their host names are test aliases
// (qm::HostAliases), removed with this fake. Everything sent is recorded on server().
class FakePlexAccount {
  public:
    struct Pin {
        qint64 id = 0;
        QString code;
        QString clientIdentifier;
        bool approved = false;
        bool expired = false;
        int reads = 0;
    };
    struct Connection {
        QString uri;
        bool local = false;
        bool relay = false;
    };

    explicit FakePlexAccount(Clock* clock = nullptr);
    ~FakePlexAccount();
    FakePlexAccount(const FakePlexAccount&) = delete;
    FakePlexAccount& operator=(const FakePlexAccount&) = delete;

    FakeHttpServer& server() { return server_; }
    // http://127.0.0.1:<port>/api/v2
    QString apiBase() const;

    // The account token that approving a PIN hands out and that resources require.
    QString token = QStringLiteral("ACCOUNTTOKEN");
    // A PIN is approved on its n-th reading (0: only through approve()).
    int approveOnRead = 0;

    void approve(qint64 pinId);
    void expire(qint64 pinId);
    const QList<Pin>& pins() const { return pins_; }

    // A server device (provides "server") with the given connections.
    void addServer(const QString& name, const std::optional<QString>& clientIdentifier,
                   const QList<Connection>& connections, bool owned = true,
                   const QString& provides = QStringLiteral("server"));
    // A player device without connections.
    void addPlayer(const QString& name);
    // The server on the account with a dead local, a redirecting remote and an answering relay address;
    // returns the three addresses in that order.
    QStringList publish(FakePlexServer& pms, const QString& name);
    // An address (https, test alias) where nothing listens: connections are refused.
    QString deadAddress(const QString& hostPrefix);
    // An address (https, test alias) that reaches the given server.
    QString aliasFor(FakePlexServer& pms, const QString& hostPrefix);

    QJsonArray devices;

  private:
    FakeHttpServer::Reply handle(const FakeHttpServer::Request& request);
    QString newHost(const QString& prefix);

    FakeHttpServer server_;
    FakeHttpServer redirector_;
    QMap<QString, QUrl> redirects_; // redirecting host → the server it sends to
    QStringList aliases_;
    QList<Pin> pins_;
    qint64 nextPin_ = 1843226071;
    int hosts_ = 0;
};

} // namespace qm::test
