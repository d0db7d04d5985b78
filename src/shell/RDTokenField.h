#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "shell/TokenCheck.h"

class QLabel;
class QLineEdit;

namespace qm::shell {

// The entry field of the Real-Debrid API token: a masked field that reports every edit (as typed, never
// trimmed), the help line with the token page's address, and a status line that says what the check
// found ("Verifying…", the account, that the token could not be verified, or that the service could not
// be reached). A token is checked once complete: pasted, committed with Return, or left; `keyChecked`
// then says what its check found (an emptied field at once).
class RDTokenField : public QWidget {
    Q_OBJECT
  public:
    // The page where a signed-in user finds the token.
    static inline const QString kTokenPage = QStringLiteral("https://real-debrid.com/apitoken");

    // check null: the Real-Debrid account service; clock null: Clock::shared().
    explicit RDTokenField(const QString& key, TokenCheck::Check check = {}, Clock* clock = nullptr,
                          QWidget* parent = nullptr);

    QString key() const;
    void setKey(const QString& key);
    TokenCheck& check() { return check_; }
    QLineEdit* edit() const { return edit_; }
    // The status line's text as shown (empty when there is none).
    QString statusText() const;

  Q_SIGNALS:
    void keyChanged(const QString& key);
    void keyChecked(const QString& key, const qm::shell::TokenCheck::Result& result);

  private:
    void showStatus();

    TokenCheck check_;
    QLineEdit* edit_;
    QWidget* status_;
    QWidget* spinner_;
    QLabel* statusIcon_;
    QLabel* statusLabel_;
};

// The connect sheet's prominent "Sign in with Plex" button; it only reports the press (`clicked`). A
// button of its own drawing, yet a button to the keyboard and to a screen reader, which can press it.
class PlexSignInButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit PlexSignInButton(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QSize sizeHint() const override;
};

} // namespace qm::shell
