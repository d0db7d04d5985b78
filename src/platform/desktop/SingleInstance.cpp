#include "platform/desktop/SingleInstance.h"

#include <QLocalSocket>
#include <QLoggingCategory>

#include <unistd.h>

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

bool SingleInstance::claim() {
    if (server_.isListening()) return true;
    {
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(kLocalWaitMs)) {
            probe.write(kActivate);
            probe.waitForBytesWritten(kLocalWaitMs);
            probe.disconnectFromServer();
            return false;
        }
    }
    // Nobody answered: a socket file left by a copy that crashed is stale.
    QLocalServer::removeServer(name_);
    return server_.listen(name_);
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
