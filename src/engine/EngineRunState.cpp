/*
 * Stores the state and announces changes through the shared assignAndNotify helper.
 */
#include "engine/EngineRunState.h"

#include "platform/Observable.h"

namespace qm {

void EngineRunState::setState(EngineState state) {
    assignAndNotify(this, state_, state, &EngineRunState::stateChanged);
}

} // namespace qm
