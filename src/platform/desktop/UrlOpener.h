#pragma once

#include <QString>
#include <QUrl>

#include <optional>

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

// QDesktopServices (xdg-open and friends). A mail link with no program set up for mail is not handed
// on (xdg-open would take it and silently do nothing): open() is false, so the caller can say so.
class DesktopUrlOpener final : public UrlOpener {
  public:
    // Whether the desktop names a program for mail links, as `xdgMime` answers "query default
    // x-scheme-handler/mailto" (2 s at most); none when it cannot be asked.
    static std::optional<bool> hasMailHandler(const QString& xdgMime);

  protected:
    bool launch(const QUrl& url) override;
};

} // namespace qm
