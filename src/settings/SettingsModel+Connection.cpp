// The Connection tab's rules: the Plex card's state and status line, the Real-Debrid card's mode and
// account status with its premium days, and this computer's cache figures and disk limit.
#include <QRegularExpression>
#include <QTimeZone>

#include "session/QuillmoorViewModel.h"
#include "core/AppConfig.h"
#include "engine/EngineSupervisor.h"
#include "settings/SettingsModel.h"

namespace qm::settings {

namespace {
// The cache limit's gigabyte is 1,073,741,824 bytes; diskFraction uses it to compare the limit
// with bytes on disk.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

// An internet date-time, with or without fractional seconds; a bare date or other text is not one.
std::optional<QDateTime> readExpiry(const QString& text) {
    // Qt's ISO parser would take a bare date as midnight, so the time separator is required first.
    if (!text.contains(QLatin1Char('T'))) return std::nullopt;
    QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!when.isValid()) return std::nullopt;
    return when;
}

// The negated comparison also sends NaN to 0.
double clamped(double fraction) {
    if (!(fraction > 0)) return 0;
    return std::min(fraction, 1.0);
}
} // namespace

// ---- Plex

SettingsModel::PlexCard SettingsModel::plexCard() const {
    // Signing in comes first, so the card shows it even while an earlier connection is still
    // configured.
    if (signingIn_) return PlexCard::signingIn;
    if (!config_.isPlexConnected()) return PlexCard::notConnected;
    return PlexCard::connected;
}

// The order sets the priority: a lost sign-in hides an unreachable server, because retrying would
// not bring the sign-in back. Unreachable also needs a recorded error; until there is one, or with
// no view model, the line reads as connected.
SettingsModel::PlexStatus SettingsModel::plexStatus() const {
    const QString server = plexHostLabel();
    if (vm_ && vm_->needsReauth())
        return {QStringLiteral("Plex signed you out, so new titles can't reach it."), true, PlexButton::signInAgain};
    if (vm_ && !vm_->reachable() && vm_->lastError())
        return {QStringLiteral("Can't reach Plex on \u201c") + server + QStringLiteral("\u201d. Is it running?"), true,
                PlexButton::retry};
    return {QStringLiteral("Plex on \u201c") + server + QStringLiteral("\u201d can see your library"), false,
            PlexButton::signOut};
}

QString SettingsModel::plexButtonTitle(PlexButton button) {
    switch (button) {
    case PlexButton::signInAgain:
        return QStringLiteral("Sign in again");
    case PlexButton::retry:
        return QStringLiteral("Retry");
    case PlexButton::signOut:
        return QStringLiteral("Sign Out");
    }
    return {};
}

QString SettingsModel::accountName() const {
    const QString name = config_.plexUsername();
    return name.isEmpty() ? QStringLiteral("Plex account") : name;
}

QString SettingsModel::avatarLetter() const {
    const QString name = config_.plexUsername();
    return name.isEmpty() ? QString() : name.left(1).toUpper();
}

// The task holds a QPointer, which turns null if the view model is deleted before the body runs,
// hence the second check inside.
void SettingsModel::retryPlex() {
    if (!vm_) return;
    QPointer<QuillmoorViewModel> vm(vm_);
    // Not kept: the health check's outcome shows through the view model.
    TaskHandle::start([vm](CancelToken token) -> QCoro::Task<void> {
        if (vm) co_await vm->pollOnce(token);
    });
}

// With a view model the sign-out goes through it; the configuration is signed out directly only
// when there is none.
void SettingsModel::signOut() {
    if (vm_) vm_->signOut();
    else config_.signOut();
}

// ---- Real-Debrid

void SettingsModel::setRdEditing(bool editing) {
    // Setting the same value again emits nothing. The field changes before the signal, so slots
    // already read the new mode.
    if (rdEditing_ == editing) return;
    rdEditing_ = editing;
    Q_EMIT rdEditingChanged(editing);
    notify();
}

// Without a stored key this is false even when not editing, so the card stays on key entry;
// rdDoneShown is then false too, as there is no status to go back to.
bool SettingsModel::rdStatusMode() const {
    return !config_.rdKey().isEmpty() && !rdEditing_;
}

