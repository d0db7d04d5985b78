/*
 * Builds the token entry field and the Plex sign-in button. An edit goes from the line edit into
 * the token check, which reports back through two signals: one redraws the status line, the other
 * is passed on as keyChecked. The line edit and the check each hold a copy of the token, so both
 * must be updated together, by the edit handler for the user's input and by setKey for the
 * program's. The button paints itself and shares nothing with the field but the theme.
 */
#include "shell/RDTokenField.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QFontDatabase>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/BusyIndicator.h"
#include "ui/ExternalUrl.h"
#include "ui/Icons.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
using ui::Theme::TextStyle;
const QColor kOrange(255, 159, 10);
} // namespace

RDTokenField::RDTokenField(const QString& key, TokenCheck::Check check, Clock* clock, QWidget* parent)
    : QWidget(parent), check_(std::move(check), clock) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    edit_ = new QLineEdit(key);
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setPlaceholderText(QStringLiteral("Paste your API token here"));
    edit_->setAccessibleName(QStringLiteral("Real-Debrid API token"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    edit_->setFont(mono);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { padding: 10px; border-radius: 8px; border: 1px solid %1;"
                                        " background: %2; color: %3; }")
                             .arg(ui::Theme::separator().name(QColor::HexArgb),
                                  ui::Theme::textBackground().name(), ui::Theme::primaryText().name()));
    column->addWidget(edit_);

    const QString page = kTokenPage;
    // Without its scheme the address still starts with two slashes, which mid(2) drops, so the
    // link reads as host and path only.
    auto* help = new QLabel(
        QStringLiteral("Find it at <a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a> "
                       "while signed in.")
            .arg(page, ui::Theme::accentColor().name(), QUrl(page).toString(QUrl::RemoveScheme).mid(2)));
    help->setFont(ui::Theme::font(TextStyle::callout));
    help->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::secondaryText().name(QColor::HexArgb)));
    help->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(help, &QLabel::linkActivated, help, [](const QString& link) { ui::openExternalURL(QUrl(link)); });
    column->addWidget(help);

    status_ = new QWidget;
    auto* row = new QHBoxLayout(status_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    statusIcon_ = new QLabel;
    statusLabel_ = new QLabel;
    statusLabel_->setTextFormat(Qt::PlainText); // an expiry the service wrote oddly is shown as it came
    statusLabel_->setFont(ui::Theme::font(TextStyle::callout));
    statusLabel_->setStyleSheet(
        QStringLiteral("color: %1;").arg(ui::Theme::secondaryText().name(QColor::HexArgb)));
    spinner_ = new ui::BusyIndicator(11);
    spinner_->hide();
    row->addWidget(spinner_);
    row->addWidget(statusIcon_);
    row->addWidget(statusLabel_);
    row->addStretch();
    // The height is fixed from the text's font, so the field keeps its size while spinner, icon
    // and text come and go.
    status_->setFixedHeight(QFontMetrics(statusLabel_->font()).height() + 2);
    column->addWidget(status_);

    // The old length is read before setKey replaces it. From an empty field, one typed letter
    // grows the text by 1 and waits; a 40-character paste grows it by 40 and is committed.
    // keyChanged goes out last, so for an emptied field keyChecked comes before it.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const qsizetype before = check_.key().size();
        check_.setKey(text);
        // Several characters at once are a paste (or a drop): a whole token, checked as it stands.
        if (text.size() - before > 1) check_.commit();
        Q_EMIT keyChanged(text);
    });
    // Return, or leaving the field: the token typed is complete.
    connect(edit_, &QLineEdit::returnPressed, &check_, &TokenCheck::commit);
    // Return raises both signals; the second commit finds the check already started and does
    // nothing.
    connect(edit_, &QLineEdit::editingFinished, &check_, &TokenCheck::commit);
    connect(&check_, &TokenCheck::changed, this, &RDTokenField::showStatus);
    connect(&check_, &TokenCheck::checked, this, &RDTokenField::keyChecked);
    check_.setKey(key); // the field came on screen: a first check of what it holds
    check_.commit();
    // An empty key changes nothing in the check, so no signal has brought the status line up to
    // date yet.
    showStatus();
}

QString RDTokenField::key() const {
    return edit_->text();
}

void RDTokenField::setKey(const QString& key) {
    // An owner that writes the value of keyChanged back ends here instead of looping.
    if (key == edit_->text()) return;
    // setText does not raise textEdited, so the edit handler stays out and its steps are done here
    // by hand.
    edit_->setText(key);
    check_.setKey(key);
    check_.commit(); // set whole, not typed
    Q_EMIT keyChanged(key);
}

QString RDTokenField::statusText() const {
    return statusLabel_->text();
}

void RDTokenField::showStatus() {
    const TokenCheck::Status status = check_.status();
    spinner_->setVisible(status == TokenCheck::Status::verifying);
    const bool warns = status == TokenCheck::Status::couldNotVerify || status == TokenCheck::Status::unreachable;
    statusIcon_->clear();
    if (warns)
        statusIcon_->setPixmap(ui::Icons::tinted(ui::Symbol::exclamationmarkCircleFill, QSize(13, 13), kOrange,
                                                 devicePixelRatioF()));
    statusIcon_->setVisible(warns);
    statusLabel_->setText(check_.statusText());
}

PlexSignInButton::PlexSignInButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setText(QStringLiteral("Sign in with Plex"));
    setAccessibleName(text());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(ui::Theme::font(TextStyle::body, QFont::Medium));
}

// Width is margin, icon, gap, text and margin: a text 110 wide gives 18 + 16 + 8 + 110 + 18 = 170.
// Height takes the taller of icon and font: a font 17 high gives 10 + 17 + 10 = 37. paintEvent
// places icon and text by the same numbers, so change both together.
QSize PlexSignInButton::sizeHint() const {
    const int text = fontMetrics().horizontalAdvance(QStringLiteral("Sign in with Plex"));
    return {18 + 16 + 8 + text + 18, 10 + std::max(16, fontMetrics().height()) + 10};
}

void PlexSignInButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, ui::Theme::accentColor());
    if (hasFocus()) {
        painter.setPen(QPen(Qt::white, 1.5));
        painter.drawPath(shape);
    }
    const QSize icon(16, 16);
    painter.drawPixmap(QPoint(18, (height() - icon.height()) / 2),
                       ui::Icons::tinted(ui::Symbol::personBadgeKey, icon, Qt::white, devicePixelRatioF()));
    painter.setPen(Qt::white);
    painter.drawText(QRect(18 + 16 + 8, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Sign in with Plex"));
}

// Space presses it as any button; Return and Enter as well.
void PlexSignInButton::keyPressEvent(QKeyEvent* event) {
    // The key event counts as handled on return, so a surrounding dialog does not also press its
    // default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace qm::shell
