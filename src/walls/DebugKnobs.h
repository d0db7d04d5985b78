#pragma once

#include <QObject>

#include <memory>

#include "platform/DefaultsStore.h"

namespace qm {

// Tuning values of the loading train over a browse wall, kept in the settings' defaults store under
// keys that begin with "debug." so a developer can change them without a settings screen. Read once
// when the knobs are made; each change is written back at once. Main thread.
class DebugKnobs : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool trainOn READ trainOn WRITE setTrainOn NOTIFY trainOnChanged)
    Q_PROPERTY(double sweep READ sweep WRITE setSweep NOTIFY sweepChanged)
    Q_PROPERTY(double cars READ cars WRITE setCars NOTIFY carsChanged)
    Q_PROPERTY(double trainPeak READ trainPeak WRITE setTrainPeak NOTIFY trainPeakChanged)

  public:
    explicit DebugKnobs(std::shared_ptr<DefaultsStore> defaults, QObject* parent = nullptr);
    // On the settings' defaults store, made on first use.
    static DebugKnobs& shared();

    bool trainOn() const { return trainOn_; }       // the train may show at all
    double sweep() const { return sweep_; }         // seconds for the head to pass a screen of cells
    double cars() const { return cars_; }           // truncated where used
    double trainPeak() const { return trainPeak_; } // opacity of the head car
    void setTrainOn(bool on);
    void setSweep(double seconds);
    void setCars(double cars);
    void setTrainPeak(double peak);

    // The value under "debug." + name; the default when absent, of another type or not finite.
    bool storedFlag(const QString& name, bool fallback) const;
    double storedValue(const QString& name, double fallback) const;

  Q_SIGNALS:
    void trainOnChanged(bool on);
    void sweepChanged(double seconds);
    void carsChanged(double cars);
    void trainPeakChanged(double peak);

  private:
    template <typename T>
    void setKnob(T& field, T value, const QString& name, void (DebugKnobs::*changed)(T));

    std::shared_ptr<DefaultsStore> defaults_;
    bool trainOn_;
    double sweep_;
    double cars_;
    double trainPeak_;
};

} // namespace qm
