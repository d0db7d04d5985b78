#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

namespace qm::ui {

// What a sheet's content may offer: its own cancel ("Not now"), which Escape and the close control run.
class SheetContent {
  public:
    virtual ~SheetContent() = default;
    // May decline (a sheet busy connecting); closes the sheet itself when it means to.
    virtual void cancelSheet() = 0;
};

// One sheet of a window: a dialog over it that shows one content widget at a time. While a sheet shows,
// the window's own content takes no input (its widgets are disabled), yet the window itself is not
// blocked as a modal dialog would block it: its menu's application-wide shortcuts (Quit) and its close
// control still work.
// Escape is the sheet's cancel: it runs the content's own cancel (SheetContent, or the options' cancel)
// when it has one (a "Not now" that may be disabled for a while), else it closes the sheet as the
// window's close control does.
// Closing by the user says so with `dismissed`; close() from the program does not. Main thread.
class SheetHost : public QObject {
    Q_OBJECT
  public:
    struct Options {
        // Escape and the window's close control run this instead of closing; the action closes the
        // sheet itself when it means to (through the property that drives it).
        std::function<void()> cancel;
        // Without a close control of its own, the sheet closes only through its content's actions.
        bool closeButton = true;
        QString title;
    };

    // The sheet hangs over `window`; the host's own owner is `parent`.
    explicit SheetHost(QWidget* window, QObject* parent = nullptr);
    ~SheetHost() override;

    // Shows `content` (the host takes it over), replacing what the sheet showed before.
    void present(QWidget* content, Options options);
    void present(QWidget* content) { present(content, Options()); }
    // Closes the sheet and drops its content. No `dismissed`.
    void close();

    bool isPresented() const;
    QWidget* content() const { return content_; }
    QDialog* dialog() const;

  Q_SIGNALS:
    // The user closed the sheet (Escape or the close control, with no cancel action of the content).
    void dismissed();

  private:
    class Dialog;
    void userCancelled();
    // The window's content takes no input while the sheet shows.
    void setBlocking(bool blocking);

    QPointer<QWidget> window_;
    QPointer<Dialog> dialog_;
    QPointer<QWidget> content_;
    Options options_;
    bool blocking_ = false;
};

// A sheet driven by a property: update() (connected to the property's change signal) shows the sheet
// with the content the factory makes for the property's value, or closes it when the factory makes
// none (the property is empty). When the user closes the sheet, `clear` empties the property. Each
// new value gets new content, so a sheet asked for another title opens afresh.
class SheetBinding : public QObject {
    Q_OBJECT
  public:
    using Factory = std::function<QWidget*()>;

    SheetBinding(QWidget* window, Factory factory, std::function<void()> clear,
                 SheetHost::Options options = {});

    void update();
    SheetHost& host() { return host_; }

  private:
    SheetHost host_;
    Factory factory_;
    std::function<void()> clear_;
    SheetHost::Options options_;
};

} // namespace qm::ui
