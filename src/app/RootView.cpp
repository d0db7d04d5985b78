#include "app/RootView.h"

#include <QLoggingCategory>
#include <QTimer>
#include <QVBoxLayout>

#include "session/ConnectGate.h"
#include "session/PosterActions.h"
#include "ui/Icons.h"
#include "ui/SheetHost.h"

Q_LOGGING_CATEGORY(lcRoot, "qm.app")

namespace qm::app {

namespace {
bool startedInThisProcess = false;

// A sheet asked for before its view exists: nothing shows, and the log says why.
QWidget* missing(const char* what) {
    qCWarning(lcRoot).noquote() << "[App] no" << what << "in this build yet; nothing opens";
    return nullptr;
}
} // namespace

RootView::RootView(Sheets sheets, QWidget* shell, QWidget* parent)
    : QWidget(parent), sheets_(std::move(sheets)), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (shell_) layout->addWidget(shell_);
}

RootView::RootView(AppServices& services, Sheets sheets, QWidget* shell, QWidget* parent)
    : RootView(std::move(sheets), shell, parent) {
    attach(services);
}

void RootView::attach(AppServices& services) {
    if (services_) return;
    services_ = &services;
    ConnectGate& gate = services.connectGate();
    PosterActions& hub = services.posterActions();

    // The connect sheet closes only through its own actions: "Not now" is its Escape, and it has no
    // close control. Closing it any other way would be declining.
    ui::SheetHost::Options connectOptions;
    connectOptions.closeButton = false;
    connectOptions.title = QStringLiteral("Connect Quillmoor");
    connectSheet_ = std::make_unique<ui::SheetBinding>(
        this,
        [this, &gate]() -> QWidget* {
            if (!gate.isPresented()) return nullptr;
            if (!sheets_.connect) return missing("connect sheet");
            return sheets_.connect(*services_);
        },
        [&gate] { gate.setPresented(false); }, connectOptions);
    connect(&gate, &ConnectGate::presentedChanged, connectSheet_.get(), &ui::SheetBinding::update);

    ui::SheetHost::Options pickerOptions;
    pickerOptions.title = QStringLiteral("Choose a Source");
    sourcePickerSheet_ = std::make_unique<ui::SheetBinding>(
        this,
        [this, &hub]() -> QWidget* {
            const std::optional<CatalogMeta> target = hub.sourcePickerTarget();
            if (!target) return nullptr;
            if (!sheets_.sourcePicker) return missing("source picker");
            QPointer<RootView> self(this);
            return sheets_.sourcePicker(
                *target,
                [self, target = *target](const LibraryTitle& picked) {
                    if (self) self->services_->applyPickedSource(target, picked);
                },
                services_->viewServices());
        },
        [&hub] { hub.setSourcePickerTarget(std::nullopt); }, pickerOptions);
    connect(&hub, &PosterActions::sourcePickerTargetChanged, sourcePickerSheet_.get(),
            &ui::SheetBinding::update);

    ui::SheetHost::Options subtitleOptions;
    subtitleOptions.title = QStringLiteral("Add Subtitles");
    subtitlesSheet_ = std::make_unique<ui::SheetBinding>(
        this,
        [this, &hub]() -> QWidget* {
            const std::optional<LibraryTitle> target = hub.subtitleTarget();
            if (!target) return nullptr;
            if (!sheets_.addSubtitles) return missing("add-subtitles sheet");
            QPointer<PosterActions> slot(&hub);
            return sheets_.addSubtitles(
                *target,
                [slot] {
                    if (slot) slot->setSubtitleTarget(std::nullopt);
                },
                services_->viewServices());
        },
        [&hub] { hub.setSubtitleTarget(std::nullopt); }, subtitleOptions);
    connect(&hub, &PosterActions::subtitleTargetChanged, subtitlesSheet_.get(), &ui::SheetBinding::update);
}

RootView::~RootView() {
    // The bootstrap's own work goes on in the services; what it does for this view ends with the view.
    startupTask_.cancel();
    if (settingsWindow_) delete settingsWindow_.data();
}

void RootView::resetStartedForTests() {
    startedInThisProcess = false;
}

void RootView::start() {
    if (!services_ || std::exchange(startedInThisProcess, true)) return;
    QPointer<AppServices> services = services_;
    startupTask_ = TaskHandle::start([services](CancelToken token) -> QCoro::Task<void> {
        // The window is drawn first: the bootstrap begins on the event loop's next turn.
        Event drawn;
        QTimer::singleShot(0, [drawn]() mutable { drawn.set(); });
        co_await drawn.wait(token);
        if (services) co_await services->launch();
        // A launch ends early when the services are taken down, and they go after the window: by then
        // the view, the gate or both may be gone.
        if (token.isCancelled() || !services) co_return;
        // Nothing can be added before both accounts are there: a start that finds the user not
        // connected asks for them at once.
        if (!ConnectGate::isConnected(services->config()))
            services->connectGate().setPresented(true);
    });
}

void RootView::showSettings() {
    if (!settingsWindow_) {
        if (!services_) return;
        if (!sheets_.settings) {
            missing("Settings window");
            return;
        }
        QWidget* content = sheets_.settings(services_->settingsServices());
        if (!content) return;
        content->setParent(nullptr);
        content->setWindowTitle(QStringLiteral("Settings"));
        content->setWindowIcon(ui::Icons::appIcon());
        content->setAttribute(Qt::WA_DeleteOnClose);
        settingsWindow_ = content;
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

} // namespace qm::app
