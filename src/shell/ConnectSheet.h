#pragma once

#include <QWidget>

#include "shell/ConnectSheetModel.h"
#include "shell/TokenCheck.h"
#include "ui/SheetHost.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace qm::shell {

class RDTokenField;

// The connect sheet a person meets first: Plex (sign in with a PIN in the browser, or the account
// already signed in, with "Switch account") and the Real-Debrid token; "Not now" (also Escape) and
// "Connect". 560 × 540. Thin over ConnectSheetModel.
class ConnectSheet : public QWidget, public ui::SheetContent {
    Q_OBJECT
  public:
    static constexpr QSize kSize{560, 540};

    // check, clock: the token field's (tests point them at fakes).
    ConnectSheet(AppConfig& config, ConnectGate& gate, ConnectSheetModel::SignIn signIn,
                 ConnectSheetModel::Connect connectAction, TokenCheck::Check check = {}, Clock* clock = nullptr,
                 QWidget* parent = nullptr);
    ~ConnectSheet() override;

    ConnectSheetModel& model() { return model_; }
    RDTokenField* tokenField() const { return tokenField_; }
    QPushButton* notNowButton() const { return notNow_; }
    QPushButton* connectButton() const { return connect_; }
    // The Plex step shown: 0 the sign-in offer, 1 the waiting card, 2 the account card.
    int plexPage() const;
    // Escape: "Not now" (nothing while connecting).
    void cancelSheet() override { model_.notNow(); }

  private:
    QWidget* header();
    QWidget* plexStep();
    QWidget* footer();
    void refresh();

    ConnectSheetModel model_;
    QStackedWidget* plexPages_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QLabel* waitingLabel_ = nullptr;
    QLabel* avatar_ = nullptr;
    QLabel* accountLabel_ = nullptr;
    QLabel* serverLabel_ = nullptr;
    RDTokenField* tokenField_ = nullptr;
    QPushButton* notNow_ = nullptr;
    QPushButton* connect_ = nullptr;
};

} // namespace qm::shell
