#include "core/SerialQueue.h"

namespace qm {

SerialQueue::SerialQueue(QThread::Priority priority) {
    // One thread and equal priorities: the pool runs its jobs strictly one after another, first in first out.
    pool_.setMaxThreadCount(1);
    pool_.setThreadPriority(priority);
}

SerialQueue::~SerialQueue() {
    pool_.waitForDone();
}

void SerialQueue::async(std::function<void()> job) {
    pool_.start(std::move(job));
}

void SerialQueue::waitForIdle() {
    pool_.waitForDone();
}

} // namespace qm
