// Memory figures for the store benchmarks, in KiB, from /proc/self/status.
#pragma once

#include <QFile>

#include <malloc.h>

namespace qm::bench {

inline long statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLong();
    return 0;
}

// Resident set size high-water mark; resettable on Linux through clear_refs.
inline long peakKiB() {
    return statusKiB("VmHWM:");
}
inline long currentKiB() {
    return statusKiB("VmRSS:");
}
// Hands freed memory back to the system first, so the peak counts what the measured step allocates
// rather than what the allocator happens to keep from earlier work.
inline void resetPeak() {
    malloc_trim(0);
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

} // namespace qm::bench
