#include "support/LocalProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {

namespace {
int firstOutgoingPort() {
    int first = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int low = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toInt(&ok);
        if (ok) first = low;
    }
    return first;
}
} // namespace

// Below the range the system hands out for outgoing connections and port 0: a port let go here is not
// taken back a moment later by one of the many requests the other test programs make meanwhile.
bool listenBelowOutgoingRange(QTcpServer& server, int span) {
    const int firstOutgoing = firstOutgoingPort();
    constexpr int kLowest = 10000;
    for (int attempt = 0; firstOutgoing > kLowest + 1000 && attempt < 200; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(kLowest, firstOutgoing - span));
        if (server.listen(QHostAddress::LocalHost, port)) return true;
    }
    return server.listen(QHostAddress::LocalHost, 0);
}

quint16 freePort() {
    QTcpServer server;
    listenBelowOutgoingRange(server);
    return server.serverPort();
}

bool portAccepts(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool processAlive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z"; // a zombie has ended
}

bool fuseAvailable() {
    return QFileInfo::exists(QStringLiteral("/dev/fuse")) &&
           !QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty();
}

QList<pid_t> processesRunningFrom(const QString& folder) {
    QList<pid_t> found;
    const QString prefix = QFileInfo(folder).canonicalFilePath() + u'/';
    if (prefix.size() < 2) return found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric || pid == ::getpid()) continue;
        const QString exe =
            QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget();
        if (exe.startsWith(prefix)) found.append(pid);
    }
    return found;
}

} // namespace qm::test
