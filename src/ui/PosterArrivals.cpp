/*
 * Merges bursts of arrivals into one queued signal: the first call queues a step, and later calls
 * return early until it runs.
 */
#include "ui/PosterArrivals.h"

namespace qm::ui {

PosterArrivals& PosterArrivals::shared() {
    static PosterArrivals* instance = new PosterArrivals(); // lives as long as the process
    return *instance;
}

void PosterArrivals::arrived() {
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so an arrival reported from a slot queues another step.
            scheduled_ = false;
            ++generation_;
            Q_EMIT generationChanged(generation_);
        },
        Qt::QueuedConnection);
}

} // namespace qm::ui
