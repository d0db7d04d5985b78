#include "platform/StallWatch.h"

#include "platform/StackUnwind.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <ucontext.h>

Q_LOGGING_CATEGORY(lcStall, "qm.stall")

namespace qm {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The calling thread's CPU time.
std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

constexpr int kSampleFrames = 48;
constexpr int kSamplesPerStretch = 6;
constexpr int kLongestInside = 3;
// As much of the stack as a sample copies, from where the thread was: deep enough for the program's frames
// under a driver's or a compiler's own.
constexpr size_t kStackCopied = 128 * 1024;

// A stack sample taken in the signal handler, on the main thread itself: the interrupted registers and a
// copy of the stack above them, walked into frames only once the stretch is reported. Fixed storage.
struct Sample {
    StackUnwind::Registers registers;
    quintptr stackFrom = 0;
    size_t stackSize = 0;
    alignas(16) std::array<unsigned char, kStackCopied> stack{};
    std::atomic<quint64> stretch{0}; // which stretch it belongs to; written last
};

std::array<Sample, kSamplesPerStretch> samples;
// The stretch being sampled, and how many samples of it have claimed a slot: the handler claims its own,
// so a signal handled late (after the watchdog sent the next) never leaves a slot unwritten.
std::atomic<quint64> sampleStretch{0};
std::atomic<int> samplesClaimed{0};
// The main thread's stack, read where it is installed: a sample copies only what lies between where the
// thread was and the stack's top.
quintptr mainStackFrom = 0, mainStackTo = 0;

// The signal handler: copies registers and stack words, nothing else. It calls nothing that locks or
// allocates (an unwinder does both: a sample taken while the thread held the unwinder's lock, as a JIT
// registering code or a throw does, or was inside malloc, would wait on itself for good).
[[gnu::no_sanitize_address]] void takeSample(int, siginfo_t*, void* context) {
    const int saved = errno;
    const int slot = samplesClaimed.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= 0 && slot < kSamplesPerStretch) {
        Sample& s = samples[size_t(slot)];
        s.registers = StackUnwind::fromContext(*static_cast<const ucontext_t*>(context));
        s.stackSize = 0;
        if constexpr (StackUnwind::kStackPointer >= 0) {
            const quintptr sp = s.registers.value[size_t(StackUnwind::kStackPointer)];
            s.stackFrom = sp;
            // A thread on another stack than its own (a coroutine's, a signal's) is sampled at its
            // instruction alone.
            if (sp >= mainStackFrom && sp < mainStackTo)
                s.stackSize = StackUnwind::copyStack(sp, mainStackTo, s.stack.data(), s.stack.size());
        }
        s.stretch.store(sampleStretch.load(std::memory_order_acquire), std::memory_order_release);
    }
    errno = saved;
}

int sampleSignal() {
    return SIGRTMIN + 7;
}

QString eventName(QEvent::Type type) {
    static const QMetaEnum names = QMetaEnum::fromType<QEvent::Type>();
    if (const char* key = names.valueToKey(int(type))) return QString::fromLatin1(key);
    return QStringLiteral("event %1").arg(int(type));
}

QString frameName(void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return QStringLiteral("?");
    if (info.dli_sname) {
        int status = 0;
        char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        QString name = QString::fromLatin1(status == 0 && plain ? plain : info.dli_sname);
        std::free(plain);
        if (name.size() > 140) name = name.left(137) + QStringLiteral("…");
        return name;
    }
    const QString module = QString::fromLocal8Bit(info.dli_fname).section(u'/', -1);
    return module + QStringLiteral("+0x") +
           QString::number(quintptr(address) - quintptr(info.dli_fbase), 16);
}

// A sample as one line: the innermost frames whatever they are, then the program's own (qm::) frames.
QString sampleLine(const Sample& s) {
    std::array<quintptr, kSampleFrames> found{};
    const int depth = StackUnwind::frames(s.registers, {s.stackFrom, s.stack.data(), s.stackSize}, found.data(),
                                          kSampleFrames);
    QStringList frames;
    int own = 0;
    for (int i = 0; i < depth; ++i) {
        // Where a caller resumes may be the first byte after its function (a call that never returns): the
        // call before it names the caller.
        const quintptr address = found[size_t(i)] - (i > 0 ? 1 : 0);
        const QString name = frameName(reinterpret_cast<void*>(address));
        if (i < 4) {
            frames << name;
        } else if (name.contains(QLatin1String("qm::")) && own < 8) {
            frames << name;
            ++own;
        }
    }
    return frames.join(QStringLiteral(" < "));
}

} // namespace

