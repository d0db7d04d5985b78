#include "ui/SheetHost.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace qm::ui {

class SheetHost::Dialog final : public QDialog {
  public:
    Dialog(QWidget* window, SheetHost* host) : QDialog(window), host_(host) {
        setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }
    // Escape, and QDialog's own handling of the close control, end here.
    void reject() override {
        if (host_) host_->userCancelled();
    }

  protected:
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
    if (dialog_) delete dialog_.data();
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
    dialog_->setWindowModality(Qt::WindowModal);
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
