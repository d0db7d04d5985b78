/*
 * Builds the connect sheet's widgets once, in the constructor, and from then on only brings them
 * up to date. Clicks and token edits go to the model, the model emits changed, and refresh()
 * copies its whole state back into the labels, buttons and Plex pages, so no widget keeps a state
 * of its own that could disagree. The order in the constructor matters: the model takes the stored
 * token before the token field reads it, and the first refresh() comes after header, steps and
 * footer exist, because it uses their pointers unchecked.
 */
#include "shell/ConnectSheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "platform/Tasks.h"
#include "shell/RDTokenField.h"
#include "ui/BusyIndicator.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
using ui::Theme::TextStyle;

// Plain text: account and server names, and sign-in errors, come from outside.
QLabel* text(const QString& content, const QFont& font, const QColor& colour) {
    auto* label = new QLabel;
    // QLabel guesses the format by default, so a server named "<b>Den</b>" would show as a bold
    // Den without its tags. Setting the format first keeps the text as it was sent.
    label->setTextFormat(Qt::PlainText);
    label->setText(content);
    label->setFont(font);
    // HexArgb writes the alpha too (#AARRGGBB). The plain name() drops it, and a translucent theme
    // colour would turn opaque.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(ui::Theme::separator().name(QColor::HexArgb)));
    return line;
}

} // namespace

// Header and footer keep their own heights, while the scroll area between them has stretch 1 and
// takes what is left of the fixed size. Steps that grow, such as a long sign-in error, scroll
// instead of pushing the footer out.
ConnectSheet::ConnectSheet(AppConfig& config, ConnectGate& gate, ConnectSheetModel::SignIn signIn,
                           ConnectSheetModel::Connect connectAction, TokenCheck::Check check, Clock* clock,
                           QWidget* parent)
    : QWidget(parent), model_(config, gate, std::move(signIn), std::move(connectAction)) {
    setFixedSize(kSize);
    // A child widget paints its palette's Window colour only with this on; the footer bar needs
    // the same for its own colour.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ui::Theme::textBackground());
    setPalette(palette);
    setAccessibleName(QStringLiteral("Connect Quillmoor"));

    // Must come before the token field is made below, which starts from draftKey(). The changed
    // signal this emits reaches no one yet, as refresh() is connected last; connected earlier, it
    // would run on labels that are still null.
    model_.appeared();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header());
    column->addWidget(divider());

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* steps = new QWidget;
    steps->setAutoFillBackground(false);
    auto* stepsColumn = new QVBoxLayout(steps);
    stepsColumn->setContentsMargins(28, 28, 28, 28);
    stepsColumn->setSpacing(28);
    stepsColumn->addWidget(plexStep());
    auto* rd = new QWidget;
    auto* rdColumn = new QVBoxLayout(rd);
    rdColumn->setContentsMargins(0, 0, 0, 0);
    rdColumn->setSpacing(12);
    rdColumn->addWidget(
        text(QStringLiteral("Real-Debrid"), ui::Theme::font(TextStyle::headline), ui::Theme::primaryText()));
    tokenField_ = new RDTokenField(model_.draftKey(), std::move(check), clock);
    // Each edit comes back as changed and runs refresh(), but refresh() never writes to the token
    // field, so the cursor stays put and no loop arises.
    connect(tokenField_, &RDTokenField::keyChanged, &model_, &ConnectSheetModel::setDraftKey);
    rdColumn->addWidget(tokenField_);
    stepsColumn->addWidget(rd);
    stepsColumn->addStretch();
    scroll->setWidget(steps);
    // The viewport and the steps paint no background, so the sheet's own colour shows through. A
    // style without a selector reaches the child widgets too, which is why the cards set their
    // backgrounds in style sheets of their own.
    scroll->viewport()->setAutoFillBackground(false);
    steps->setStyleSheet(QStringLiteral("background: transparent;"));
    column->addWidget(scroll, 1);
    column->addWidget(divider());
    column->addWidget(footer());

    connect(&model_, &ConnectSheetModel::changed, this, &ConnectSheet::refresh);
    refresh();
}

// Ends a sign-in under way while the model is still whole. The model's own destructor makes the
// same call, so one task may be cancelled twice.
ConnectSheet::~ConnectSheet() {
    model_.disappeared();
}

QWidget* ConnectSheet::header() {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(28, 22, 28, 22);
    column->setSpacing(6);
    column->addWidget(text(QStringLiteral("Connect Quillmoor"),
                           ui::Theme::font(TextStyle::title2, QFont::Bold), ui::Theme::primaryText()));
    column->addWidget(
        text(QStringLiteral("Quillmoor will add titles to your Plex Media Server using Real-Debrid."),
             ui::Theme::font(TextStyle::body), ui::Theme::secondaryText()));
    return box;
}

