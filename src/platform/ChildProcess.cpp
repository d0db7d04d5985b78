/*
 * Runs a child process as a coroutine: signal handlers gather its output into a shared Run, and
 * the coroutine sleeps on one event until the child has ended or failed to start. Two things can
 * end the child early, the time-limit watcher and the token's cancel callback. Both only signal
 * the child, so the result is still built in one place, after the process reports its end. The
 * rest prepares such a run, by filtering environment variables and by finding a tool's path
 * through a replaceable finder.
 */
#include "platform/ChildProcess.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <memory>
#include <mutex>

#include "platform/Tasks.h"

namespace qm {

namespace {

// What the process's signal handlers and the time-limit watcher share with the run.
struct Run {
    // Becomes null when the process object is deleted, so a watcher that outlives the run can tell
    // that nothing is left to signal.
    QPointer<QProcess> process;
    QByteArray out;
    QByteArray err;
    bool timedOut = false;
    bool outputCut = false;
    bool failedToStart = false;
    QString startError;
    // Set by a failed start or by the child's end; runChild waits on nothing else.
    Event ended;
};

// Keeps the first cap bytes and drops the rest: with a cap of 10 and 8 bytes held, a chunk of 5
// adds 2, and later chunks add nothing.
void appendCapped(QByteArray& into, const QByteArray& more, qint64 cap) {
    const qint64 room = cap - into.size();
    if (room > 0) into += more.left(room);
}

// Run is shared and the token is a copy, so the watcher stays valid even if runChild's frame goes
// first. With a limit of 10 s and a grace of 3 s, SIGTERM goes out at 10 s and SIGKILL at 13 s.
// Cancelling stop ends either sleep by throwing Cancelled, which is swallowed here.
QCoro::Task<void> enforceLimit(Clock* clock, Millis timeout, Millis grace, std::shared_ptr<Run> run,
                               CancelToken stop) {
    try {
        co_await clock->sleepAsTimeout(timeout, stop);
        if (!run->process || run->process->state() == QProcess::NotRunning) co_return;
        // Marked before any signal is sent, so a child that exits within the grace still counts as
        // timed out.
        run->timedOut = true;
        if (grace > Millis(0)) {
            run->process->terminate();
            co_await clock->sleepAsTimeout(grace, stop);
        }
        // Checked again because the child may have ended, or the object gone, during the grace.
        // With no grace this follows the first check directly.
        if (run->process && run->process->state() != QProcess::NotRunning) run->process->kill();
    } catch (const Cancelled&) {
    }
}

// Guards the finder in finderSlot; the reference that returns is used only while this is held.
std::mutex finderMutex;
ExecutableFinder& finderSlot() {
    static ExecutableFinder finder;
    return finder;
}

} // namespace

QStringList minimalEnvironment() {
    return minimalEnvironment({});
}

QStringList minimalEnvironment(const QStringList& alsoNamed) {
    const auto named = [&](QStringView name) {
        for (const QString& wanted : alsoNamed) {
            // A trailing '*' makes a prefix match: "DMNFS_*" takes each variable starting with
            // "DMNFS_", and a lone "*" takes them all. Otherwise the whole name must be equal.
            if (wanted.endsWith(u'*') ? name.startsWith(QStringView(wanted).chopped(1)) : name == wanted)
                return true;
        }
        return false;
    };
    QStringList kept;
    for (const QString& variable : QProcessEnvironment::systemEnvironment().toStringList()) {
        const QStringView name = QStringView(variable).left(variable.indexOf(u'='));
        if (name == u"PATH" || name == u"LANG" || name == u"TMPDIR" || name == u"HOME" ||
            name.startsWith(u"LC_") || named(name))
            kept << variable;
    }
    return kept;
}

QStringList sanitizerVariables() {
    return {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("LSAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")};
}

// Splits at the first '=', so "A=b=c" sets A to "b=c". Each entry must contain one.
QProcessEnvironment processEnvironment(const QStringList& variables) {
    QProcessEnvironment environment;
    for (const QString& variable : variables) {
        const qsizetype equals = variable.indexOf(u'=');
        environment.insert(variable.left(equals), variable.mid(equals + 1));
    }
    return environment;
}

QCoro::Task<ProcessResult> runChild(QString program, QStringList arguments, Millis timeout, CancelToken token,
                                    ChildOptions options, Clock* clock) {
    Clock* c = clock ? clock : &Clock::shared();
    const ProcessLimits limits = options.limits;
    // The run ends inside one of the process's own signals, so the object goes only once control is back
    // in the event loop.
    struct Owned {
        QProcess* process = new QProcess;
        ~Owned() { process->deleteLater(); }
    } owned;
    QProcess& process = *owned.process;
    process.setProgram(program);
    process.setArguments(arguments);
    // Merged standard error counts against the standard output cap, and no separate handler is
    // connected for it below.
    if (options.mergeChannels) process.setProcessChannelMode(QProcess::MergedChannels);
    if (!options.inheritInput) process.setStandardInputFile(QProcess::nullDevice());
    if (options.environment == ChildEnvironment::Minimal)
        process.setProcessEnvironment(processEnvironment(minimalEnvironment()));

    // The handlers are connected before start(), so a failure reported early isn't missed.
    auto run = std::make_shared<Run>();
    run->process = &process;
    const bool killWhenCut = options.killWhenOutputCut;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [run, limits, killWhenCut] {
        const QByteArray more = run->process->readAllStandardOutput();
        // Tested before the chunk is capped, as the stored size can never show an overflow. With a
        // cap of 100 and 90 held, a chunk of 20 kills the child and its first 10 bytes are kept;
        // output of exactly 100 passes.
        if (killWhenCut && run->out.size() + more.size() > limits.maxStandardOutput && !run->outputCut) {
            run->outputCut = true;
            run->process->kill();
        }
        appendCapped(run->out, more, limits.maxStandardOutput);
    });
    const bool merged = options.mergeChannels;
    if (!merged) {
        QObject::connect(&process, &QProcess::readyReadStandardError, &process, [run, limits] {
            appendCapped(run->err, run->process->readAllStandardError(), limits.maxStandardError);
        });
    }
    QObject::connect(&process, &QProcess::errorOccurred, &process, [run](QProcess::ProcessError error) {
        // A failed start emits no finished signal, so it must end the wait itself. A crash is
        // followed by finished and is left to that handler.
        if (error != QProcess::FailedToStart) return;
        run->failedToStart = true;
        run->startError = run->process->errorString();
        run->ended.set();
    });
    QObject::connect(&process, &QProcess::finished, &process, [run] { run->ended.set(); });

