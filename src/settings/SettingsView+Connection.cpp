// The Connection tab: the Plex, Real-Debrid and This Mac cards, drawn from the model.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/AppConfig.h"
#include "settings/SettingsControls.h"
#include "settings/SettingsView.h"
#include "ui/Icons.h"
#include "ui/BusyIndicator.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::settings {

using ui::Symbol;
using ui::Theme::TextStyle;

namespace {
// The icon is held as a plain QWidget but must be a QLabel: the cast is not checked at run time.
void setSymbol(QWidget* icon, Symbol symbol, const QColor& tint) {
    static_cast<QLabel*>(icon)->setPixmap(ui::Icons::tinted(symbol, QSize(16, 16), tint, 2));
}

// The avatar: an accent circle with the account's first letter in white.
class Avatar : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    // Replaces QLabel's own painting altogether. The label's text serves just as the store for the
    // letter, and an empty text leaves a plain circle.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::Theme::accentColor());
        // The half-pixel inset keeps the smoothed edge inside the widget: in a 40 by 40 label the
        // circle is 39 across.
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        p.setPen(Qt::white);
        p.setFont(ui::Theme::font(TextStyle::title2, QFont::Medium));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

QPushButton* bordered(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    // The fixed policy holds the button at its size hint, so spare room in a row goes to the text
    // beside it.
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}
} // namespace

// Builds the widgets once and leaves them without current state. The three card builders fill the
// pointers in connection_ that refreshConnection uses without null checks, so this has to run
// before the first refresh.
QWidget* SettingsView::connectionTab() {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With the bar permanently shown, the cards keep their width when one of them grows or shrinks
    // and the content starts or stops needing to scroll.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette window = content->palette();
    window.setColor(QPalette::Window, ui::Theme::windowBackground());
    content->setPalette(window);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(24);
    column->addWidget(plexCard());
    column->addWidget(realDebridCard());
    column->addWidget(thisMacCard());
    // The stretch takes the leftover height, so the cards stay together at the top of a tall
    // window.
    column->addStretch(1);
    // The scroll area takes ownership of the content, and with it the cards. It is handed over
    // after its layout has been set up.
    scroll->setWidget(content);
    return scroll;
}