// The pages are told apart only by the order they are added in: 0 offer, 1 waiting, 2 account.
// refresh() and the callers of plexPage() rely on these numbers, so a new page belongs at the end.
QWidget* ConnectSheet::plexStep() {
    auto* step = new QWidget;
    auto* column = new QVBoxLayout(step);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(
        text(QStringLiteral("Plex"), ui::Theme::font(TextStyle::headline), ui::Theme::primaryText()));
    plexPages_ = new QStackedWidget;

    // The sign-in offer, with the last failure's message above the button.
    auto* offer = new QWidget;
    auto* offerColumn = new QVBoxLayout(offer);
    offerColumn->setContentsMargins(0, 0, 0, 0);
    offerColumn->setSpacing(12);
    // Starts empty; refresh() fills it and hides it while there is no error, so it takes no room
    // above the button.
    errorLabel_ = text(QString(), ui::Theme::font(TextStyle::callout), QColor(255, 69, 58));
    errorLabel_->setWordWrap(true);
    offerColumn->addWidget(errorLabel_);
    auto* signIn = new PlexSignInButton;
    connect(signIn, &PlexSignInButton::clicked, &model_, &ConnectSheetModel::startSignIn);
    offerColumn->addWidget(signIn, 0, Qt::AlignLeft);
    offerColumn->addStretch();
    plexPages_->addWidget(offer);

    // The waiting card.
    auto* waiting = new QFrame;
    // The name lets the style address this frame alone. Without the selector, the label and the
    // button inside would get the background and round corners too.
    waiting->setObjectName(QStringLiteral("waitingCard"));
    waiting->setStyleSheet(QStringLiteral("#waitingCard { background: %1; border-radius: 12px; }")
                               .arg(ui::Theme::controlBackground().name()));
    auto* waitingRow = new QHBoxLayout(waiting);
    waitingRow->setContentsMargins(12, 12, 12, 12);
    waitingRow->setSpacing(10);
    waitingRow->addWidget(new ui::BusyIndicator(16));
    waitingLabel_ = text(QString(), ui::Theme::font(TextStyle::callout), ui::Theme::secondaryText());
    waitingRow->addWidget(waitingLabel_, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setStyleSheet(ui::Theme::borderedButtonStyle());
    connect(cancel, &QPushButton::clicked, &model_, &ConnectSheetModel::cancelSignIn);
    waitingRow->addWidget(cancel);
    // The stack gives a page its full height, so the card sits in a page of its own with a stretch
    // below. Added directly, the card itself would be drawn out to fill the stack.
    auto* waitingPage = new QWidget;
    auto* waitingColumn = new QVBoxLayout(waitingPage);
    waitingColumn->setContentsMargins(0, 0, 0, 0);
    waitingColumn->addWidget(waiting);
    waitingColumn->addStretch();
    plexPages_->addWidget(waitingPage);

    // The account card.
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("accountCard"));
    // The accent colour at a quarter of its strength: 0.25 of 255 is 64, so HexArgb writes it with
    // the alpha 40 in front.
    QColor rim = ui::Theme::accentColor();
    rim.setAlphaF(0.25f);
    card->setStyleSheet(QStringLiteral("#accountCard { background: rgba(255,255,255,14); border-radius: 12px;"
                                       " border: 1px solid %1; }")
                            .arg(rim.name(QColor::HexArgb)));
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(14, 14, 14, 14);
    cardRow->setSpacing(12);
    avatar_ = new QLabel;
    // A radius of 18, half of the 36 pixel side, turns the square label into a circle; change both
    // together.
    avatar_->setFixedSize(36, 36);
    avatar_->setAlignment(Qt::AlignCenter);
    avatar_->setFont(ui::Theme::font(TextStyle::title3, QFont::Medium));
    avatar_->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 18px; border: none;")
                               .arg(ui::Theme::accentColor().name()));
    cardRow->addWidget(avatar_);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    accountLabel_ =
        text(QString(), ui::Theme::font(TextStyle::body, QFont::Medium), ui::Theme::primaryText());
    // setStyleSheet replaces the whole sheet, so the colour that text() put there is carried over
    // and the new rules are added behind it. The trailing semicolon in text() makes the joined
    // string valid.
    accountLabel_->setStyleSheet(accountLabel_->styleSheet() +
                                 QStringLiteral(" border: none; background: transparent;"));
    serverLabel_ = text(QString(), ui::Theme::font(TextStyle::callout), ui::Theme::secondaryText());
    serverLabel_->setStyleSheet(serverLabel_->styleSheet() +
                                QStringLiteral(" border: none; background: transparent;"));
    names->addWidget(accountLabel_);
    names->addWidget(serverLabel_);
    cardRow->addLayout(names, 1);
    auto* switchAccount = new QPushButton(QStringLiteral("Switch account"));
    switchAccount->setFlat(true);
    switchAccount->setCursor(Qt::PointingHandCursor);
    switchAccount->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
            .arg(ui::Theme::accentColor().name()));
    connect(switchAccount, &QPushButton::clicked, &model_, &ConnectSheetModel::switchAccount);
    cardRow->addWidget(switchAccount);
    auto* accountPage = new QWidget;
    auto* accountColumn = new QVBoxLayout(accountPage);
    accountColumn->setContentsMargins(0, 0, 0, 0);
    accountColumn->addWidget(card);
    accountColumn->addStretch();
    plexPages_->addWidget(accountPage);

    // At least as tall as the account card, so the step keeps its place as it changes form, and taller
    // when a sign-in error runs over more lines than that leaves room for.
    plexPages_->setMinimumHeight(68);
    // Minimum takes the size hint as the least height and lets the layout give more.
    plexPages_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    column->addWidget(plexPages_);
    return step;
}

