/*
 * Loads four tuning values from a defaults store into fields when the object is built, then sends
 * each change through one template that sets the field, writes the store and signals. The getters
 * read only the fields, so a value edited in the store while the program runs is not picked up
 * until the knobs are built again.
 */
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

} // namespace

DebugKnobs::DebugKnobs(std::shared_ptr<DefaultsStore> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    trainOn_ = storedFlag(QStringLiteral("train.on"), true);
    sweep_ = storedValue(QStringLiteral("train.sweep"), 3.0);
    cars_ = storedValue(QStringLiteral("train.cars"), 3.0);
    trainPeak_ = storedValue(QStringLiteral("train.peak"), 0.6);
}

DebugKnobs& DebugKnobs::shared() {
    // Allocated and not deleted, so the knobs outlive the static objects destroyed at exit.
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
    setKnob(trainOn_, on, QStringLiteral("train.on"), &DebugKnobs::trainOnChanged);
}

void DebugKnobs::setSweep(double seconds) {
    setKnob(sweep_, seconds, QStringLiteral("train.sweep"), &DebugKnobs::sweepChanged);
}

void DebugKnobs::setCars(double cars) {
    setKnob(cars_, cars, QStringLiteral("train.cars"), &DebugKnobs::carsChanged);
}

void DebugKnobs::setTrainPeak(double peak) {
    setKnob(trainPeak_, peak, QStringLiteral("train.peak"), &DebugKnobs::trainPeakChanged);
}

// An equal value is written again but notifies nobody. A knob is a developer's aid: a settings file that
// cannot be written leaves the value set for this run.
template <typename T>
void DebugKnobs::setKnob(T& field, T value, const QString& name, void (DebugKnobs::*changed)(T)) {
    // Compared before the assignment. NaN is unequal to itself, so setting it notifies each time,
    // and storedValue() would refuse it at the next reading.
    const bool differs = field != value;
    field = value;
    try {
        if constexpr (std::is_same_v<T, bool>) {
            defaults_->setBool(fullKey(name), value);
        } else {
            defaults_->setDouble(fullKey(name), value);
        }
    } catch (const FileError& e) {
        qCWarning(lcWalls) << "couldn't save" << fullKey(name) << e.what();
    }
    // Sent after the write was tried, so a slot that reads the store finds the new value if the
    // write succeeded.
    if (differs) Q_EMIT(this->*changed)(value);
}

} // namespace qm
