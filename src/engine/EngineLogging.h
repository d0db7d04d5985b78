#pragma once

#include <QLoggingCategory>

namespace qm {

// System-log category of engine supervision (the engine log's lines and nothing else).
Q_DECLARE_LOGGING_CATEGORY(lcEngine)

} // namespace qm
