// Holds the mounter's start to one time limit, kept by an alarm signal until the folder is mounted
// and by a timed poll after that. begin() comes first, step() keeps the current step's name for
// the message, detach() forks once the folder is mounted, and ready() runs in the child. The child
// reports over a pipe: one byte means it serves, end-of-file means it ended first.
#define FUSE_USE_VERSION 312

#include "Startup.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dmnfs_mount::startup {

namespace {

int boundSeconds = kDefaultBoundSeconds;
std::chrono::steady_clock::time_point deadline;
// The alarm can interrupt step() anywhere, so the name is swapped as one atomic pointer.
std::atomic<const char*> currentStep{"starting"};
int readyFd = -1;

// Async-signal-safe: the bound's handler says why with these alone.
void say(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) {
            text += n;
            left -= size_t(n);
        }
    }
}

// Fills the buffer from its end: 20 puts '0' at index 14, then '2' at 13, and prints from there.
void sayNumber(int value) {
    char digits[16];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    say(digits + at);
}

void sayGaveUp() {
    say("dmnfs-mount: gave up after ");
    sayNumber(boundSeconds);
    say(" s, while ");
    say(currentStep.load());
    say("\n");
}

// Before the folder is mounted nothing needs taking off: saying where it waited and ending is all.
void onBound(int) {
    sayGaveUp();
    _exit(1);
}

} // namespace

void begin() {
    if (const char* text = std::getenv("DMNFS_MOUNT_START_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        // Text that is no number parses as 0 and, like 601, leaves the default.
        if (seconds > 0 && seconds <= 600) boundSeconds = int(seconds);
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    struct sigaction action {};
    action.sa_handler = onBound;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(unsigned(boundSeconds));
}

void step(const char* what) {
    currentStep.store(what);
}

void detach(fuse_session* mounted) {
    // From here a failure also takes the folder off: the wait is bounded by a poll, not the alarm.
    alarm(0);
    step("waiting for the serving process to start");
    int ready[2];
    const pid_t child = ::pipe2(ready, O_CLOEXEC) == 0 ? ::fork() : -1;
    if (child == 0) {
        ::close(ready[0]);
        readyFd = ready[1];
        ::setsid();
        [[maybe_unused]] const int rc = ::chdir("/");
        return;
    }
    bool served = false;
    bool ended = child < 0;
    if (child > 0) {
        ::close(ready[1]);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Time spent before the fork counts: 15 s of 20 used leaves a poll of at most 5000 ms.
            // An interrupted poll comes back here, so signals do not lengthen the wait.
            if (left.count() <= 0) break;
            pollfd fd{ready[0], POLLIN, 0};
            const int n = ::poll(&fd, 1, int(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char byte = 0;
            const ssize_t r = ::read(ready[0], &byte, 1);
            if (r < 0 && errno == EINTR) continue;
            served = r == 1;
            // The parent closed its own write end, so the child's death brings end-of-file here.
            ended = r == 0;
            break;
        }
        if (served) _exit(0);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // Reached only with the child killed and reaped, or never started.
    fuse_session_unmount(mounted);
    if (ended)
        say(child < 0 ? "dmnfs-mount: cannot start the serving process\n"
                      : "dmnfs-mount: the serving process ended before it served the folder\n");
    else
        sayGaveUp();
    _exit(1);
}

void ready() {
    // Done before the byte is sent, so a caller reading the output to its end is not held up by
    // the child.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // With a standard descriptor closed beforehand, `null` may be one of the three and must
        // stay open.
        if (null > STDERR_FILENO) ::close(null);
    }
    if (readyFd < 0) return;
    const char served = 1;
    [[maybe_unused]] const ssize_t n = ::write(readyFd, &served, 1);
    ::close(readyFd);
    readyFd = -1;
}

} // namespace dmnfs_mount::startup