    process.start();
    // Separate from the caller's token, so the watch can be stopped when the child ends without
    // cancelling anything of the caller's.
    CancelToken stopWatch;
    auto watcher = enforceLimit(c, timeout, options.killGrace, run, stopWatch);
    // A cancel never waits for the child: the time limit's watch ends at once, and the child is ended as
    // at the time limit (SIGTERM, SIGKILL after the grace), the run ending when the child does. The grace
    // is timed by a timer of the process's own rather than the clock: the clock may go with the owner
    // whose going cancelled the run. A cancel from another thread is carried out on the process's thread.
    const Millis grace = options.killGrace;
    auto registration = token.onCancel([guard = QPointer<QProcess>(&process), stopWatch, grace] {
        auto end = [guard, stopWatch, grace]() mutable {
            // The watch stops first, so from here only this path signals the child and the grace
            // is counted anew from the cancel.
            stopWatch.cancel();
            if (!guard || guard->state() == QProcess::NotRunning) return;
            if (grace <= Millis(0)) {
                guard->kill();
                return;
            }
            guard->terminate();
            // The process is the timer's context object, so the call is dropped if the process is
            // deleted within the grace.
            QTimer::singleShot(grace, guard, [guard] {
                if (guard && guard->state() != QProcess::NotRunning) guard->kill();
            });
        };
        if (!guard) return;
        if (guard->thread() == QThread::currentThread())
            end();
        else
            QMetaObject::invokeMethod(guard, end, Qt::QueuedConnection);
    });
    co_await run->ended.wait();
    // From here a late cancel finds no callback, and the watcher doesn't sleep out the rest of the
    // time limit after a child that ended early.
    registration.reset();
    stopWatch.cancel();

    ProcessResult result;
    // The status stays at its default of -1, and there is no output to collect.
    if (run->failedToStart) {
        result.failedToStart = true;
        result.standardError = run->startError;
        co_return result;
    }
    // Takes whatever is still buffered in the process, under the same caps, before the buffers are
    // moved into the result.
    appendCapped(run->out, process.readAllStandardOutput(), limits.maxStandardOutput);
    if (!merged) appendCapped(run->err, process.readAllStandardError(), limits.maxStandardError);
    result.status = process.exitCode();
    result.standardOutput = std::move(run->out);
    result.standardError = QString::fromUtf8(run->err).trimmed();
    result.timedOut = run->timedOut;
    result.outputCut = run->outputCut;
    co_return result;
}

// Not a coroutine itself: it returns runChild's task, whose frame owns the arguments moved into
// it.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, Millis timeout,
                                      CancelToken token, ProcessLimits limits, Clock* clock) {
    ChildOptions options;
    options.limits = limits;
    return runChild(std::move(program), std::move(arguments), timeout, std::move(token), options, clock);
}

QCoro::Task<ProcessResult> runMediaTool(QString program, QStringList arguments, Millis timeout,
                                        CancelToken token, ProcessLimits limits, Clock* clock) {
    ChildOptions options;
    options.limits = limits;
    options.environment = ChildEnvironment::Minimal;
    return runChild(std::move(program), std::move(arguments), timeout, std::move(token), options, clock);
}

std::optional<QString> findExecutable(const QString& name, const QString& searchPath) {
    // Empty parts are skipped, as one would turn into a lookup in "/". "/a::/b" searches /a, /b
    // and then the three fixed folders, and the first match wins.
    QStringList folders = searchPath.split(u':', Qt::SkipEmptyParts);
    // The system's own folders last, for a program started with a PATH that leaves them out.
    folders << QStringLiteral("/usr/local/bin") << QStringLiteral("/usr/bin") << QStringLiteral("/bin");
    for (const QString& folder : folders) {
        const QString path = folder + u'/' + name;
        const QFileInfo info(path);
        // Folders usually carry the execute bit too, so that bit alone isn't enough.
        if (info.isFile() && info.isExecutable()) return path;
    }
    return std::nullopt;
}

std::optional<QString> findExecutable(const QString& name) {
    return findExecutable(name, qEnvironmentVariable("PATH"));
}

void setExecutableFinder(ExecutableFinder finder) {
    std::lock_guard lock(finderMutex);
    finderSlot() = std::move(finder);
}

std::optional<QString> locateTool(const QString& name) {
    // The finder is copied under the lock and called outside it, so a slow lookup holds nobody up
    // and a finder may itself call setExecutableFinder without deadlock.
    ExecutableFinder finder;
    {
        std::lock_guard lock(finderMutex);
        finder = finderSlot();
    }
    return finder ? finder(name) : findExecutable(name);
}

} // namespace qm
