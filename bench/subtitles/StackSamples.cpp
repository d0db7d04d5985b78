/*
 * Records the main thread's call stack while its heartbeat is stale, then turns the samples into
 * counted text. The watchdog thread compares the last beat with the monotonic clock and signals
 * the main thread, whose handler stores raw frame addresses in a ring shared at file level. Naming
 * them waits until between() is called, which keeps string work out of the handler. The object
 * must be made on the thread to be sampled, since the constructor keeps pthread_self().
 */
#include "StackSamples.h"

#include <QMap>

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace qm::test {
namespace {

struct Sample {
    double at = 0;
    int depth = 0;
    void* frames[64];
};
constexpr int kSlots = 8192;
Sample ring[kSlots];
std::atomic<unsigned> taken{0};

void onSignal(int) {
    // The interrupted code may be about to read errno, so it must find its own value there
    // afterwards.
    const int saved = errno;
    Sample& s = ring[taken.fetch_add(1) % kSlots];
    s.depth = 0;
    s.at = StackSamples::monotonicSeconds();
    s.depth = backtrace(s.frames, 64);
    errno = saved;
}

int sampleSignal() {
    return SIGRTMIN + 5;
}

// "module(_ZN…+0x1f) [0x…]" -> the demangled function, or the module and offset without a symbol.
QString frameName(const char* symbol) {
    const QString text = QString::fromLocal8Bit(symbol);
    const qsizetype open = text.indexOf(u'('), plus = text.indexOf(u'+', open), close = text.indexOf(u')', open);
    if (open < 0 || close < 0) return text;
    const QString module = text.left(open).section(u'/', -1);
    const QByteArray mangled = text.mid(open + 1, (plus > open ? plus : close) - open - 1).toLatin1();
    // Without a symbol, "/lib/libx.so(+0x1f) [0x…]" becomes "libx.so+0x1f".
    if (mangled.isEmpty()) return module + text.mid(plus, close - plus);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLatin1(demangled) : QString::fromLatin1(mangled);
    std::free(demangled);
    // Keep the name readable: template arguments and parameter lists can run to thousands of characters.
    if (name.size() > 160) name = name.left(160) + QStringLiteral("…");
    return name;
}

} // namespace

double StackSamples::monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

StackSamples::StackSamples() : main_(pthread_self()) {
    void* warm[4];
    backtrace(warm, 4); // loads the unwinder now, not first inside the handler
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sampleSignal(), &action, nullptr);
    // Must come before the thread starts: beat_ is still 0, which the watchdog would take for a
    // very old heartbeat.
    beat();
    watchdog_ = std::thread([this] {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (monotonicSeconds() - beat_.load() > 0.004) pthread_kill(main_, sampleSignal());
        }
    });
}

StackSamples::~StackSamples() {
    stop_ = true;
    watchdog_.join();
    // Set only after the join, when no more signals are sent. Ignoring matters because a real-time
    // signal's default action ends the process.
    signal(sampleSignal(), SIG_IGN);
}

void StackSamples::beat() {
    beat_ = monotonicSeconds();
}

QStringList StackSamples::between(double from, double to) const {
    QMap<QString, int> stacks;
    const unsigned end = taken.load();
    // Only the last 8192 samples survive: with 10000 taken, the walk runs from 1808 to 9999,
    // oldest first.
    for (unsigned i = end > unsigned(kSlots) ? end - kSlots : 0; i < end; ++i) {
        const Sample& s = ring[i % kSlots];
        if (s.at < from || s.at > to || s.depth <= 2) continue;
        char** symbols = backtrace_symbols(s.frames, s.depth);
        if (!symbols) continue;
        QStringList frames;
        // The first two frames are the handler and the kernel's return from it.
        for (int f = 2; f < s.depth; ++f) {
            const QString name = frameName(symbols[f]);
            if (name.contains(QStringLiteral("TimedApplication::notify")) || name.startsWith(QStringLiteral("libbenchmark")))
                break;
            frames.append(name);
        }
        // One block holds the array and its strings, so a single free releases both; the names in
        // frames are copies.
        std::free(symbols);
        ++stacks[frames.join(QStringLiteral("\n      < "))];
    }
    QList<std::pair<int, QString>> sorted;
    for (auto it = stacks.cbegin(); it != stacks.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList out;
    for (const auto& [count, stack] : sorted)
        out.append(QStringLiteral("%1 × %2").arg(count).arg(stack));
    return out;
}

} // namespace qm::test
