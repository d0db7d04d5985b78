#include "walls/DebugKnobs.h"

#include <cmath>

#include "core/SettingsDefaults.h"
#include "platform/Files.h"
#include "walls/WallsLogging.h"

namespace qm {

namespace {

QString fullKey(const QString& name) {
    return QStringLiteral("debug.") + name;
}

// A knob is a developer's aid: a settings file that cannot be written leaves the value set for this run.
template <typename Write> void writeThrough(const QString& name, Write write) {
    try {
        write();
    } catch (const FileError& e) {
        qCWarning(lcWalls) << "couldn't save" << fullKey(name) << e.what();
    }
}

} // namespace

DebugKnobs::DebugKnobs(std::shared_ptr<DefaultsStore> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    trainOn_ = storedFlag(QStringLiteral("train.on"), true);
    sweep_ = storedValue(QStringLiteral("train.sweep"), 3.0);
    cars_ = storedValue(QStringLiteral("train.cars"), 3.0);
    trainPeak_ = storedValue(QStringLiteral("train.peak"), 0.6);
}

DebugKnobs& DebugKnobs::shared() {
    static DebugKnobs* knobs = new DebugKnobs(settingsDefaults());
    return *knobs;
}

bool DebugKnobs::storedFlag(const QString& name, bool fallback) const {
    return defaults_->boolValue(fullKey(name)).value_or(fallback);
}

double DebugKnobs::storedValue(const QString& name, double fallback) const {
    const auto value = defaults_->doubleValue(fullKey(name));
    return value && std::isfinite(*value) ? *value : fallback;
}

void DebugKnobs::setTrainOn(bool on) {
    const bool changed = trainOn_ != on;
    trainOn_ = on;
    writeThrough(QStringLiteral("train.on"), [&] { defaults_->setBool(fullKey(QStringLiteral("train.on")), on); });
    if (changed) Q_EMIT trainOnChanged(on);
}

void DebugKnobs::setSweep(double seconds) {
    const bool changed = sweep_ != seconds;
    sweep_ = seconds;
    writeThrough(QStringLiteral("train.sweep"),
                 [&] { defaults_->setDouble(fullKey(QStringLiteral("train.sweep")), seconds); });
    if (changed) Q_EMIT sweepChanged(seconds);
}

void DebugKnobs::setCars(double cars) {
    const bool changed = cars_ != cars;
    cars_ = cars;
    writeThrough(QStringLiteral("train.cars"), [&] { defaults_->setDouble(fullKey(QStringLiteral("train.cars")), cars); });
    if (changed) Q_EMIT carsChanged(cars);
}

void DebugKnobs::setTrainPeak(double peak) {
    const bool changed = trainPeak_ != peak;
    trainPeak_ = peak;
    writeThrough(QStringLiteral("train.peak"), [&] { defaults_->setDouble(fullKey(QStringLiteral("train.peak")), peak); });
    if (changed) Q_EMIT trainPeakChanged(peak);
}

} // namespace qm
