#include "support/LocalProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>

#include <csignal>
#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Claims `port` for this process among the test programs of this user that run at once: a port one of
// them picked and let go for an engine to take is never picked by another meanwhile. The claim is a lock
// on a file named after the port, held until the process ends. False when another process holds it;
// true where nothing can be claimed (no folder for it).
bool claimForThisProcess(int port) {
    static std::mutex guard;
    static std::set<int> claimed;
    const std::lock_guard held(guard);
    if (claimed.count(port)) return true;
    const QByteArray folder =
        QFile::encodeName(QDir::tempPath()) + "/qm-test-ports-" + QByteArray::number(::getuid());
    ::mkdir(folder.constData(), 0700);
    const int fd = ::open((folder + '/' + QByteArray::number(port)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    claimed.insert(port); // its descriptor stays open, and the claim with it
    return true;
}
} // namespace

// Below the range the system hands out for outgoing connections and port 0: a port let go here is not
// taken back a moment later by one of the many requests the other test programs make meanwhile, nor
// picked by another test program (each claims the ports it picks).
bool listenBelowOutgoingRange(QTcpServer& server, int span) {
    const int firstOutgoing = firstOutgoingPort();
    constexpr int kLowest = 10000;
    for (int attempt = 0; firstOutgoing > kLowest + 1000 && attempt < 200; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(kLowest, firstOutgoing - span));
        if (!server.listen(QHostAddress::LocalHost, port)) continue;
        bool ours = true;
        for (int p = port; ours && p <= port + span; ++p)
            ours = claimForThisProcess(p);
        if (ours) return true;
        server.close();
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
