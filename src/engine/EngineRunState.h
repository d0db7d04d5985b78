#pragma once

#include <QObject>

#include "engine/EngineTypes.h"

namespace qm {

// The film engine's life state as an observable of its own, for the views; the supervisor keeps it equal
// to its own state.
class EngineRunState : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    EngineState state() const { return state_; }
    // Signals only a real change.
    void setState(EngineState state);

  Q_SIGNALS:
    void stateChanged(qm::EngineState state);

  private:
    EngineState state_ = EngineState::stopped;
};

} // namespace qm