struct StallWatch::Private {
    pthread_t mainThread{};
    // The stretch under way (main thread only, but for the two atomics the watchdog reads).
    bool open = false;
    int level = 0; // the delivery depth the stretch belongs to
    SteadyClock::time_point start;
    std::chrono::nanoseconds cpuStart{0};
    QString what;
    std::atomic<qint64> startedNs{0}; // 0: no stretch
    std::atomic<quint64> stretchId{1};
    // The deliveries under way, outermost first: receiver class, event, start.
    struct Delivery {
        const char* receiver;
        QEvent::Type type;
        SteadyClock::time_point start;
    };
    std::vector<Delivery> deliveries;
    // The longest deliveries one level inside the stretch.
    std::vector<std::pair<SteadyClock::duration, QString>> longest;

    StallWatch::Now now = [] { return SteadyClock::now(); };
    std::thread watchdog;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    static QString describe(const Delivery& d) {
        return eventName(d.type) + QStringLiteral(" to ") + QString::fromLatin1(d.receiver);
    }
};

namespace {
StallWatch* installed = nullptr;
}

StallWatch* StallWatch::active() {
    return installed;
}

StallWatch& StallWatch::install(std::chrono::milliseconds threshold, Log log) {
    if (!log) log = [](const QString& line) { qCWarning(lcStall).noquote() << line; };
    if (installed) {
        installed->threshold_.store(threshold, std::memory_order_relaxed);
        installed->log_ = std::move(log);
        // The watchdog waits a quarter of the threshold it read: it reads the new one now.
        installed->d_->wake.notify_all();
        return *installed;
    }
    installed = new StallWatch(threshold, std::move(log));
    return *installed;
}

StallWatch::StallWatch(std::chrono::milliseconds threshold, Log log)
    : QObject(QCoreApplication::instance()), d_(new Private), threshold_(threshold), log_(std::move(log)) {
    d_->mainThread = pthread_self();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* from = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &from, &size) == 0) {
            mainStackFrom = quintptr(from);
            mainStackTo = quintptr(from) + size;
        }
        pthread_attr_destroy(&attributes);
    }
    struct sigaction action = {};
    action.sa_sigaction = takeSample;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(sampleSignal(), &action, nullptr);

    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread())) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &StallWatch::loopWaits,
                Qt::DirectConnection);
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &StallWatch::loopWakes, Qt::DirectConnection);
    }

    // The watchdog samples the main thread's stack while a stretch runs long: at the threshold, then at
    // each doubling of it.
    d_->watchdog = std::thread([this] {
        quint64 sampledStretch = 0;
        int taken = 0;
        std::unique_lock lock(d_->mutex);
        while (!d_->stopping) {
            d_->wake.wait_for(lock, this->threshold() / 4);
            const qint64 started = d_->startedNs.load(std::memory_order_acquire);
            const quint64 id = d_->stretchId.load(std::memory_order_acquire);
            if (started == 0) continue;
            if (id != sampledStretch) {
                sampledStretch = id;
                taken = 0;
            }
            if (taken >= kSamplesPerStretch) continue;
            const auto running = d_->now().time_since_epoch() - std::chrono::nanoseconds(started);
            if (running < this->threshold() * (1 << taken)) continue;
            if (taken == 0) {
                sampleStretch.store(id, std::memory_order_release);
                samplesClaimed.store(0, std::memory_order_release);
            }
            pthread_kill(d_->mainThread, sampleSignal());
            ++taken;
        }
    });
}

StallWatch::~StallWatch() {
    {
        std::lock_guard lock(d_->mutex);
        d_->stopping = true;
    }
    d_->wake.notify_all();
    d_->watchdog.join();
    if (installed == this) installed = nullptr;
    delete d_;
}

