/*
 * Filters links before the desktop sees them: open() runs isAllowed() first and calls the virtual
 * launch() just for a link that passes, so the check holds whichever opener is in use. shared()
 * hands out an installed override if there is one, else a desktop opener built on first use. For
 * mail links the desktop launch first asks xdg-mime for a handler, which blocks the calling thread
 * while it waits.
 */
#include "platform/desktop/UrlOpener.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QProcess>

#include "platform/ChildProcess.h"

#include <atomic>

Q_LOGGING_CATEGORY(lcDesktop, "qm.platform.desktop")

namespace qm {

namespace {
// Not owned: whoever installs an opener keeps it alive until it is replaced.
std::atomic<UrlOpener*> sharedOverride{nullptr};
}

bool UrlOpener::isAllowed(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    // A mailto link has no host; its address is the path, so "mailto:?subject=x" is refused.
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

std::optional<bool> DesktopUrlOpener::hasMailHandler(const QString& xdgMime) {
    QProcess query;
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"),
                          QStringLiteral("x-scheme-handler/mailto")});
    if (!query.waitForFinished(2000)) {
        query.kill();
        query.waitForFinished(1000);
        return std::nullopt;
    }
    if (query.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return !query.readAllStandardOutput().trimmed().isEmpty();
}

bool DesktopUrlOpener::launch(const QUrl& url) {
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0) {
        const std::optional<QString> xdgMime = locateTool(QStringLiteral("xdg-mime"));
        // Just a definite "no" stops the launch; an empty optional is not equal to false, so a
        // timeout still hands the link on.
        if (xdgMime && hasMailHandler(*xdgMime) == false) {
            qCInfo(lcDesktop) << "no program is set up for mail links";
            return false;
        }
    }
    return QDesktopServices::openUrl(url);
}

} // namespace qm
