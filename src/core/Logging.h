#pragma once

#include <QLoggingCategory>

namespace qm {

// System-log categories of the core subsystem (the program's own log file is LogFile).
Q_DECLARE_LOGGING_CATEGORY(lcStore)

} // namespace qm
