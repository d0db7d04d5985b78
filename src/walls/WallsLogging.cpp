#include "walls/WallsLogging.h"

namespace qm {

Q_LOGGING_CATEGORY(lcWalls, "qm.walls")

} // namespace qm
