#include "platform/desktop/SingleInstance.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <unistd.h>

#include "platform/FileLock.h"
#include "platform/Files.h"

Q_DECLARE_LOGGING_CATEGORY(lcDesktop)

namespace qm {

namespace {
const QByteArray kActivate = QByteArrayLiteral("activate\n");
// Bounded waits on a local socket: the other copy is on this machine or gone.
constexpr int kLocalWaitMs = 2000;
} // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), name_(QStringLiteral("%1-%2").arg(name).arg(::getuid())) {
    // Only this user may connect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

SingleInstance::~SingleInstance() {
    server_.close();
}

QString SingleInstance::runtimePath(const char* suffix) const {
    // Per user and owner-only ($XDG_RUNTIME_DIR, or a private folder Qt makes in its place).
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') + name_ +
           QLatin1String(suffix);
}

QString SingleInstance::socketName() const {
    return runtimePath(".socket");
}

QString SingleInstance::lockPath() const {
    return runtimePath(".lock");
}

bool SingleInstance::claim(std::chrono::milliseconds waitForFirst) {
    if (lock_) return true;
    try {
        lock_ = FileLock::tryLock(lockPath());
    } catch (const FileError& e) {
        // Without a lock file the socket alone decides, as well as it can.
        qCWarning(lcDesktop) << "single-instance lock unavailable:" << e.what();
        if (askFirstCopyToActivate(std::chrono::milliseconds(0))) return false;
        QLocalServer::removeServer(socketName());
        return server_.listen(socketName());
    }
    if (!lock_) {
        askFirstCopyToActivate(waitForFirst);
        return false;
    }
    // Only the lock holder gets here, so a socket file left at the name is a crashed copy's.
    QLocalServer::removeServer(socketName());
    if (!server_.listen(socketName()))
        qCWarning(lcDesktop) << "cannot listen for other copies:" << server_.errorString();
    return true;
}

bool SingleInstance::askFirstCopyToActivate(std::chrono::milliseconds wait) {
    const QDeadlineTimer deadline(wait);
    for (;;) {
        QLocalSocket probe;
        probe.connectToServer(socketName());
        if (probe.waitForConnected(kLocalWaitMs)) {
            probe.write(kActivate);
            probe.waitForBytesWritten(kLocalWaitMs);
            probe.disconnectFromServer();
            return true;
        }
        // The first copy took the lock a moment ago and is not listening yet.
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto readRequest = [this, socket] {
            if (!socket->canReadLine()) return;
            if (socket->readLine() == kActivate) Q_EMIT activationRequested();
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, readRequest);
        readRequest();
    }
}

} // namespace qm