// The order in which the pages are added is part of the contract with refreshConnection, which
// picks them by index: 0 signing in, 1 not connected, 2 connected. A page inserted between them
// means changing those numbers as well.
QWidget* SettingsView::plexCard() {
    auto* card = new Card(QStringLiteral("Plex"));
    auto* stack = new QStackedWidget(card);
    connection_.plex = stack;

    // Signing in: the spinner, the step, "Cancel".
    auto* signing = new QWidget(stack);
    auto* signingRow = new QHBoxLayout(signing);
    signingRow->setContentsMargins(0, 0, 0, 0);
    signingRow->setSpacing(10);
    signingRow->addWidget(new ui::BusyIndicator(14, signing));
    connection_.waitingStep = new QLabel(signing);
    // A QLabel guesses by default whether its text is rich text. The step text is passed in from
    // the sign-in, so it is fixed as plain and any markup in it shows as typed.
    connection_.waitingStep->setTextFormat(Qt::PlainText);
    connection_.waitingStep->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(connection_.waitingStep, ui::Theme::secondaryText());
    signingRow->addWidget(connection_.waitingStep, 1);
    connection_.cancel = bordered(QStringLiteral("Cancel"), signing);
    connect(connection_.cancel, &QPushButton::clicked, model_, &SettingsModel::cancelSignIn);
    signingRow->addWidget(connection_.cancel);
    stack->addWidget(signing);

    // Not connected: the last error in red, then the sign-in button.
    auto* signedOut = new QWidget(stack);
    auto* signedOutColumn = new QVBoxLayout(signedOut);
    signedOutColumn->setContentsMargins(0, 0, 0, 0);
    signedOutColumn->setSpacing(10);
    connection_.signInError = new QLabel(signedOut);
    connection_.signInError->setTextFormat(Qt::PlainText); // the account service's or the network's words
    connection_.signInError->setWordWrap(true);
    connection_.signInError->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(connection_.signInError, ui::errorRed());
    signedOutColumn->addWidget(connection_.signInError);
    // The sign-in button can be supplied through parts_. A missing factory and one that returns
    // null both lead to the plain button below. The callback holds the model through a QPointer
    // because the supplied button may call it after the model has gone.
    QWidget* signIn = parts_.signInButton ? parts_.signInButton([model = QPointer(model_)] {
        if (model) model->startSignIn();
    })
                                          : nullptr;
    if (!signIn) {
        auto* button = new QPushButton(ui::Icons::icon(Symbol::personBadgeKey), QStringLiteral("Sign in with Plex"));
        connect(button, &QPushButton::clicked, model_, &SettingsModel::startSignIn);
        signIn = button;
    }
    signIn->setParent(signedOut);
    signedOutColumn->addWidget(signIn, 0, Qt::AlignLeft);
    stack->addWidget(signedOut);

    // Connected: avatar, account and status, one button.
    auto* connected = new QWidget(stack);
    auto* connectedRow = new QHBoxLayout(connected);
    connectedRow->setContentsMargins(0, 0, 0, 0);
    connectedRow->setSpacing(12);
    connection_.avatar = new Avatar(connected);
    connection_.avatar->setTextFormat(Qt::PlainText);
    connection_.avatar->setFixedSize(40, 40);
    connectedRow->addWidget(connection_.avatar, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    connection_.accountName = new QLabel(connected);
    connection_.accountName->setTextFormat(Qt::PlainText); // the Plex account's name
    lines->addWidget(connection_.accountName);
    // symbolLabel sets both pointers it is given, the icon and the text label. The text goes
    // through a local variable before it is stored in connection_.
    QLabel* statusText = nullptr;
    lines->addWidget(symbolLabel(connection_.plexStatusIcon, statusText, connected));
    connection_.plexStatus = statusText;
    connection_.plexStatus->setFont(ui::Theme::font(TextStyle::callout));
    connectedRow->addLayout(lines, 1);
    connection_.plexButton = bordered(QString(), connected);
    // One button serves three actions. The action is asked from the model at the moment of the
    // click and not remembered from the last redraw, so it follows the current status even if the
    // title has not caught up yet.
    connect(connection_.plexButton, &QPushButton::clicked, model_, [this] {
        switch (model_->plexStatus().button) {
        case SettingsModel::PlexButton::signInAgain:
            model_->startSignIn();
            break;
        case SettingsModel::PlexButton::retry:
            model_->retryPlex();
            break;
        case SettingsModel::PlexButton::signOut:
            model_->signOut();
            break;
        }
    });
    connectedRow->addWidget(connection_.plexButton, 0, Qt::AlignVCenter);
    stack->addWidget(connected);

    card->body()->addWidget(stack);
    return card;
}

// The card holds a status row and an editor, and refreshConnection shows one of the two according
// to rdStatusMode.
QWidget* SettingsView::realDebridCard() {
    auto* card = new Card(QStringLiteral("Real-Debrid"));
    auto* statusRow = new QWidget(card);
    auto* row = new QHBoxLayout(statusRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    QLabel* text = nullptr;
    // The stretch factor gives the status text the free width, which keeps "Renew" and "Change…"
    // at the right edge.
    row->addWidget(symbolLabel(connection_.rdStatusIcon, text, statusRow), 1);
    connection_.rdStatus = text;
    connection_.renew = bordered(QStringLiteral("Renew"), statusRow);
    connection_.renew->setToolTip(SettingsModel::kPremiumPage);
    connect(connection_.renew, &QPushButton::clicked, model_, &SettingsModel::renew);
    row->addWidget(connection_.renew, 0, Qt::AlignTop);
    connection_.change = bordered(QStringLiteral("Change\u2026"), statusRow);
    // Entering edit mode goes through the model, not straight to the widgets, so the model's
    // rdStatusMode and the visible half of the card stay in step.
    connect(connection_.change, &QPushButton::clicked, model_, [this] { model_->setRdEditing(true); });
    row->addWidget(connection_.change, 0, Qt::AlignTop);
    connection_.rdStatusRow = statusRow;
    card->body()->addWidget(statusRow);

    auto* editor = new QWidget(card);
    connection_.rdEditor = editor;
    connection_.rdEditorLayout = new QVBoxLayout(editor);
    connection_.rdEditorLayout->setContentsMargins(0, 0, 0, 0);
    connection_.rdEditorLayout->setSpacing(12);
    connection_.done = bordered(QStringLiteral("Done"), editor);
    connect(connection_.done, &QPushButton::clicked, model_, [this] { model_->setRdEditing(false); });
    // "Done" is the first item in the editor's layout. The token field is later inserted at index
    // 0 and so ends up above it.
    connection_.rdEditorLayout->addWidget(connection_.done, 0, Qt::AlignLeft);
    card->body()->addWidget(editor);
    // With no key stored the card starts in the editor, so the field is created now. In status
    // mode this call creates nothing.
    showTokenField(false);
    return card;
}

// The token field is made afresh whenever editing begins (so its check starts over) and dropped when
// the card shows the account's status.
void SettingsView::showTokenField(bool editing) {
    // With `editing` true an existing field is replaced. With false an existing field is kept
    // while the editor is in use, and one is created only if it is absent.
    const bool statusMode = model_->rdStatusMode();
    if (connection_.tokenField && (editing || statusMode)) {
        // deleteLater takes effect only once control is back in the event loop. Hiding the old
        // field now keeps it from appearing next to its replacement until then.
        connection_.tokenField->hide();
        connection_.tokenField->deleteLater(); // it may be inside its own edit signal
        // Cleared at once, since the test below and the one in refreshConnection take this pointer
        // to mean that a usable field exists.
        connection_.tokenField = nullptr;
    }
    if (statusMode || connection_.tokenField) return;
    AppConfig& config = model_->config();
    QPointer<SettingsModel> model(model_);
    // A supplied field reports the key together with the outcome of its check, and the model
    // decides whether to store it. The QPointer guards against a report that arrives after the
    // model is gone.
    QWidget* field = parts_.tokenField
                         ? parts_.tokenField(config.rdKey(),
                                             [model](const QString& key, const AuthCoordinator::RealDebridKeyCheck& found) {
                                                 if (model) model->rdKeyChecked(key, found);
                                             })
                         : nullptr;
    if (!field) {
        // A stand-in that checks nothing: it stores the key once it is complete (Return, or leaving it).
        auto* edit = new QLineEdit(config.rdKey());
        edit->setEchoMode(QLineEdit::Password);
        edit->setPlaceholderText(QStringLiteral("Real-Debrid API token"));
        // Surrounding spaces are removed, so " abc " is stored as "abc". Storing the key can lead
        // to a redraw that removes this very field while its signal is still being handled, which
        // is why showTokenField deletes it later and not at once. With the settings as context
        // object, the connection ends when they are destroyed.
        connect(edit, &QLineEdit::editingFinished, &config, [edit, &config] { config.setRdKey(edit->text().trimmed()); });
        field = edit;
    }
    field->setParent(connection_.rdEditor);
    // Index 0 puts a replacement field in the same place as the one before it, above "Done".
    connection_.rdEditorLayout->insertWidget(0, field);
    connection_.tokenField = field;
}

QWidget* SettingsView::thisMacCard() {
    auto* card = new Card(QStringLiteral("This Computer"));
    // The whole card is kept, not just its parts, because refreshConnection hides it when the
    // model has nothing to show for this computer.
    connection_.thisMac = card;
    auto* column = card->body();
    column->setSpacing(14);

    auto* readiness = new QWidget(card);
    auto* readinessColumn = new QVBoxLayout(readiness);
    readinessColumn->setContentsMargins(0, 0, 0, 0);
    readinessColumn->setSpacing(6);
    connection_.readinessText = new QLabel(readiness);
    readinessColumn->addWidget(connection_.readinessText);
    connection_.readinessBar = new UsageBar(ui::statusGreen(), readiness);
    readinessColumn->addWidget(connection_.readinessBar);
    // The text and its bar share a container so that they can be hidden together without leaving a
    // gap in the column.
    connection_.readiness = readiness;
    column->addWidget(readiness);
    connection_.notRunning = new QLabel(SettingsModel::kNotRunning, card);
    connection_.notRunning->setTextFormat(Qt::PlainText); // may quote the engine's own words
    connection_.notRunning->setWordWrap(true);
    column->addWidget(connection_.notRunning);

    auto* disk = new QVBoxLayout;
    disk->setSpacing(6);
    connection_.diskText = new QLabel(card);
    disk->addWidget(connection_.diskText);
    connection_.diskBar = new UsageBar(ui::Theme::accentColor(), card);
    disk->addWidget(connection_.diskBar);
    column->addLayout(disk);

    auto* limit = new QVBoxLayout;
    limit->setSpacing(4);
    auto* limitRow = new QHBoxLayout;
    limitRow->addWidget(new QLabel(QStringLiteral("Keep up to"), card));
    limitRow->addStretch(1);
    connection_.limitText = new QLabel(card);
    connection_.limitText->setFont(ui::Theme::systemFont(13, QFont::Medium));
    limitRow->addWidget(connection_.limitText);
    limit->addLayout(limitRow);
    auto* slider = new QSlider(Qt::Horizontal, card);
    // The slider counts steps of 8 GB, not gigabytes, so its positions are whole steps: 1 is 8 GB,
    // 5 is 40 GB and 16 is 128 GB. The factor 8 appears again in the handler below and in
    // refreshConnection, and the three must agree.
    slider->setRange(1, 16); // 8 … 128 GB in steps of 8
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setAccessibleName(QStringLiteral("Disk Quillmoor may use"));
    // valueChanged also fires when code moves the slider, not just the user. That is why
    // refreshConnection blocks signals around setValue.
    connect(slider, &QSlider::valueChanged, model_, [this](int step) { model_->setCacheLimit(step * 8.0); });
    connection_.limit = slider;
    limit->addWidget(slider);
    auto* note = new QLabel(
        QStringLiteral("More keeps more titles starting instantly. Quillmoor clears the oldest on its own."), card);
    note->setWordWrap(true);
    note->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(note, ui::Theme::secondaryText());
    limit->addWidget(note);
    column->addLayout(limit);
    return card;
}

// Copies the model's current state into the widgets built earlier. It can run at any time and
// repeatedly: apart from the token field, which is created or dropped as the mode requires, it
// just updates existing widgets.
void SettingsView::refreshConnection() {
    SettingsModel& m = *model_;
    Connection& c = connection_;

    // Plex
    switch (m.plexCard()) {
    case SettingsModel::PlexCard::signingIn:
        c.plex->setCurrentIndex(0);
        c.waitingStep->setText(m.waitingStep());
        break;
    case SettingsModel::PlexCard::notConnected:
        c.plex->setCurrentIndex(1);
        c.signInError->setText(m.signInError().value_or(QString()));
        // Without an error the label is hidden, not merely empty, so the layout reserves no line
        // or spacing for it above the button.
        c.signInError->setVisible(m.signInError().has_value());
        break;
    case SettingsModel::PlexCard::connected: {
        c.plex->setCurrentIndex(2);
        c.avatar->setText(m.avatarLetter());
        c.accountName->setText(m.accountName());
        const SettingsModel::PlexStatus status = m.plexStatus();
        c.plexStatus->setText(status.text);
        ui::setTextColour(c.plexStatus, status.warning ? ui::warningOrange() : ui::Theme::secondaryText());
        c.plexStatusIcon->setVisible(status.warning);
        // The symbol is drawn only for a warning. Otherwise the icon is hidden and whatever it
        // held before does not matter.
        if (status.warning) setSymbol(c.plexStatusIcon, Symbol::exclamationmarkTriangleFill, ui::warningOrange());
        c.plexButton->setText(SettingsModel::plexButtonTitle(status.button));
        break;
    }
    }
    // A stacked widget is normally as tall as its tallest page. Fixing it to the current page's
    // hint lets the card shrink with its content. This must follow the switch above, because the
    // hint depends on the page and on the texts just set.
    c.plex->setFixedHeight(c.plex->currentWidget()->sizeHint().height());

    // Real-Debrid
    const bool statusMode = m.rdStatusMode();
    c.rdStatusRow->setVisible(statusMode);
    c.rdEditor->setVisible(!statusMode);
    c.done->setVisible(m.rdDoneShown());
    // The two are equal exactly when the field is out of step: status mode with a field still
    // there, or editing without one. In the other two cases the field is left alone, so text being
    // typed survives a redraw.
    if (statusMode == bool(c.tokenField)) showTokenField(false);
    if (statusMode) {
        const SettingsModel::RDStatus status = m.rdStatus();
        c.rdStatus->setText(status.text);
        // While the account is being checked there is no verdict yet, so no symbol is shown, and
        // that case sets none.
        c.rdStatusIcon->setVisible(status.kind != SettingsModel::RDStatusKind::checking);
        // The same label is reused for all the states, so each case sets both colour and font.
        // Leaving one out would keep the look of the previous state, such as red after an ended
        // subscription.
        switch (status.kind) {
        case SettingsModel::RDStatusKind::checking:
            ui::setTextColour(c.rdStatus, ui::Theme::secondaryText());
            c.rdStatus->setFont(ui::Theme::font(TextStyle::callout));
            break;
        case SettingsModel::RDStatusKind::premium:
            ui::setTextColour(c.rdStatus, ui::Theme::secondaryText());
            c.rdStatus->setFont(ui::Theme::font(TextStyle::body));
            setSymbol(c.rdStatusIcon, Symbol::checkmarkCircleFill, ui::statusGreen());
            break;
        case SettingsModel::RDStatusKind::unreachable:
        case SettingsModel::RDStatusKind::endsSoon:
            ui::setTextColour(c.rdStatus, ui::warningOrange());
            c.rdStatus->setFont(ui::Theme::font(TextStyle::callout));
            setSymbol(c.rdStatusIcon, Symbol::exclamationmarkTriangleFill, ui::warningOrange());
            break;
        case SettingsModel::RDStatusKind::ended:
            ui::setTextColour(c.rdStatus, ui::errorRed());
            c.rdStatus->setFont(ui::Theme::font(TextStyle::callout));
            setSymbol(c.rdStatusIcon, Symbol::xmarkOctagonFill, ui::errorRed());
            break;
        }
        c.renew->setVisible(m.renewShown());
    }

    // This computer
    c.thisMac->setVisible(m.thisMacShown());
    const std::optional<QString> readiness = m.readinessText();
    c.readiness->setVisible(readiness.has_value());
    // The text and the bar are updated only when there is a readiness line. Otherwise their
    // container is hidden and may keep old values.
    if (readiness) {
        c.readinessText->setText(*readiness);
        c.readinessBar->setFraction(m.readinessFraction());
    }
    c.notRunning->setVisible(m.notRunningShown());
    c.notRunning->setText(m.notRunningText());
    c.diskText->setText(m.diskText());
    c.diskBar->setFraction(m.diskFraction());
    c.limitText->setText(m.limitText());
    // The limit as stored, which need not be a multiple of 8 or lie within the slider's range.
    const qint64 limit = m.config().cacheLimitGB();
    {
        // Without the blocker, drawing would change the setting: a stored 20 GB would move the
        // slider to step 3, and its handler would store 24. The inner block ends the silence right
        // after setValue, so the user's own moves are heard again.
        const QSignalBlocker quiet(c.limit);
        // Adding 4 before dividing rounds to the nearest step: 19 gives 2 (16 GB) and 20 gives 3
        // (24 GB). A limit of 0 is raised to step 1, and 200 comes to 25 and is cut to 16.
        c.limit->setValue(int(std::clamp<qint64>((limit + 4) / 8, 1, 16)));
    }
    // Gives assistive tools the stored limit in gigabytes, as the slider's own value is a step
    // number and may have been rounded.
    c.limit->setAccessibleDescription(QString::number(limit) + QStringLiteral(" gigabytes"));
}

} // namespace qm::settings
