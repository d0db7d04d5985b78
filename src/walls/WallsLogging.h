#pragma once

#include <QLoggingCategory>

namespace qm {

// System-log category of the poster walls.
Q_DECLARE_LOGGING_CATEGORY(lcWalls)

} // namespace qm