bool SettingsModel::rdDoneShown() const {
    return rdEditing_ && !config_.rdKey().isEmpty();
}

// Stores a key after its check. An emptied field clears the stored key, but one holding only
// spaces changes nothing. A key is kept when the check found an account or could not reach the
// host, so being offline doesn't lose it; any other result leaves the previous key in place.
void SettingsModel::rdKeyChecked(const QString& key, const AuthCoordinator::RealDebridKeyCheck& found) {
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty()) {
        if (key.isEmpty()) config_.setRdKey(QString());
        return;
    }
    if (found.account || found.unreachableHost) config_.setRdKey(trimmed);
}

std::optional<int> SettingsModel::premiumDaysLeft(const QString& expiration, const QDateTime& now) {
    const std::optional<QDateTime> expiry = readExpiry(expiration);
    if (!expiry) return std::nullopt;
    // Whole calendar days in the local time zone, as a calendar counts them: a day is whole once the
    // same time of day is reached again.
    const QDateTime from = now.toLocalTime();
    const QDateTime to = expiry->toLocalTime();
    qint64 days = from.date().daysTo(to.date());
    const QTime fromTime = from.time();
    const QTime toTime = to.time();
    // From 1 March 15:00 to 9 March 10:00 the dates are 8 apart, but the last day is not complete,
    // so the result is 7.
    if (days > 0 && toTime < fromTime) --days;
    // The same rounding towards zero for the past: an expiry yesterday at 15:00, seen today at
    // 10:00, gives 0 and not -1.
    if (days < 0 && toTime > fromTime) ++days;
    return int(days);
}

// Text that readExpiry rejects is returned unchanged. Otherwise the local date is formatted, which
// can differ from the date written in the text when its time zone is another.
QString SettingsModel::premiumUntilText(const QString& expiration, const QDateTime& now, const QLocale& locale) {
    const std::optional<QDateTime> expiry = readExpiry(expiration);
    if (!expiry) return expiration;
    const QDate date = expiry->toLocalTime().date();
    // The locale's long date without its weekday (and without the year within this year).
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Four d's stand for the weekday's name, so the day number's d or dd stays. "dddd, MMMM d,
    // yyyy" becomes "MMMM d, yyyy", and within this year "MMMM d".
    format.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
    if (date.year() == now.toLocalTime().date().year()) {
        format.remove(QRegularExpression(QStringLiteral("[,.]?\\s*y+\\s*[.年]?")));
        format = format.trimmed();
    }
    return locale.toString(date, format.trimmed());
}

// Account details at hand are used even while a new load runs; "checking" appears only when there
// are none. The account counts as active only if its type is premium and its premium value is
// above zero.
SettingsModel::RDStatus SettingsModel::rdStatus() const {
    if (!usage_ || !usage_->rdUser) {
        if (isLoadingUsage_) return {RDStatusKind::checking, QStringLiteral("Checking your account\u2026")};
        return {RDStatusKind::unreachable, QStringLiteral("Couldn't reach Real-Debrid to check your account.")};
    }
    const RDUserInfo& user = *usage_->rdUser;
    const bool active = user.type == QLatin1String("premium") && user.premium > 0;
    const std::optional<int> days = premiumDaysLeft(user.expiration, now());
    // An active account with an unreadable expiry ends here as premium, so the branches below can
    // dereference days. Exactly 7 days left already counts as ending soon.
    if (active && (!days || *days > 7))
        return {RDStatusKind::premium,
                QStringLiteral("Premium until ") + premiumUntilText(user.expiration, now(), setup_.locale)};
    if (active && *days == 0)
        return {RDStatusKind::endsSoon, QStringLiteral("Premium ends today. Nothing will play after that.")};
    if (active && *days > 0)
        return {RDStatusKind::endsSoon, QStringLiteral("Premium ends in ") + QString::number(*days) +
                                            QStringLiteral(" day") + (*days == 1 ? QString() : QStringLiteral("s")) +
                                            QStringLiteral(". Nothing will play after that.")};
    // Reached by accounts that are not active, and by active ones whose expiry lies a whole day or
    // more in the past.
    return {RDStatusKind::ended, QStringLiteral("Premium has ended. Nothing can play until it's renewed.")};
}

