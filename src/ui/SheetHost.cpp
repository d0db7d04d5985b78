#include "ui/SheetHost.h"

#include <QCloseEvent>
#include <QList>
#include <QPointer>
#include <QVBoxLayout>

namespace qm::ui {

namespace {
// The window's widgets that a sheet disabled, kept on the window while any of its sheets shows.
class WindowBlock final : public QObject {
  public:
    static WindowBlock& of(QWidget& window) {
        // Found by its name: it has no meta-object of its own to be found by.
        if (auto* block = window.findChild<QObject*>(name(), Qt::FindDirectChildrenOnly))
            return *static_cast<WindowBlock*>(block);
        return *new WindowBlock(window);
    }
    void hold() {
        if (holders_++ > 0) return;
        // Its widgets, not the window: a disabled window would disable its sheets with it.
        for (QWidget* child : window_.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (!child->isWindow() && child->isEnabled()) {
                child->setEnabled(false);
                disabled_.append(child);
            }
    }
    void release() {
        if (holders_ == 0 || --holders_ > 0) return;
        for (const QPointer<QWidget>& child : std::exchange(disabled_, {}))
            if (child) child->setEnabled(true);
    }

  private:
    static QString name() { return QStringLiteral("qm-sheet-window-block"); }
    explicit WindowBlock(QWidget& window) : QObject(&window), window_(window) { setObjectName(name()); }
    QWidget& window_;
    int holders_ = 0;
    QList<QPointer<QWidget>> disabled_;
};
} // namespace

class SheetHost::Dialog final : public QDialog {
  public:
    Dialog(QWidget* window, SheetHost* host) : QDialog(window), host_(host) {
        // Not modal: a modal dialog would block the whole window, its Quit shortcut and close control
        // too. The window's content is disabled instead while the sheet shows.
        setWindowModality(Qt::NonModal);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }
    // Escape, and QDialog's own handling of the close control, end here.
    void reject() override {
        if (host_) host_->userCancelled();
    }

  protected:
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        if (host_) host_->setBlocking(true);
    }
    void hideEvent(QHideEvent* event) override {
        QDialog::hideEvent(event);
        if (host_) host_->setBlocking(false);
    }
    void closeEvent(QCloseEvent* event) override {
        // The close control is Escape's twin: the content decides, and the sheet stays when it declines.
        if (!isVisible()) return event->accept();
        if (host_) host_->userCancelled();
        if (isVisible())
            event->ignore();
        else
            event->accept();
    }

  private:
    QPointer<SheetHost> host_;
};

SheetHost::SheetHost(QWidget* window, QObject* parent) : QObject(parent), window_(window) {}

SheetHost::~SheetHost() {
    setBlocking(false);
    if (dialog_) delete dialog_.data();
}

void SheetHost::setBlocking(bool blocking) {
    if (blocking == blocking_ || !window_) return;
    blocking_ = blocking;
    WindowBlock& block = WindowBlock::of(*window_);
    if (blocking)
        block.hold();
    else
        block.release();
}

QDialog* SheetHost::dialog() const {
    return dialog_;
}

bool SheetHost::isPresented() const {
    return dialog_ && dialog_->isVisible();
}

void SheetHost::present(QWidget* content, Options options) {
    if (!dialog_) dialog_ = new Dialog(window_, this);
    if (content_ && content_ != content) {
        content_->hide();
        content_->deleteLater();
    }
    options_ = std::move(options);
    content_ = content;
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (options_.closeButton) flags |= Qt::WindowCloseButtonHint;
    dialog_->setWindowFlags(flags);
    dialog_->setWindowTitle(options_.title);
    if (content) {
        content->setParent(dialog_);
        dialog_->layout()->addWidget(content);
        content->show();
    }
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void SheetHost::close() {
    if (content_) {
        content_->hide();
        content_->deleteLater();
        content_ = nullptr;
    }
    if (dialog_) dialog_->hide();
}

void SheetHost::userCancelled() {
    if (auto* own = dynamic_cast<SheetContent*>(content_.data())) {
        own->cancelSheet();
        return;
    }
    if (options_.cancel) {
        // A copy: the action may present other content, which replaces the options.
        const std::function<void()> cancel = options_.cancel;
        cancel();
        return;
    }
    close();
    Q_EMIT dismissed();
}

SheetBinding::SheetBinding(QWidget* window, Factory factory, std::function<void()> clear,
                           SheetHost::Options options)
    : QObject(window), host_(window), factory_(std::move(factory)), clear_(std::move(clear)),
      options_(std::move(options)) {
    connect(&host_, &SheetHost::dismissed, this, [this] {
        if (clear_) clear_();
    });
}

void SheetBinding::update() {
    if (QWidget* content = factory_ ? factory_() : nullptr)
        host_.present(content, options_);
    else
        host_.close();
}

} // namespace qm::ui
