#pragma once

#include <QWidget>

#include <functional>

#include "session/AuthCoordinator.h"
#include "settings/SettingsModel.h"

class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTabWidget;
class QVBoxLayout;

namespace qm {
struct SettingsServices;
}

namespace qm::settings {

class SettingToggle;
class UsageBar;

// Views of the application shell the window places, made by whoever wires the program (they live in a
// library above this one). A part left empty shows a plain stand-in.
struct SettingsParts {
    // A fresh Real-Debrid token field showing `key`, that tells `checked` what the check of each complete
    // token found (the model decides what is stored).
    std::function<QWidget*(const QString& key,
                           std::function<void(const QString&, const AuthCoordinator::RealDebridKeyCheck&)> checked)>
        tokenField;
    // The "Sign in with Plex" button calling `action` when pressed.
    std::function<QWidget*(std::function<void()> action)> signInButton;
    // The activity view, with the diagnostics export as its banner's action.
    std::function<QWidget*(EngineSupervisor* engine, std::function<void()> onExportDiagnostics)> activityTab;
    // Asks where to save the diagnostics archive and writes it.
    std::function<void()> exportDiagnostics;
};

// The Settings window: four tabs (Connection, Quality, Activity, About) in a fixed 540 × 700 frame, thin
// over a SettingsModel that holds every rule. It always opens on Connection and starts measuring usage
// when first shown.
class SettingsView : public QWidget {
    Q_OBJECT
  public:
    SettingsView(SettingsModel* model, SettingsParts parts, QWidget* parent = nullptr);

    SettingsModel& model() const { return *model_; }
    QTabWidget* tabs() const { return tabs_; }

    // The Connection tab's pieces, for tests and the screens.
    struct Connection {
        QStackedWidget* plex = nullptr;
        QLabel* waitingStep = nullptr;
        QPushButton* cancel = nullptr;
        QLabel* signInError = nullptr;
        QLabel* avatar = nullptr;
        QLabel* accountName = nullptr;
        QWidget* plexStatusIcon = nullptr;
        QLabel* plexStatus = nullptr;
        QPushButton* plexButton = nullptr;
        QWidget* rdStatusRow = nullptr;
        QWidget* rdStatusIcon = nullptr;
        QLabel* rdStatus = nullptr;
        QPushButton* renew = nullptr;
        QPushButton* change = nullptr;
        QWidget* rdEditor = nullptr;
        QVBoxLayout* rdEditorLayout = nullptr;
        QWidget* tokenField = nullptr;
        QPushButton* done = nullptr;
        QWidget* thisMac = nullptr;
        QWidget* readiness = nullptr;
        QLabel* readinessText = nullptr;
        UsageBar* readinessBar = nullptr;
        QLabel* notRunning = nullptr;
        QLabel* diskText = nullptr;
        UsageBar* diskBar = nullptr;
        QLabel* limitText = nullptr;
        QSlider* limit = nullptr;
    };
    const Connection& connection() const { return connection_; }

    struct Quality {
        QSlider* slider = nullptr;
        QList<QLabel*> captions;
        QLabel* description = nullptr;
        QLabel* companionNote = nullptr;
        SettingToggle* rerank = nullptr;
        QLabel* speedStatus = nullptr;
        QPushButton* use = nullptr;
        QPushButton* check = nullptr;
        SettingToggle* allowTS = nullptr;
    };
    const Quality& quality() const { return quality_; }

    struct About {
        QPushButton* feedback = nullptr;
        QWidget* noMail = nullptr; // shown when no mail program took the feedback mail
        QLabel* address = nullptr;
        QPushButton* copyAddress = nullptr;
    };
    const About& about() const { return about_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* connectionTab();
    QWidget* plexCard();
    QWidget* realDebridCard();
    QWidget* thisMacCard();
    QWidget* qualityTab();
    QWidget* activityTab();
    QWidget* aboutTab();
    void refresh();
    void refreshConnection();
    void refreshQuality();
    void refreshAbout();
    void showTokenField(bool editing);

    SettingsModel* model_;
    SettingsParts parts_;
    QTabWidget* tabs_ = nullptr;
    Connection connection_;
    Quality quality_;
    About about_;
};

// The window as the program shows it, over the Settings window's services.
SettingsView* makeSettingsWindow(const SettingsServices& services, SettingsParts parts,
                                 SettingsModel::Setup setup);

} // namespace qm::settings
