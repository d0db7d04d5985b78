#include "core/Logging.h"

namespace qm {

Q_LOGGING_CATEGORY(lcStore, "qm.store")

} // namespace qm
