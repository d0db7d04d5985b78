#pragma once

#include <QUrl>

namespace qm::ui {

// Opens a web link with the desktop's default handler (the user's browser), through the process-wide
// UrlOpener. Only absolute http and https links are opened: a link that came from a server, a store
// file or a reply can never start a local file, a mail client or another program's scheme. False
// when the link was refused or the desktop could not open it; most callers ignore the result.
bool openExternalURL(const QUrl& url);

} // namespace qm::ui
