#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "session/AuthCoordinator.h"
#include "session/QuillmoorViewModel.h"
#include "session/UsageMetrics.h"
#include "engine/EngineSupervisor.h"
#include "engine/EngineTypes.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "release/QualityLevel.h"

namespace qm {
class AppConfig;
class LibraryStore;
} // namespace qm

namespace qm::settings {

// Everything the Settings window shows and every rule behind it, without widgets: the state the tabs
// share (the selected tab, a Plex sign-in started here, the last usage snapshot and its loader), the
// Connection tab's texts and states, the Quality tab's slider, speed row and change handlers, and the
// About tab's version and feedback link. The controls write straight into the settings; there is no
// Save step. One per Settings window; main thread. `changed` is said after any input moved, and the
// window redraws from the getters.
class SettingsModel : public QObject {
    Q_OBJECT
  public:
    enum class Tab { connection, sources, logs, about };

    // A Plex sign-in: the client identifier, a callback for each step's text, the cancel token.
    using SignIn = std::function<QCoro::Task<AuthCoordinator::PlexSignInResult>(
        QString clientIdentifier, std::function<void(const QString&)> status, CancelToken token)>;

    struct Setup {
        Clock* clock = nullptr; // null: Clock::shared() ("now" of the premium days)
        QString dataFolder;     // empty: appSupportFolder()
        // Null: AuthCoordinator::signInWithPlex opening the page through `openURL`.
        SignIn signIn;
        // Opens a web or mail link ("Renew", "Send Feedback…", the Plex sign-in page); false when nothing
        // on this computer took it.
        std::function<bool(const QUrl&)> openURL;
        QLocale locale; // the dates' language
    };

    // `vm` and `engine` may be null (the window shown without them): their parts read as idle.
    SettingsModel(QuillmoorViewModel* vm, AppConfig& config, LibraryStore& store, EngineSupervisor* engine,
                  Setup setup, QObject* parent = nullptr);
    ~SettingsModel() override;

    AppConfig& config() const { return config_; }
    EngineSupervisor* engine() const { return engine_; }
    QuillmoorViewModel* viewModel() const { return vm_; }

    // ---- the window
    Tab selectedTab() const { return selectedTab_; }
    void setSelectedTab(Tab tab);
    // The window is on screen: the first usage measurement starts (once).
    void shown();

    // ---- usage: measured when the window shows and again whenever the Real-Debrid key or the engine's
    // state changes (a new key cancels the run under way)
    struct UsageKey {
        QString rdKey;
        EngineState engineState = EngineState::stopped;
        friend bool operator==(const UsageKey&, const UsageKey&) = default;
    };
    UsageKey usageKey() const;
    const std::optional<UsageSnapshot>& usage() const { return usage_; }
    bool isLoadingUsage() const { return isLoadingUsage_; }
    int usageRuns() const { return usageRuns_; }
    const TaskHandle& usageTask() const { return usageTask_; }

    // ---- Plex sign-in
    bool signingIn() const { return signingIn_; }
    QString waitingStep() const { return waitingStep_; }
    std::optional<QString> signInError() const { return signInError_; }
    const std::optional<TaskHandle>& authTask() const { return authTask_; }
    void startSignIn();
    void cancelSignIn();
    // The server's name in the Plex messages: its name, else the host of its address, else "your server".
    QString plexHostLabel() const;

    // ---- Connection tab: the Plex card
    enum class PlexCard { signingIn, notConnected, connected };
    PlexCard plexCard() const;
    enum class PlexButton { signInAgain, retry, signOut };
    struct PlexStatus {
        QString text;
        bool warning = false; // the orange label with the triangle; else the plain secondary line
        PlexButton button = PlexButton::signOut;
    };
    PlexStatus plexStatus() const;
    static QString plexButtonTitle(PlexButton button);
    // The account line, and the avatar's letter (empty: a blank circle).
    QString accountName() const;
    QString avatarLetter() const;
    void retryPlex();
    void signOut();

    // ---- Connection tab: the Real-Debrid card
    bool rdEditing() const { return rdEditing_; }
    void setRdEditing(bool editing);
    // Status mode: a key is set and it is not being edited; else the token field shows.
    bool rdStatusMode() const;
    bool rdDoneShown() const;
    // The token field's check of `key` ended with `found`: the key is stored (trimmed) when it names an
    // account, or when Real-Debrid could not be reached (kept unverified; the card says it could not
    // check); a key Real-Debrid did not take is not stored, so the stored key stays as it was. An emptied
    // field removes the key.
    void rdKeyChecked(const QString& key, const AuthCoordinator::RealDebridKeyCheck& found);
    enum class RDStatusKind { checking, unreachable, premium, endsSoon, ended };
    struct RDStatus {
        RDStatusKind kind = RDStatusKind::checking;
        QString text;
    };
    RDStatus rdStatus() const;
    bool renewShown() const;
    void renew();
    static inline const QString kPremiumPage = QStringLiteral("https://real-debrid.com/premium");

