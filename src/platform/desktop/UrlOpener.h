#pragma once

#include <QUrl>

namespace qm {

// Hands a link to the desktop's default handler. Only http, https and mailto links are opened; a link
// from a server or a notice can never start a local file or another program's scheme.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;

    static bool isAllowed(const QUrl& url);
    // False for a refused link, or when the desktop could not open it.
    bool open(const QUrl& url);

    // The process-wide opener: the desktop's, unless a test installed another.
    static UrlOpener& shared();
    static void setShared(UrlOpener* opener); // nullptr restores the desktop's

  protected:
    virtual bool launch(const QUrl& url) = 0;
};

// QDesktopServices (xdg-open and friends).
class DesktopUrlOpener final : public UrlOpener {
  protected:
    bool launch(const QUrl& url) override;
};

} // namespace qm
