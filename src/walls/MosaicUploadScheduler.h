#pragma once

#include <QtGlobal>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace qm {

// What of the queued poster uploads one frame writes. A poster is written in slices of whole rows within
// the frame's share of bytes (a row wider than the whole share is written alone); a poster begun in one
// frame goes on in the next, and none is skipped or dropped: posters land in the order they were queued. Pure: the engine
// applies the slices and keeps each job's progress.
class MosaicUploadScheduler {
  public:
    struct Job {
        qint64 rowBytes = 0; // bytes written per row (width × 4)
        qint64 rows = 0;
        qint64 rowsDone = 0; // rows already written in earlier frames
    };
    struct Slice {
        std::size_t job = 0; // index into the queue
        qint64 firstRow = 0, rows = 0;
        bool finishes = false; // the job's last rows
    };

    explicit MosaicUploadScheduler(qint64 bytesPerFrame) : bytesPerFrame_(bytesPerFrame) {}
    qint64 bytesPerFrame() const { return bytesPerFrame_; }

    // This frame's slices, from the front of `queue`. `canStart(i)` says whether job i, not begun yet,
    // has a texture ready; one that has none waits, and the jobs behind it wait with it.
    std::vector<Slice> plan(std::span<const Job> queue, const std::function<bool(std::size_t)>& canStart) const;

  private:
    qint64 bytesPerFrame_;
};

} // namespace qm
