/*
 * Assembles the Settings window from its four tabs and keeps the widgets in step with the model.
 * The constructor runs the tab builders, which record their widgets in the connection, quality and
 * about structs, then connects the model's signals and refreshes once. After that, user actions go
 * to the model or its config, and the model's changed() signal brings the new state back through
 * refresh(). The activity tab comes from a supplied part, with a plain label as fallback.
 */
#include "settings/SettingsView.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "session/ViewServices.h"
#include "core/AppConfig.h"
#include "ui/Icons.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::settings {

using ui::Symbol;
using ui::Theme::TextStyle;

// The model must not be null, as it is used at once. The parts are stored before the body runs
// because the tab builders read them.
SettingsView::SettingsView(SettingsModel* model, SettingsParts parts, QWidget* parent)
    : QWidget(parent), model_(model), parts_(std::move(parts)) {
    // The window takes ownership, so the model is deleted along with it.
    model_->setParent(this);
    setFixedSize(540, 700);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    tabs_->setIconSize(QSize(16, 16));
    const QColor iconColour = ui::Theme::primaryText();
    const auto icon = [&](Symbol symbol) { return QIcon(ui::Icons::tinted(symbol, QSize(16, 16), iconColour, 2)); };
    // The order of these four calls has to match the numbering of SettingsModel::Tab, because tab
    // indexes are cast to and from that enum below. Quality, added second, has index 1.
    tabs_->addTab(connectionTab(), icon(Symbol::lineThreeHorizontal), QStringLiteral("Connection"));
    tabs_->addTab(qualityTab(), icon(Symbol::playCircle), QStringLiteral("Quality"));
    tabs_->addTab(activityTab(), icon(Symbol::clock), QStringLiteral("Activity"));
    tabs_->addTab(aboutTab(), icon(Symbol::diamond), QStringLiteral("About"));
    layout->addWidget(tabs_);

    // Set before currentChanged is connected, so that opening on the model's tab is not reported
    // back as a user's choice.
    tabs_->setCurrentIndex(int(model_->selectedTab()));
    connect(tabs_, &QTabWidget::currentChanged, model_,
            [this](int index) { model_->setSelectedTab(SettingsModel::Tab(index)); });
    // The reverse direction of the link above. The comparison ends the round trip: a click on
    // index 2 tells the model, and if the model then announces that tab, the index already matches
    // and nothing more happens.
    connect(model_, &SettingsModel::selectedTabChanged, this, [this](SettingsModel::Tab tab) {
        if (tabs_->currentIndex() != int(tab)) tabs_->setCurrentIndex(int(tab));
    });
    connect(model_, &SettingsModel::changed, this, &SettingsView::refresh);
    connect(model_, &SettingsModel::rdEditingChanged, this, [this](bool editing) { showTokenField(editing); });
    // Needs all the tabs built, since the refresh methods use their widgets unchecked.
    refresh();
}

// Qt can deliver this more than once, for instance when the window is hidden and shown again, and
// each time is passed on. Anything meant for the first showing alone has to be decided in the
// model.
void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->shown();
}

// The activity tab has no step here, as its view is supplied from outside and gets the engine
// directly.
void SettingsView::refresh() {
    refreshConnection();
    refreshQuality();
    refreshAbout();
}

void SettingsView::refreshAbout() {
    about_.noMail->setVisible(model_->feedbackUnsent());
}

QWidget* SettingsView::activityTab() {
    // The export callback is handed to outside code that may keep it longer than this window
    // lives. The guarded pointer turns null when the window is destroyed, and a late call then
    // does nothing.
    QPointer<SettingsView> self(this);
    const std::function<void()> onExport = [self] {
        if (self && self->parts_.exportDiagnostics) self->parts_.exportDiagnostics();
    };
    // The fallback label covers both cases: no factory was supplied, or the factory returned null.
    if (parts_.activityTab) {
        if (QWidget* tab = parts_.activityTab(model_->engine(), onExport)) return tab;
    }
    auto* empty = new QLabel(QStringLiteral("Nothing has happened yet."));
    empty->setAlignment(Qt::AlignCenter);
    return empty;
}

