#pragma once

#include <QString>
#include <QStringList>

#include <pthread.h>

#include <atomic>
#include <thread>

namespace qm::test {

// Samples of the main thread's stack while it is held, to say what ran in a long stretch: a watchdog
// thread that finds the main thread's heartbeat (`beat()`, from a timer of the main thread) older than
// 4 ms signals that thread every 2 ms, and the signal's handler records its stack and the time.
// Made and used on the main thread; one at a time.
class StackSamples {
  public:
    StackSamples();
    ~StackSamples();
    StackSamples(const StackSamples&) = delete;
    StackSamples& operator=(const StackSamples&) = delete;

    void beat();
    // The stacks sampled between two times of the monotonic clock (seconds), innermost frame first, cut
    // at the event delivery that ran them: one line a distinct stack, led by its count.
    QStringList between(double from, double to) const;

    static double monotonicSeconds();

  private:
    std::thread watchdog_;
    std::atomic<bool> stop_{false};
    std::atomic<double> beat_{0};
    pthread_t main_;
};

} // namespace qm::test
