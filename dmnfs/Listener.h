#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTcpSocket;

namespace qm::dmnfs {

// A listening TCP socket of the engine's own, in place of QTcpServer, for three things it does not do:
// its backlog is the system's maximum, so a burst of connections is not met with SYN retries; at most
// `limit` connections are open at once and any further one is reset as soon as it comes (or, where the
// taker names one it can spare, that one is reset in its place); and a process out of descriptors
// resets the connection that waits (through a descriptor kept spare for that) instead of leaving it
// queued, to wake the loop again and again or stop accepting for good. It takes a few connections at a
// time, so the loop reads those it took before it takes more.
class Listener : public QObject {
    Q_OBJECT
  public:
    // Takes each accepted connection; the socket is the listener's child until the taker reparents it,
    // and counts as open until it is destroyed.
    using Accepted = std::function<void(QTcpSocket*)>;
    using Log = std::function<void(const QString&)>;
    // With every connection open, the one to let go for a new one, or none.
    using Spare = std::function<QTcpSocket*()>;

    Listener(QString name, int limit, Accepted accepted, Log log, Spare spare = {},
             QObject* parent = nullptr);
    ~Listener() override;

    // A connection is taken only once its first bytes have come, or a second after it was made: a
    // client that sends its request as it connects has it read as soon as it is taken, before any
    // connection held idle can take its place. Before listen().
    void takeOnlyOnceBytesCome() { deferred_ = true; }

    // IPv4 only: the engine listens on 127.0.0.1.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return port_; }
    QString errorString() const { return error_; }
    int limit() const { return limit_; }

    // The largest backlog the system grants (net.core.somaxconn).
    static int systemBacklog();

  private:
    void acceptAll();
    // Resets a connection at once: the client sees it refused rather than waiting on it.
    static void reset(int fd);
    // Out of descriptors: takes the waiting connection with the spare one and resets it; false when there
    // is no spare either (the listener then rests a moment rather than wake the loop at once again).
    bool refuseWithSpare();

    QString name_;
    int limit_;
    Accepted accepted_;
    Log log_;
    Spare spareConnection_;
    int fd_ = -1;
    int spare_ = -1;
    bool deferred_ = false;
    int open_ = 0;
    quint16 port_ = 0;
    QString error_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace qm::dmnfs