QWidget* SettingsView::aboutTab() {
    auto* tab = new QWidget;
    tab->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(tab);
    column->addStretch(1);

    auto* body = new QVBoxLayout;
    body->setSpacing(10);
    auto* icon = new QLabel(tab);
    // A ratio of 2.0 asks for up to 224 × 224 pixels for a 112 × 112 label, which keeps the icon
    // sharp on high-density screens.
    icon->setPixmap(ui::Icons::appIcon().pixmap(QSize(112, 112), 2.0));
    icon->setFixedSize(112, 112);
    icon->setScaledContents(true);
    body->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("Quillmoor"), tab);
    name->setFont(ui::Theme::font(TextStyle::title2, QFont::DemiBold));
    body->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = new QLabel(QStringLiteral("Version ") + SettingsModel::appVersion(), tab);
    version->setObjectName(QStringLiteral("version"));
    version->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(version, ui::Theme::secondaryText());
    body->addWidget(version, 0, Qt::AlignHCenter);
    body->addSpacing(6);
    auto* feedback = new QPushButton(QStringLiteral("Send Feedback\u2026"), tab);
    feedback->setToolTip(SettingsModel::kSupportAddress);
    // The outcome is not returned here: refreshAbout() reads feedbackUnsent() and shows or hides
    // the address block accordingly.
    connect(feedback, &QPushButton::clicked, model_, &SettingsModel::sendFeedback);
    body->addWidget(feedback, 0, Qt::AlignHCenter);
    about_.feedback = feedback;

    // No mail program took the mail: the address, to select or copy.
    auto* noMail = new QWidget(tab);
    auto* noMailColumn = new QVBoxLayout(noMail);
    noMailColumn->setContentsMargins(0, 6, 0, 0);
    noMailColumn->setSpacing(6);
    auto* note = new QLabel(SettingsModel::kNoMailText, noMail);
    note->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(note, ui::Theme::secondaryText());
    note->setAlignment(Qt::AlignHCenter);
    note->setWordWrap(true);
    noMailColumn->addWidget(note);
    auto* addressRow = new QHBoxLayout;
    addressRow->setSpacing(10);
    addressRow->addStretch();
    auto* address = new QLabel(SettingsModel::kSupportAddress, noMail);
    address->setFont(ui::Theme::font(TextStyle::body, QFont::Medium));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    address->setAccessibleName(SettingsModel::kSupportAddress);
    addressRow->addWidget(address);
    auto* copy = new QPushButton(QStringLiteral("Copy Address"), noMail);
    copy->setStyleSheet(ui::Theme::borderedButtonStyle());
    connect(copy, &QPushButton::clicked, copy,
            [] { QGuiApplication::clipboard()->setText(SettingsModel::kSupportAddress); });
    addressRow->addWidget(copy);
    addressRow->addStretch();
    noMailColumn->addLayout(addressRow);
    body->addWidget(noMail);
    about_.noMail = noMail;
    about_.address = address;
    about_.copyAddress = copy;
    column->addLayout(body);

    // Matches the stretch above the body, so both share the spare height equally. The 12 pixels
    // added below lift the body about 6 pixels above the exact centre.
    column->addStretch(1);
    column->addSpacing(12);
    return tab;
}

// The config and store pointers must be set, since they are dereferenced here. The model starts
// without a parent and the view's constructor adopts it. The view itself is returned without a
// parent, so the caller has to manage its lifetime.
SettingsView* makeSettingsWindow(const SettingsServices& services, SettingsParts parts,
                                 SettingsModel::Setup setup) {
    auto* model = new SettingsModel(services.vm, *services.config, *services.store, services.engine, std::move(setup));
    return new SettingsView(model, std::move(parts));
}

} // namespace qm::settings
