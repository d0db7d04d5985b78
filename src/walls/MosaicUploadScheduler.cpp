#include "walls/MosaicUploadScheduler.h"

#include <algorithm>

namespace qm {

std::vector<MosaicUploadScheduler::Slice> MosaicUploadScheduler::plan(
    std::span<const Job> queue, const std::function<bool(std::size_t)>& canStart) const {
    std::vector<Slice> slices;
    qint64 left = bytesPerFrame_;
    for (std::size_t i = 0; i < queue.size() && left > 0; ++i) {
        const Job& job = queue[i];
        const qint64 remaining = job.rows - std::min(job.rowsDone, job.rows);
        if (remaining <= 0) continue;
        if (job.rowsDone == 0 && !canStart(i)) break;
        const qint64 rowBytes = std::max<qint64>(job.rowBytes, 1);
        qint64 rows = std::min(left / rowBytes, remaining);
        if (rows == 0) {
            // A row wider than what is left waits for the next frame; one wider than the whole share
            // goes alone, a row a frame, so it still lands.
            if (!slices.empty()) break;
            rows = 1;
        }
        slices.push_back(Slice{i, job.rowsDone, rows, rows == remaining});
        left -= rows * rowBytes;
    }
    return slices;
}

} // namespace qm
