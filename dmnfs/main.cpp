// dmnfs: the library engine. Started by the application with exactly ten arguments:
//   -config <entries.json> -nfs 127.0.0.1:<port> -control <host:port> -mount <folder> -log <file>
// the Real-Debrid key in DM_RD_KEY and the owner's token in DM_CONTROL_TOKEN. Ends cleanly on SIGTERM.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine.h"

extern char** environ;

namespace {

int signalPipe[2] = {-1, -1};

// Takes a secret (the Real-Debrid key, the owner's token) out of the process: out of `environ`, and out of
// the strings the process started with, which the kernel keeps showing in /proc/<pid>/environ whatever
// `environ` says.
std::string takeSecret(const char* name) {
    const std::string prefix = std::string(name) + '=';
    std::string value;
    std::vector<char*> started;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) continue;
        value = *e + prefix.size();
        started.push_back(*e);
    }
    unsetenv(name);
    for (char* s : started)
        std::memset(s, 0, std::strlen(s));
    return value;
}

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

bool parsePort(const QString& hostPort, quint16* port) {
    const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint p = hostPort.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535) return false;
    *port = quint16(p);
    return true;
}

// Positive milliseconds separated by commas, as many as `out` holds; an empty value keeps them as
// they are.
bool parseMillis(const QString& value, std::initializer_list<qint64*> out) {
    if (value.isEmpty()) return true;
    const QStringList parts = value.split(QLatin1Char(','));
    if (parts.size() != qsizetype(out.size())) return false;
    std::vector<qint64> values;
    for (const QString& part : parts) {
        bool ok = false;
        const int ms = part.toInt(&ok);
        if (!ok || ms <= 0) return false;
        values.push_back(ms);
    }
    auto it = values.begin();
    for (qint64* o : out)
        *o = *it++;
    return true;
}

// "<request ms>,<linger ms>" or "<request ms>,<linger ms>,<header ms>", each positive; an empty value
// keeps the limits as they are.
bool parseLimits(const QString& value, qm::dmnfs::ControlLimits* limits) {
    qint64 request = limits->request.count();
    qint64 linger = limits->linger.count();
    qint64 header = limits->header.count();
    if (!parseMillis(value, {&request, &linger}) && !parseMillis(value, {&request, &linger, &header}))
        return false;
    limits->request = std::chrono::milliseconds(request);
    limits->linger = std::chrono::milliseconds(linger);
    limits->header = std::chrono::milliseconds(header);
    return true;
}

// Every NFS connection costs descriptors, and the limit a process inherits is often 1,024: take all the
// system allows, so that the engine's own bound on connections (not the system's) is what a flood meets.
void raiseOpenFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "dmnfs: %s\nusage: dmnfs -config <entries.json> -nfs 127.0.0.1:<port> -control <host:port> "
                 "-mount <folder> -log <file>\n",
                 why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // First of all, before anything can copy the environment.
    const std::string rdKey = takeSecret("DM_RD_KEY");
    const std::string ownerToken = takeSecret("DM_CONTROL_TOKEN");
    // Outlive the program that started us: our own session, no terminal hang-up, no SIGPIPE.
    if (getsid(0) != getpid()) setsid();
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_NAME, "dmnfs", 0, 0, 0);
    raiseOpenFileLimit();
    umask(077); // cache blocks and the log are private
    // Blocks are 1 MiB buffers made and dropped all the time: keep them on the heap rather than paying
    // for a fresh mapping (and its page faults) each time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 10) return usage("expected exactly ten arguments");
    qm::dmnfs::EngineOptions options;
    // Each option once: with ten arguments a repeated one leaves another unset, and an unset -nfs or
    // -control would quietly listen on whatever port the system picks.
    QStringList seen;
    for (int i = 0; i < args.size(); i += 2) {
        const QString& key = args[i];
        const QString& value = args[i + 1];
        if (seen.contains(key)) return usage("an option is given twice");
        seen << key;
        if (key == QLatin1String("-config"))
            options.configPath = value;
        else if (key == QLatin1String("-nfs")) {
            if (!parsePort(value, &options.nfsPort)) return usage("bad -nfs address");
        } else if (key == QLatin1String("-control")) {
            if (!parsePort(value, &options.controlPort)) return usage("bad -control address");
        } else if (key == QLatin1String("-mount"))
            options.mountPath = value;
        else if (key == QLatin1String("-log"))
            options.logPath = value;
        else
            return usage("unknown argument");
    }
    if (options.configPath.isEmpty() || options.logPath.isEmpty()) return usage("missing -config or -log");
    options.rdKey = QString::fromStdString(rdKey);
    options.ownerToken = QString::fromStdString(ownerToken);
    options.version = qEnvironmentVariable("QM_ENGINE_VERSION", QStringLiteral(QM_VERSION));
    // Test and diagnosis overrides: another Real-Debrid API base, another block size, a shorter time a
    // read keeps a file in use, shorter control time limits ("<request ms>,<linger ms>[,<header ms>]"),
    // shorter source time limits ("<stall ms>,<read deadline ms>,<resolve deadline ms>").
    if (qEnvironmentVariableIsSet("DMNFS_RD_API_BASE"))
        options.rdApiBase = qEnvironmentVariable("DMNFS_RD_API_BASE");
    if (const qint64 bs = qEnvironmentVariableIntValue("DMNFS_BLOCK_SIZE"); bs >= 4096 && bs <= (16 << 20))
        options.blockSize = bs;
    if (const qint64 ms = qEnvironmentVariableIntValue("DMNFS_IN_USE_MS"); ms > 0) options.inUseWindowMs = ms;
    if (!parseLimits(qEnvironmentVariable("DMNFS_CONTROL_TIMEOUTS_MS"), &options.controlLimits))
        return usage("bad DMNFS_CONTROL_TIMEOUTS_MS");
    if (!parseMillis(qEnvironmentVariable("DMNFS_SOURCE_TIMEOUTS_MS"),
                     {&options.stallMs, &options.readDeadlineMs, &options.resolveDeadlineMs}))
        return usage("bad DMNFS_SOURCE_TIMEOUTS_MS");
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    qm::dmnfs::Engine* running = nullptr;
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&running] {
        if (running) running->stop();
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    qm::dmnfs::Engine engine(options);
    running = &engine;
    if (!engine.start()) return 1;
    const int rc = app.exec();
    // The work stop() ended resumes from the queue: let it run out, and the objects it let go follow.
    for (int i = 0; i < 1000 && QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents);
         ++i) {
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return rc;
}
