#include "platform/desktop/UrlOpener.h"

#include <QDesktopServices>
#include <QLoggingCategory>

#include <atomic>

Q_LOGGING_CATEGORY(lcDesktop, "qm.platform.desktop")

namespace qm {

namespace {
std::atomic<UrlOpener*> sharedOverride{nullptr};
}

bool UrlOpener::isAllowed(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

bool UrlOpener::open(const QUrl& url) {
    if (!isAllowed(url)) {
        qCWarning(lcDesktop).noquote() << "refused to open a link with scheme" << url.scheme();
        return false;
    }
    return launch(url);
}

UrlOpener& UrlOpener::shared() {
    if (UrlOpener* opener = sharedOverride.load(std::memory_order_acquire)) return *opener;
    static DesktopUrlOpener desktop;
    return desktop;
}

void UrlOpener::setShared(UrlOpener* opener) {
    sharedOverride.store(opener, std::memory_order_release);
}

bool DesktopUrlOpener::launch(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

} // namespace qm
