#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

#include <sys/types.h>

#include <QCoro/QCoroTask>

#include "platform/Cancel.h"
#include "platform/Clock.h"

class QSocketNotifier;

namespace qm {

// A library engine process, watched and signalled through a process descriptor (pidfd), so that a signal
// can never reach another process that took over the id after the engine ended.
//
// A launched engine runs in a session of its own with its input and output on /dev/null and no other
// descriptor of this program, and it outlives this program: nothing here ends it when a handle or the
// program goes. Each process stays watched until it ends (its handle is kept alive for that), so a
// launched engine is always reaped. Main thread only.
class EngineProcess : public QObject {
    Q_OBJECT
  public:
    class LaunchError : public std::runtime_error {
      public:
        explicit LaunchError(const QString& message);
        QString message() const { return message_; }

      private:
        QString message_;
    };

    // Starts `program` with exactly these arguments and this environment ("NAME=value" each).
    // Throws LaunchError with the system's reason.
    static std::shared_ptr<EngineProcess> spawn(const QString& program, const QStringList& arguments,
                                                const QStringList& environment);
    // Watches a process this program did not start; nothing when it is gone or cannot be watched.
    static std::shared_ptr<EngineProcess> attach(pid_t pid);

    ~EngineProcess() override;

    pid_t pid() const { return pid_; }
    bool isChild() const { return child_; }
    // False once the process has ended (checked at the moment of the call).
    bool isRunning() const;
    // Sends a signal to this process and no other; false when it has ended or the signal failed.
    bool sendSignal(int signal) const;
    // The exit status once the process has ended: its exit code, or the signal that ended it; -1 for a
    // process that is not this program's child.
    std::optional<int> terminationStatus() const { return status_; }

  Q_SIGNALS:
    // Once, on the main thread, when the process has ended.
    void exited(int status);

  private:
    EngineProcess(pid_t pid, int pidfd, bool child);
    void watch(const std::shared_ptr<EngineProcess>& self);
    void reap();

    pid_t pid_;
    int pidfd_;
    bool child_;
    std::optional<int> status_;
    QSocketNotifier* notifier_ = nullptr;
};

// Opens a descriptor on `pid` now, so that a later signal reaches the process that has the id at this
// moment or nobody; for checks that take a while (the lookup of a listening engine) before a signal.
class PidHandle {
  public:
    explicit PidHandle(pid_t pid);
    ~PidHandle();
    PidHandle(const PidHandle&) = delete;
    PidHandle& operator=(const PidHandle&) = delete;

    bool isValid() const { return fd_ >= 0; }
    bool sendSignal(int signal) const;
    // Returns true once the process has ended (at once when it has), false when `limit` passed on the
    // clock first. Throws Cancelled when the token is cancelled. The handle must outlive the wait.
    QCoro::Task<bool> waitForEnd(Millis limit, Clock& clock, CancelToken token) const;

  private:
    int fd_ = -1;
};

} // namespace qm