// Hidden only for an active account with a readable expiry more than 7 days off, or while no
// account details are at hand.
bool SettingsModel::renewShown() const {
    if (!usage_ || !usage_->rdUser) return false;
    const RDUserInfo& user = *usage_->rdUser;
    const bool active = user.type == QLatin1String("premium") && user.premium > 0;
    const std::optional<int> days = premiumDaysLeft(user.expiration, now());
    return !(active && days && *days > 7);
}

void SettingsModel::renew() {
    if (setup_.openURL) setup_.openURL(QUrl(kPremiumPage));
}

// ---- this computer

std::optional<QString> SettingsModel::engineFailure() const {
    // Only the failed state counts here; an engine that is merely not running is left to
    // notRunningShown.
    if (engine_ && engine_->state() == EngineState::failed) return engine_->lastError();
    return std::nullopt;
}

bool SettingsModel::thisMacShown() const {
    // An engine that could not start says why here, also before anything was cached.
    if (engineFailure()) return true;
    if (!usage_) return false;
    const std::optional<qint64> titles = usage_->cache.total(&CachePoolUsage::titleCount);
    const qint64 disk = usage_->cache.movies.diskBytes + usage_->cache.tv.diskBytes;
    // One title or one byte on disk is enough. When the title total is missing, the bytes decide
    // alone.
    return (titles && *titles >= 1) || disk >= 1;
}

// Gives for example "3 of 12 titles start instantly", and nothing when either total is missing or
// there are no titles. Both readinessFraction and notRunningShown rely on that empty result.
std::optional<QString> SettingsModel::readinessText() const {
    if (!usage_) return std::nullopt;
    const std::optional<qint64> ready = usage_->cache.total(&CachePoolUsage::readyCount);
    const std::optional<qint64> titles = usage_->cache.total(&CachePoolUsage::titleCount);
    if (!ready || !titles || *titles < 1) return std::nullopt;
    return QString::number(*ready) + QStringLiteral(" of ") + QString::number(*titles) + QStringLiteral(" title") +
           (*titles == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" start instantly");
}

double SettingsModel::readinessFraction() const {
    // This check guarantees that usage and both totals exist and that titles is at least 1, so the
    // dereferences and the division below hold.
    if (!readinessText()) return 0;
    const qint64 ready = *usage_->cache.total(&CachePoolUsage::readyCount);
    const qint64 titles = *usage_->cache.total(&CachePoolUsage::titleCount);
    return clamped(double(ready) / double(titles));
}

bool SettingsModel::notRunningShown() const {
    // Whatever figures are at hand (another program on the engine's port may answer with its own).
    if (engineFailure()) return true;
    // Readiness figures take the notice's place, even if the engine is not in the running state.
    if (readinessText()) return false;
    return !engine_ || engine_->state() != EngineState::running;
}

QString SettingsModel::notRunningText() const {
    return engineFailure().value_or(kNotRunning);
}

QString SettingsModel::diskText() const {
    const qint64 disk = usage_ ? usage_->cache.movies.diskBytes + usage_->cache.tv.diskBytes : 0;
    if (disk == 0) return QStringLiteral("No disk used yet");
    return UsageMetrics::formatBytes(disk) + QStringLiteral(" of disk used for that");
}

double SettingsModel::diskFraction() const {
    const qint64 disk = usage_ ? usage_->cache.movies.diskBytes + usage_->cache.tv.diskBytes : 0;
    const double limit = double(config_.cacheLimitGB()) * double(kGiB);
    // A limit of zero or less can't be divided by: the bar is then full if anything is on disk,
    // else empty. With a limit of 50, 25 GiB on disk gives 0.5.
    if (!(limit > 0)) return disk > 0 ? 1.0 : 0.0;
    return clamped(double(disk) / limit);
}

QString SettingsModel::limitText() const {
    return QString::number(config_.cacheLimitGB()) + QStringLiteral(" GB");
}

void SettingsModel::setCacheLimit(double gigabytes) {
    // Bounded first, then cut to a whole number: 12.9 within the bounds is stored as 12.
    const double bounded = std::clamp(gigabytes, double(AppConfig::kMinCacheLimitGB), double(AppConfig::kMaxCacheLimitGB));
    config_.setCacheLimitGB(qint64(bounded));
}

} // namespace qm::settings
