// The Quality tab's rules: the level slider, the level texts, and the Real-Debrid speed row.
#include <algorithm>
#include <cmath>

#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"
#include "settings/SettingsModel.h"

namespace qm::settings {

// A stored number that matches no level reads as balanced, so the slider, the texts and the
// comparison in useLevel have a level to work with. The stored number itself stays as it is until
// something writes a new one.
QualityLevel SettingsModel::level() const {
    return QualityLevel::fromRawValue(config_.quality()).value_or(QualityLevel::balanced);
}

double SettingsModel::sliderValue() const {
    return double(level().rawValue());
}

void SettingsModel::setSliderValue(double value) {
    const double rounded = std::round(value); // halves away from zero
    // NaN and infinity skip the conversion to int, which is undefined for them, and end as
    // balanced. A slider value of 2.5 becomes 3 before the lookup.
    const std::optional<QualityLevel> chosen =
        std::isfinite(rounded) ? QualityLevel::fromRawValue(int(rounded)) : std::nullopt;
    config_.setQuality(chosen.value_or(QualityLevel::balanced).rawValue());
}

QString SettingsModel::levelDescription(QualityLevel level) {
    switch (level.value()) {
    case QualityLevel::fast:
        return QStringLiteral("1080p in smaller files. Starts right away, even on a weak connection.");
    case QualityLevel::balanced:
        return QStringLiteral("1080p. Starts quickly and plays without pausing at any hour.");
    case QualityLevel::high:
        return QStringLiteral("4K when a release has it. Can pause at busy hours when Real-Debrid is slow.");
    case QualityLevel::best:
        return QStringLiteral("The largest files available, including 4K remuxes. These are often faster than a "
                              "Real-Debrid link can deliver, so expect pauses.");
    }
    return {};
}

bool SettingsModel::companionNoteShown() const {
    return level().prefers4K();
}

QString SettingsModel::speedStatus() const {
    // A running check is reported before any earlier result, so an old speed is not shown as
    // current while a new one is being measured.
    if (engine_ && engine_->linkChecking) return QStringLiteral("Downloading 48 MB of a title in your library\u2026");
    const std::optional<double> speed = engine_ ? engine_->linkMbps : std::nullopt;
    if (!speed)
        return libraryHasStream() ? QStringLiteral("Not measured yet.")
                                  : QStringLiteral("Measured once your library has a title.");
    // The number is rounded for display, but the recommendation gets the unrounded speed: 87.6
    // shows as 88 while the level is chosen from 87.6.
    return QString::number(std::llround(*speed)) + QStringLiteral(" Mbps on this network. ") +
           QualityLevel::recommended(*speed).name() + QStringLiteral(" plays without pausing.");
}

std::optional<QualityLevel> SettingsModel::useLevel() const {
    if (!engine_ || engine_->linkChecking || !engine_->linkMbps) return std::nullopt;
    const QualityLevel recommended = QualityLevel::recommended(*engine_->linkMbps);
    // Nothing is offered when the recommended level is already the chosen one.
    if (recommended == level()) return std::nullopt;
    return recommended;
}

void SettingsModel::useRecommended() {
    // The recommendation is worked out again here, so if a check has started or the level has
    // changed since the last redraw, nothing is written.
    if (const std::optional<QualityLevel> chosen = useLevel()) config_.setQuality(chosen->rawValue());
}

QString SettingsModel::checkTitle() const {
    return engine_ && engine_->linkChecking ? QStringLiteral("Checking\u2026") : QStringLiteral("Check");
}

bool SettingsModel::libraryHasStream() const {
    const QList<LibraryTitle>& titles = store_.titles();
    // A title without a URL does not count, and an empty library gives false.
    return std::any_of(titles.cbegin(), titles.cend(), [](const LibraryTitle& title) { return !title.url.isEmpty(); });
}

// The check downloads part of a title in the library: with none there is nothing to measure.
bool SettingsModel::checkEnabled() const {
    return engine_ && !engine_->linkChecking && libraryHasStream();
}

QString SettingsModel::checkTooltip() const {
    // An empty tooltip does not mean that the check is enabled: it is also empty while a check
    // runs or without an engine.
    return libraryHasStream() ? QString() : kCheckNeedsATitle;
}

void SettingsModel::checkSpeed() {
    // Asks checkEnabled again, which also guards the engine pointer and keeps a second check from
    // being scheduled over a running one.
    if (checkEnabled()) engine_->scheduleLinkCheck(0);
}

} // namespace qm::settings
