/*
 * Boils reachability reports down to one online flag and announces only the step from offline to
 * online. watch() feeds Qt's current and later reports into pathUpdated(), which sets the flag
 * under the lock and queues the callback and the signal.
 */
#include "engine/NetworkReach.h"

#include <QCoreApplication>
#include <QNetworkInformation>

namespace qm {

namespace {

// Online, or a backend that cannot tell: usable. Disconnected, or only a local or site network: not.
bool usable(QNetworkInformation::Reachability reachability) {
    return reachability == QNetworkInformation::Reachability::Online ||
           reachability == QNetworkInformation::Reachability::Unknown;
}

} // namespace

NetworkReach::NetworkReach(bool systemMonitor, QObject* parent)
    : QObject(parent), systemMonitor_(systemMonitor) {}

NetworkReach& NetworkReach::shared() {
    static NetworkReach* reach = new NetworkReach(true, QCoreApplication::instance());
    return *reach;
}

void NetworkReach::start(Callback onRestored) {
    {
        std::lock_guard guard(lock_);
        onRestored_ = std::move(onRestored);
    }
    watch();
}

void NetworkReach::watch() {
    {
        std::lock_guard guard(lock_);
        if (started_) return;
        // Set before the backend is loaded, so a failed load is not tried again by a later call.
        started_ = true;
    }
    if (!systemMonitor_) return;
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) return;
    QNetworkInformation* info = QNetworkInformation::instance();
    connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability r) { pathUpdated(usable(r)); });
    // The signal tells only of changes; without this first report, a start while offline would
    // leave online_ true and the first recovery unannounced.
    pathUpdated(usable(info->reachability()));
}

bool NetworkReach::online() const {
    std::lock_guard guard(lock_);
    return online_;
}

bool NetworkReach::isStarted() const {
    std::lock_guard guard(lock_);
    return started_;
}

void NetworkReach::pathUpdated(bool isUsable) {
    Callback callback;
    {
        std::lock_guard guard(lock_);
        const bool wasOnline = online_;
        online_ = isUsable;
        // Reports of false, false, true, true announce once, at the first true.
        if (!isUsable || wasOnline) return;
        // Copied under the lock, so a later start() does not change an announcement already
        // queued.
        callback = onRestored_;
    }
    QMetaObject::invokeMethod(
        this,
        [this, callback = std::move(callback)] {
            if (callback) callback();
            Q_EMIT restored();
        },
        Qt::QueuedConnection);
}

} // namespace qm
