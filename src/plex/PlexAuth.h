#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"

namespace qm {

// Signs in to the user's Plex account with a PIN approved in the browser, and finds the user's media
// server among the account's devices. A small value holding the account service's API root ("…/api/v2")
// and the clock it waits on; it keeps no state between calls.
//
// The account token goes to the account service, and to a server connection only once that
// connection has proved to be the chosen server: each connection is first asked for its identity
// without the token, and only one that answers with the server's machine identifier is chosen. A plain
// http connection to a host that is not on this machine or its local network is never chosen, so the
// token never travels in the clear beyond the local network.
class PlexAuth {
  public:
    struct PinResponse {
        qint64 id = 0;
        QString code;
        std::optional<QString> authToken;
    };
    struct ConnectionResponse {
        QString uri;
        bool local = false;
    };
    struct DeviceResponse {
        QString name;
        QString provides;
        QList<ConnectionResponse> connections;
        std::optional<QString> clientIdentifier;
        std::optional<bool> owned;
        std::optional<QString> accessToken; // the token this server takes
    };
    // The chosen connection's address, the server's name and its own access token (none when the account
    // service gave none: the account token is the one it takes then).
    struct Server {
        QString address;
        QString name;
        std::optional<QString> accessToken;
        friend bool operator==(const Server&, const Server&) = default;
    };

    class AuthError : public std::exception {
      public:
        enum class Case { http, timeout, noServer, noReachableServer };
        static AuthError http(int status) { return AuthError(Case::http, status); }
        static AuthError timeout() { return AuthError(Case::timeout, 0); }
        static AuthError noServer() { return AuthError(Case::noServer, 0); }
        static AuthError noReachableServer() { return AuthError(Case::noReachableServer, 0); }

        Case errorCase() const { return case_; }
        int status() const { return status_; }
        QString description() const;
        const char* what() const noexcept override { return text_.constData(); }

      private:
        AuthError(Case c, int status);
        Case case_;
        int status_;
        QByteArray text_;
    };

    static constexpr Millis kAccountTimeout{15000};
    static constexpr Millis kProbeTimeout{5000};
    static constexpr Millis kLocalCheckTimeout{3000};
    static constexpr Millis kPollPause{1500};
    static constexpr Millis kPollLimit{120000};
    static constexpr qint64 kPinCap = 1024 * 1024;
    static constexpr qint64 kResourcesCap = 8 * 1024 * 1024;
    static constexpr qint64 kIdentityCap = 1024 * 1024;

    // `plexTV` empty: plexEndpoints::plexTV(). `clock` null: Clock::shared().
    explicit PlexAuth(QString plexTV = QString(), Clock* clock = nullptr);

    const QString& plexTV() const { return plexTV_; }

    QCoro::Task<PinResponse> createPin(QString clientIdentifier, CancelToken cancel = {}) const;
    // The web app's sign-in page for the PIN (the values go in as they are).
    static QUrl authURL(const QString& clientIdentifier, const QString& code);
    // Reads the PIN every 1.5 s until it carries a token; AuthError timeout after 120 s, Cancelled when
    // the token is cancelled. Failed readings are read again.
    QCoro::Task<QString> pollForToken(qint64 pinId, QString clientIdentifier, CancelToken cancel = {}) const;
    // The first proven connection of the account's own servers: the server on this machine first, then
    // the preferred one, then the rest in the account's order; with `onlyPreferred`, only servers of the
    // preferred name count.
    QCoro::Task<Server> discoverServer(QString token, QString clientIdentifier,
                                       std::optional<QString> preferredName, bool onlyPreferred,
                                       CancelToken cancel = {}) const;
    // The machine identifier of a media server listening on this machine, or none.
    QCoro::Task<std::optional<QString>> localServerCheck(CancelToken cancel = {}) const;

    static PinResponse decodePin(const QByteArray& body);
    static QList<DeviceResponse> decodeDevices(const QByteArray& body);
    // Loopback, private-network and link-local addresses, "localhost" and ".local" names.
    static bool isLocalHost(const QString& host);

  private:
    QString plexTV_;
    Clock* clock_;
};

} // namespace qm