QWidget* ConnectSheet::footer() {
    auto* bar = new QWidget;
    bar->setAutoFillBackground(true);
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Window, ui::Theme::windowBackground());
    bar->setPalette(palette);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(24, 24, 24, 24);
    notNow_ = new QPushButton(QStringLiteral("Not now"));
    notNow_->setFlat(true);
    notNow_->setCursor(Qt::PointingHandCursor);
    notNow_->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; }")
                               .arg(ui::Theme::secondaryText().name(QColor::HexArgb)));
    connect(notNow_, &QPushButton::clicked, &model_, &ConnectSheetModel::notNow);
    row->addWidget(notNow_);
    row->addStretch();
    connect_ = new QPushButton(QStringLiteral("Connect"));
    // In a QDialog, Enter presses an auto-default button. With both flags off, Enter typed in the
    // token field does not start connecting.
    connect_->setAutoDefault(false);
    connect_->setDefault(false);
    connect_->setCursor(Qt::PointingHandCursor);
    connect_->setFont(ui::Theme::font(TextStyle::body, QFont::Medium));
    // The click's task can outlive the sheet, so it holds a guarded pointer and looks at it again
    // when it runs. The handle is not kept, so nothing here can cancel a connect once it has
    // begun, unlike a sign-in.
    QPointer<ConnectSheet> self(this);
    connect(connect_, &QPushButton::clicked, this, [self] {
        if (!self) return;
        TaskHandle::start([self](CancelToken) -> QCoro::Task<void> {
            if (self) co_await self->model_.connect();
        });
    });
    row->addWidget(connect_);
    return bar;
}

int ConnectSheet::plexPage() const {
    return plexPages_->currentIndex();
}

// Runs on every change of the model and sets everything anew, so it needs no knowledge of what
// changed. It must only read the model: a call from here that emits changed would enter it again.
void ConnectSheet::refresh() {
    switch (model_.plexStep()) {
    case ConnectSheetModel::PlexStep::offer:
        plexPages_->setCurrentIndex(0);
        break;
    case ConnectSheetModel::PlexStep::waiting:
        plexPages_->setCurrentIndex(1);
        break;
    case ConnectSheetModel::PlexStep::account:
        plexPages_->setCurrentIndex(2);
        break;
    }
    errorLabel_->setText(model_.signInError().value_or(QString()));
    // Visibility follows whether there is an error, not whether it has text, so an error with an
    // empty description still counts as one.
    errorLabel_->setVisible(model_.signInError().has_value());
    waitingLabel_->setText(model_.waitingStep());
    const QString name = model_.accountName();
    accountLabel_->setText(name.isEmpty() ? QStringLiteral("Plex Account") : name);
    serverLabel_->setText(model_.serverLine());
    avatar_->setText(model_.avatarInitial());

    // Matches the model, where notNow() does nothing while connecting; Escape takes that same path
    // without the button.
    notNow_->setEnabled(!model_.connecting());
    const bool can = model_.canConnect();
    // With an account and the token "abc", the button is enabled and reads "Connect". Once clicked
    // it is disabled and reads "Connecting…", yet keeps the accent colour. With a blank token it
    // is disabled and grey.
    connect_->setEnabled(can && !model_.connecting());
    connect_->setText(model_.connecting() ? QStringLiteral("Connecting\u2026") : QStringLiteral("Connect"));
    // The colours follow whether connecting is possible, not whether it is under way.
    connect_->setStyleSheet(
        QStringLiteral(
            "QPushButton { padding: 8px 18px; border-radius: 8px; border: none; background: %1; color: %2; }")
            .arg(can ? ui::Theme::accentColor().name() : ui::Theme::quaternaryFill().name(QColor::HexArgb),
                 can ? QStringLiteral("white") : ui::Theme::secondaryText().name(QColor::HexArgb)));
}

} // namespace qm::shell
