/*
 * Defines the engine's logging category, with info as its lowest default level.
 */
#include "engine/EngineLogging.h"

namespace qm {

Q_LOGGING_CATEGORY(lcEngine, "qm.engine", QtInfoMsg)

} // namespace qm
