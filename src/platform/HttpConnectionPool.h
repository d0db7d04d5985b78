#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <map>
#include <memory>
#include <utility>

namespace qm {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

class HttpConnection;
class HttpConnectionPool;

// One HTTP/1.1 exchange of an HttpConnectionPool, read as it comes on the thread that started it. It never
// holds more of the body than its read buffer (and the socket's own 64 KiB): once that is full the socket
// is not read until the caller takes some, so a peer's body waits in the network, however it is framed (a
// chunk of any size included). A body is whole only when its framing says so (its Content-Length, the
// last chunk, or the close of a body that has neither): a connection that closes before is an error.
class HttpReply : public QIODevice {
    Q_OBJECT
  public:
    enum class Error {
        None,
        Refused,      // the connection was refused
        HostNotFound, // the host's name could not be looked up
        EndedEarly,   // the connection closed before the whole answer came
        Protocol,     // not an HTTP/1.x answer, or headers past their bound
        Tls,          // the TLS handshake failed (a certificate that does not check out included)
        TimedOut,     // nothing came for the idle time-out
        Redirects,    // a redirect that may not be followed (too many, not http(s), https to http)
        Aborted,      // abort(), or the pool went
        Other,        // any other failure of the socket
    };

    ~HttpReply() override;

    QUrl url() const { return url_; }               // after the redirects followed here
    QUrl requestUrl() const { return requestUrl_; } // as asked
    int status() const { return status_; }
    const HttpHeaders& rawHeaderPairs() const { return headers_; }
    // The first header of that name (case-insensitive); empty when absent.
    QByteArray rawHeader(const QByteArray& name) const;
    // The length that frames the body (its Content-Length, unless chunks frame it); -1 when there is none.
    qint64 contentLength() const;

    bool isFinished() const { return finished_; }
    bool isRunning() const { return !finished_; }
    Error error() const { return error_; }
    QString errorString() const { return errorString_; }

    // Ends the exchange at once: its connection is closed, what was read and not taken is dropped (the
    // device is closed), and `finished` is emitted (error Aborted) unless it had ended already.
    void abort();
    // The most body bytes held for the caller (at least 1; 1 MiB unless set).
    void setReadBufferSize(qint64 bytes);
    // No byte for this long (real time) fails the exchange with TimedOut; zero: none.
    void setTransferTimeout(int milliseconds);
    // Redirects are followed here, up to this many, each to http or https and never from https to http
    // (the request's headers go along, the host's credentials only to the same origin). Zero (the default):
    // a redirect is an answer like any other.
    void setFollowRedirects(int maxHops) { maxRedirects_ = maxHops; }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return buffer_.size() - taken_; }

  Q_SIGNALS:
    // A connection of its own is being opened for this request (one reused sends requestSent alone).
    void startedConnecting();
    // The request went out on its connection.
    void requestSent();
    // The status and headers are in (not those of a redirect followed here).
    void metaDataChanged();
    void downloadProgress(qint64 received, qint64 total);
    void finished();

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    friend class HttpConnectionPool;
    friend class HttpConnection;
    HttpReply(HttpConnectionPool* pool, QByteArray method, QUrl url, HttpHeaders headers, QByteArray body,
              int priority);

    // What the connection hands over.
    bool hasRoom() const { return buffer_.size() - taken_ < readBufferSize_; }
    qint64 room() const { return readBufferSize_ - (buffer_.size() - taken_); }
    void append(const QByteArray& piece);
    void finish(Error error, const QString& why);
    void touch();

    QPointer<HttpConnectionPool> pool_;
    QByteArray method_;
    QUrl url_;
    QUrl requestUrl_;
    HttpHeaders requestHeaders_;
    QByteArray body_;
    int priority_ = 1;
    int maxRedirects_ = 0;
    int redirects_ = 0;
    bool retried_ = false; // sent again once after a kept connection closed on it unanswered

    QPointer<HttpConnection> connection_;
    int status_ = 0;
    HttpHeaders headers_;
    QByteArray buffer_;
    qint64 taken_ = 0;
    qint64 received_ = 0;
    qint64 readBufferSize_ = 1 << 20;
    bool finished_ = false;
    Error error_ = Error::None;
    QString errorString_;
    QTimer idle_;
};

// HTTP/1.1 over TCP or TLS, in place of QNetworkAccessManager for the requests that may meet any answer a
// peer sends: at most six connections to a host (scheme, host and port), kept open between requests,
// further requests waiting their turn in order of priority; no cookies, no cache, no compression asked
// for; the environment's proxy where it names one (environmentProxy). Everything happens on the thread
// that owns the pool, and its replies are its children: they go when it goes.
class HttpConnectionPool : public QObject {
    Q_OBJECT
  public:
    enum Priority { High = 0, Normal = 1, Low = 2 };
    static constexpr int kConnectionsPerHost = 6;

    explicit HttpConnectionPool(QObject* parent = nullptr);
    ~HttpConnectionPool() override;

    // Starts a request at the next turn of the event loop; its signals come from there on.
    HttpReply* send(QByteArray method, QUrl url, HttpHeaders headers = {}, QByteArray body = {},
                    Priority priority = Normal);
    HttpReply* get(QUrl url, HttpHeaders headers = {}, Priority priority = Normal) {
        return send(QByteArrayLiteral("GET"), std::move(url), std::move(headers), {}, priority);
    }

    // The TLS settings of new connections (tests trust a certificate of their own).
    void setSslConfiguration(const QSslConfiguration& configuration) { ssl_ = configuration; }
    const QSslConfiguration& sslConfiguration() const { return ssl_; }

    // The calling thread's shared pool: the main thread's belongs to the application, another thread's
    // goes when that thread ends.
    static HttpConnectionPool* forThread();

  private:
    friend class HttpReply;
    friend class HttpConnection;
    struct Host {
        std::deque<QPointer<HttpReply>> waiting;
        QList<QPointer<HttpConnection>> connections;
    };
    static QString hostKey(const QUrl& url);
    void enqueue(HttpReply* reply);
    void dispatch(const QString& key);
    void scheduleDispatch(const QString& key);
    void forget(HttpReply* reply); // out of its host's queue
    void connectionDone(HttpConnection* connection, bool reusable);

    std::map<QString, Host> hosts_;
    QSslConfiguration ssl_;
};

} // namespace qm