void StallWatch::deliveryBegins(QObject* receiver, QEvent* event) {
    StallWatch* watch = installed;
    if (!watch || !pthread_equal(pthread_self(), watch->d_->mainThread)) return;
    Private& d = *watch->d_;
    const Private::Delivery delivery{receiver->metaObject()->className(), event->type(), d.now()};
    d.deliveries.push_back(delivery);
    if (!d.open && d.deliveries.size() == 1) {
        d.level = 1;
        watch->beginStretch(Private::describe(delivery));
    }
}

void StallWatch::deliveryEnds() {
    StallWatch* watch = installed;
    if (!watch || !pthread_equal(pthread_self(), watch->d_->mainThread)) return;
    Private& d = *watch->d_;
    if (d.deliveries.empty()) return;
    const Private::Delivery delivery = d.deliveries.back();
    const int level = int(d.deliveries.size());
    if (d.open && level == d.level + 1) {
        const SteadyClock::duration took = d.now() - delivery.start;
        d.longest.emplace_back(took, Private::describe(delivery));
        std::sort(d.longest.begin(), d.longest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        if (d.longest.size() > size_t(kLongestInside)) d.longest.resize(size_t(kLongestInside));
    }
    if (d.open && level == d.level) watch->endStretch();
    d.deliveries.pop_back();
}

int StallWatch::samplesOfCurrentStretch() const {
    const quint64 id = d_->stretchId.load(std::memory_order_acquire);
    int count = 0;
    for (const Sample& s : samples)
        count += d_->open && s.stretch.load(std::memory_order_acquire) == id;
    return count;
}

void StallWatch::setClockForTests(Now now) {
    std::lock_guard lock(d_->mutex);
    d_->now = now ? std::move(now) : Now([] { return SteadyClock::now(); });
}

void StallWatch::beginStretch(const QString& what) {
    Private& d = *d_;
    d.open = true;
    d.start = d.now();
    d.cpuStart = threadCpuTime();
    d.what = what;
    d.longest.clear();
    d.stretchId.fetch_add(1, std::memory_order_acq_rel);
    d.startedNs.store(std::chrono::nanoseconds(d.start.time_since_epoch()).count(), std::memory_order_release);
}

void StallWatch::endStretch() {
    Private& d = *d_;
    d.open = false;
    const quint64 id = d.stretchId.load(std::memory_order_acquire);
    d.startedNs.store(0, std::memory_order_release);
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(d.now() - d.start);
    if (length < threshold()) return;
    // A sample still on its way belongs to no stretch: the next stretch has another id.
    d.stretchId.fetch_add(1, std::memory_order_acq_rel);
    Stall stall;
    stall.length = length;
    stall.busy = std::chrono::duration_cast<std::chrono::milliseconds>(threadCpuTime() - d.cpuStart);
    stall.what = d.what;
    if (!d.longest.empty()) {
        QStringList inside;
        for (const auto& [took, what] : d.longest)
            inside << QStringLiteral("%1 ms %2")
                          .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
                          .arg(what);
        stall.what += QStringLiteral("; inside: ") + inside.join(QStringLiteral(", "));
    }
    for (const Sample& s : samples)
        if (s.stretch.load(std::memory_order_acquire) == id) stall.stacks << sampleLine(s);
    for (Sample& s : samples)
        s.stretch.store(0, std::memory_order_release);
    log_(stall.text());
    Q_EMIT stalled(stall);
}

void StallWatch::loopWaits() {
    if (d_->open) endStretch();
}

void StallWatch::loopWakes() {
    Private& d = *d_;
    if (d.open || d.deliveries.empty()) return;
    d.level = int(d.deliveries.size());
    beginStretch(QStringLiteral("a turn of the event loop run inside ") + Private::describe(d.deliveries.front()));
}

QString StallWatch::Stall::text() const {
    QString line = QStringLiteral("[stall] %1 ms: %2; %3 ms busy")
                       .arg(QString::number(length.count()), what, QString::number(busy.count()));
    for (const QString& stack : stacks)
        line += QStringLiteral("\n  at ") + stack;
    return line;
}

} // namespace qm
