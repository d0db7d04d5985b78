/*
 * Checks a link before handing it to the desktop; the log of a refusal names the scheme alone, not
 * the whole address.
 */
#include "ui/ExternalUrl.h"

#include <QLoggingCategory>

#include "platform/WebUrl.h"
#include "platform/desktop/UrlOpener.h"

Q_LOGGING_CATEGORY(lcUi, "qm.ui")

namespace qm::ui {

bool openExternalURL(const QUrl& url) {
    if (!isWebUrl(url.toString(QUrl::FullyEncoded))) {
        qCWarning(lcUi).noquote() << "refused to open a link with scheme" << url.scheme();
        return false;
    }
    return UrlOpener::shared().open(url);
}

} // namespace qm::ui
