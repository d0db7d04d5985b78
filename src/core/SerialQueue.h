#pragma once

#include <QThread>
#include <QThreadPool>

#include <functional>

namespace qm {

// Runs jobs one at a time, in the order they were queued, on a background thread at low priority.
// Callable from any thread. Destroying the queue waits for the jobs already queued.
class SerialQueue {
  public:
    explicit SerialQueue(QThread::Priority priority = QThread::LowPriority);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> job);
    // Blocks until every job queued so far has run (tests, benchmarks, the end of the program).
    void waitForIdle();

  private:
    QThreadPool pool_;
};

} // namespace qm