    // Whole days from `now` to the expiry in the local calendar (cut toward zero, negative after it);
    // none when the text is not an internet date-time.
    static std::optional<int> premiumDaysLeft(const QString& expiration, const QDateTime& now);
    // The expiry as "day month" in `locale`, with the year when it is not `now`'s; the text itself when
    // it does not read.
    static QString premiumUntilText(const QString& expiration, const QDateTime& now, const QLocale& locale);

    // ---- Connection tab: the This Mac card (this computer's caches)
    bool thisMacShown() const;
    // "3 of 5 titles start instantly" and its bar, when both totals are known and titles exist.
    std::optional<QString> readinessText() const;
    double readinessFraction() const;
    // The engines are not running (and there is no readiness line).
    bool notRunningShown() const;
    static inline const QString kNotRunning =
        QStringLiteral("Quillmoor isn't running, so nothing can start right now");
    // kNotRunning, or, when the film engine could not start, why (its own reason, as the supervisor said it).
    QString notRunningText() const;
    // Why the film engine could not start, while it stays so: shown on this computer's card whatever else
    // is.
    std::optional<QString> engineFailure() const;
    QString diskText() const;
    double diskFraction() const;
    QString limitText() const;
    // The disk limit slider: 8 to 128 GB in steps of 8; a value is cut to a whole number and stored.
    void setCacheLimit(double gigabytes);

    // ---- Quality tab
    QualityLevel level() const;
    double sliderValue() const;
    // Rounded half away from zero, a number outside 0…3 is Balanced; written at once.
    void setSliderValue(double value);
    static QString levelDescription(QualityLevel level);
    bool companionNoteShown() const;
    static inline const QString kCompanionNote = QStringLiteral(
        "Each 4K film also gets a 1080p version in Plex, for TVs that can't play 4K. It downloads nothing "
        "until played.");
    QString speedStatus() const;
    // The level the measured link carries, when it differs from the chosen one and no check runs.
    std::optional<QualityLevel> useLevel() const;
    void useRecommended();
    QString checkTitle() const;
    // "Check" is off while a check runs and while no library title has a stream to measure, which its
    // tooltip then says.
    bool checkEnabled() const;
    QString checkTooltip() const;
    static inline const QString kCheckNeedsATitle =
        QStringLiteral("Nothing to measure yet: the check downloads part of a title in your library.");
    void checkSpeed();

    // ---- About tab
    static QString appVersion(); // "1.0" when the build has none
    static QString appBuild();   // "1" when the build has none
    static inline const QString kSupportAddress = QStringLiteral("support@quillmoor.app");
    static QUrl feedbackLink(const QString& version, const QString& build);
    // Opens the feedback mail; when no mail program takes it, the tab says so and shows the address to
    // copy (`feedbackUnsent`, until a later try succeeds).
    void sendFeedback();
    bool feedbackUnsent() const { return feedbackUnsent_; }
    static inline const QString kNoMailText =
        QStringLiteral("No mail app is set up on this computer. Write to this address instead:");

  Q_SIGNALS:
    void changed();
    void selectedTabChanged(qm::settings::SettingsModel::Tab tab);
    // The Real-Debrid card moved into editing mode: a fresh token field shows.
    void rdEditingChanged(bool editing);

  private:
    void restartUsageIfKeyChanged();
    static QCoro::Task<void> loadUsage(QPointer<SettingsModel> self, CancelToken token);
    static QCoro::Task<void> signInTask(QPointer<SettingsModel> self, SignIn signIn, QString clientIdentifier,
                                        int generation, CancelToken token);
    void connectInputs();
    QDateTime now() const;
    void notify() { Q_EMIT changed(); }
    bool libraryHasStream() const;

    QPointer<QuillmoorViewModel> vm_;
    AppConfig& config_;
    LibraryStore& store_;
    QPointer<EngineSupervisor> engine_;
    Setup setup_;
    Clock* clock_;

    Tab selectedTab_ = Tab::connection;
    bool signingIn_ = false;
    QString waitingStep_;
    std::optional<QString> signInError_;
    std::optional<TaskHandle> authTask_;
    int signInGeneration_ = 0;
    std::optional<UsageSnapshot> usage_;
    bool isLoadingUsage_ = false;
    bool rdEditing_ = false;
    bool feedbackUnsent_ = false;

    bool shown_ = false;
    std::optional<UsageKey> runningKey_;
    TaskHandle usageTask_;
    int usageRuns_ = 0;
};

} // namespace qm::settings
