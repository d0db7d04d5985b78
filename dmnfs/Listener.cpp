#include "Listener.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::dmnfs {

namespace {
constexpr int kRestMs = 100; // how long a listener with no descriptor to spare waits before it tries again
// Connections taken in one turn of the loop: a connection taken is read in the next turn, before a flood
// behind it in the backlog can make it the one let go.
constexpr int kTakenAtOnce = 16;
} // namespace

Listener::Listener(QString name, int limit, Accepted accepted, Log log, Spare spare, QObject* parent)
    : QObject(parent), name_(std::move(name)), limit_(limit), accepted_(std::move(accepted)),
      log_(std::move(log)), spareConnection_(std::move(spare)) {}

Listener::~Listener() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (spare_ >= 0) ::close(spare_);
}

int Listener::systemBacklog() {
    QFile f(QStringLiteral("/proc/sys/net/core/somaxconn"));
    bool ok = false;
    const int value = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt(&ok) : 0;
    return ok && value > 0 ? value : SOMAXCONN;
}

bool Listener::listen(const QHostAddress& address, quint16 port) {
    bool isIpv4 = false;
    const quint32 ip = address.toIPv4Address(&isIpv4);
    if (!isIpv4) {
        error_ = QStringLiteral("not an IPv4 address");
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, systemBacklog()) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    // Where the system cannot defer, connections are taken as they are made: as before, only sooner.
    const int second = 1;
    if (deferred_) ::setsockopt(fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &second, sizeof second);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &Listener::acceptAll);
    return true;
}

void Listener::reset(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

bool Listener::refuseWithSpare() {
    if (spare_ < 0) return false;
    ::close(spare_);
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) reset(fd);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    log_(QStringLiteral("%1: refused a connection: out of file descriptors").arg(name_));
    return fd >= 0;
}

void Listener::acceptAll() {
    for (int taken = 0; taken < kTakenAtOnce; ++taken) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && refuseWithSpare()) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Nothing to take the waiting connection with: rest a moment instead of spinning.
                notifier_->setEnabled(false);
                QTimer::singleShot(kRestMs, this, [this] { notifier_->setEnabled(true); });
            }
            return;
        }
        if (open_ >= limit_) {
            QTcpSocket* spared = spareConnection_ ? spareConnection_() : nullptr;
            if (!spared) {
                reset(fd);
                log_(QStringLiteral("%1: refused a connection: %2 are open").arg(name_).arg(open_));
                continue;
            }
            // Reset, and gone at once: its place is the new one's.
            const linger now{1, 0};
            ::setsockopt(int(spared->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            delete spared;
            log_(QStringLiteral("%1: let a connection go for a new one: %2 are open").arg(name_).arg(limit_));
        }
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            ::close(fd);
            continue;
        }
        ++open_;
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        accepted_(socket);
    }
}

} // namespace qm::dmnfs
