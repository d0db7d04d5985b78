/*
 * Checks the shape of a process id by hand before converting it, so spaces and other text are
 * refused.
 */
#include "engine/PidText.h"

#include <limits>

namespace qm {

std::optional<pid_t> parsePid(const QString& text) {
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    // Leading zeros count: "00000000001" has eleven digits and is refused.
    if (i == text.size() || text.size() - i > 10) return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9') return std::nullopt;
    const qint64 value = text.toLongLong();
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return pid_t(value);
}

} // namespace qm
