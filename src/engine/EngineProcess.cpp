#include "engine/EngineProcess.h"

#include <QCoreApplication>
#include <QSet>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Tasks.h"

namespace qm {

namespace {

// Processes still running, each kept alive until its end has been seen (and a child reaped), whoever
// still holds its handle. Let go when the application object goes.
QSet<std::shared_ptr<EngineProcess>>& watched() {
    static QSet<std::shared_ptr<EngineProcess>>* set = [] {
        auto* s = new QSet<std::shared_ptr<EngineProcess>>();
        qAddPostRoutine([] { watched().clear(); });
        return s;
    }();
    return *set;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

EngineProcess::LaunchError::LaunchError(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}

EngineProcess::EngineProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}

EngineProcess::~EngineProcess() {
    // The last handle may go inside the notifier's own signal: it is deleted once that has returned.
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::shared_ptr<EngineProcess> EngineProcess::spawn(const QString& program, const QStringList& arguments,
                                                    const QStringList& environment) {
    std::vector<QByteArray> argStore{program.toLocal8Bit()};
    for (const QString& a : arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<QByteArray> envStore;
    for (const QString& e : environment)
        envStore.push_back(e.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    // Input and output on the null device; nothing else of ours leaks into the engine.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A session of its own (it outlives us and our terminal), default signal handling, nothing blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argStore.front().constData(), &setup.actions, &setup.attributes,
                                 argv.data(), envp.data());
    if (rc != 0) throw LaunchError(QStringLiteral("Couldn't start %1: %2").arg(program, systemError(rc)));
    // Our child cannot be reaped by anyone else, so its id is still its own here.
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw LaunchError(QStringLiteral("Couldn't watch %1: %2").arg(program, systemError(error)));
    }
    std::shared_ptr<EngineProcess> process(new EngineProcess(pid, fd, true));
    process->watch(process);
    return process;
}

std::shared_ptr<EngineProcess> EngineProcess::attach(pid_t pid) {
    if (pid <= 1) return nullptr;
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) return nullptr;
    std::shared_ptr<EngineProcess> process(new EngineProcess(pid, fd, false));
    if (readable(fd)) {
        process->reap();
        return nullptr;
    }
    process->watch(process);
    return process;
}

void EngineProcess::watch(const std::shared_ptr<EngineProcess>& self) {
    watched().insert(self);
    notifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read);
    std::weak_ptr<EngineProcess> weak = self;
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [weak] {
        const auto process = weak.lock();
        if (!process) return;
        process->notifier_->setEnabled(false);
        process->reap();
        // Let go of our own hold only after the signal: a receiver may drop the last other one.
        Q_EMIT process->exited(*process->status_);
        watched().remove(process);
    });
}

void EngineProcess::reap() {
    if (status_) return;
    int status = -1;
    if (child_) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, id_t(pidfd_), &info, WEXITED) == 0)
            status = info.si_status; // the exit code, or the signal that ended it
    }
    status_ = status;
}

bool EngineProcess::isRunning() const {
    return !status_ && !readable(pidfd_);
}

bool EngineProcess::sendSignal(int signal) const {
    if (status_) return false;
    return ::pidfd_send_signal(pidfd_, signal, nullptr, 0) == 0;
}

PidHandle::PidHandle(pid_t pid) : fd_(pid > 1 ? ::pidfd_open(pid, 0) : -1) {}

PidHandle::~PidHandle() {
    if (fd_ >= 0) ::close(fd_);
}

bool PidHandle::sendSignal(int signal) const {
    return fd_ >= 0 && ::pidfd_send_signal(fd_, signal, nullptr, 0) == 0;
}

QCoro::Task<bool> PidHandle::waitForEnd(Millis limit, Clock& clock, CancelToken token) const {
    if (fd_ < 0 || readable(fd_)) co_return true;
    // The descriptor becomes readable when the process ends, whoever reaps it.
    QSocketNotifier notifier(fd_, QSocketNotifier::Read);
    Event ended;
    QObject::connect(&notifier, &QSocketNotifier::activated, [ended]() mutable { ended.set(); });
    const std::function<QCoro::Task<void>(CancelToken)> untilEnded = [ended](CancelToken t) {
        return ended.wait(std::move(t));
    };
    try {
        co_await withDeadline<void>(limit, untilEnded, std::move(token), &clock);
    } catch (const DeadlineExceeded&) {
        co_return false;
    }
    co_return true;
}

} // namespace qm
