#include "platform/StallWatch.h"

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
#include <utility>
#include <vector>

#include <cerrno>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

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

// A stack sample taken in the signal handler, on the main thread itself: the interrupted instruction, then
// the return addresses of the frames that called it, innermost first. Fixed storage, nothing allocated.
struct Sample {
    std::array<quintptr, kSampleFrames> frames{};
    int depth = 0;
    std::atomic<quint64> stretch{0}; // which stretch it belongs to; written last
};

std::array<Sample, kSamplesPerStretch> samples;
// The stretch being sampled, and how many samples of it have claimed a slot: the handler claims its own,
// so a signal handled late (after the watchdog sent the next) never leaves a slot unwritten.
std::atomic<quint64> sampleStretch{0};
std::atomic<int> samplesClaimed{0};

// What the handler may read, fixed outside it on the main thread: the main thread's stack, and the code
// of the modules loaded then (where a return address may point). The handler interrupts the main thread,
// never runs beside it, so a flag set around an update is all it needs to keep out of a half-written one.
struct Range {
    quintptr from = 0, to = 0;
    bool program = false; // the program's own code, built to keep the frame chain
};
constexpr int kMostCodeRanges = 1024;
struct Readable {
    quintptr stackFrom = 0, stackTo = 0;
    std::array<Range, kMostCodeRanges> code{};
    int codeRanges = 0;
    volatile sig_atomic_t updating = 0;
    quintptr pageSize = 4096;
} readable;

// Code may have been unloaded since its ranges were read (a driver let go of): its bytes are read only
// once the kernel has said they can be, by copying one into a pipe, which fails (EFAULT) where they cannot
// be read rather than ending the program. The pages found readable in a sample are kept for its rest.
struct Probe {
    int in = -1, out = -1;
    std::array<quintptr, 16> pages{};
    int known = 0;
} probe;

bool canRead(quintptr at, quintptr n) {
    for (quintptr page = at & ~(readable.pageSize - 1); page < at + n; page += readable.pageSize) {
        bool known = false;
        for (int i = 0; i < probe.known && !known; ++i)
            known = probe.pages[size_t(i)] == page;
        if (known) continue;
        if (probe.in < 0) return false;
        ssize_t written;
        do {
            written = ::write(probe.in, reinterpret_cast<const void*>(page), 1);
        } while (written < 0 && errno == EINTR);
        if (written != 1) return false;
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(probe.out, &byte, 1);
        if (probe.known < int(probe.pages.size())) probe.pages[size_t(probe.known++)] = page;
    }
    return true;
}

int collectCode(dl_phdr_info* info, size_t, void* first) {
    // The loader names the program first.
    const bool program = *static_cast<bool*>(first);
    *static_cast<bool*>(first) = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        if (readable.codeRanges == kMostCodeRanges) return 1;
        const quintptr from = info->dlpi_addr + segment.p_vaddr;
        readable.code[size_t(readable.codeRanges++)] = {from, from + segment.p_memsz, program};
    }
    return 0;
}

// Reads the main thread's stack bounds and the code loaded now. On the main thread, outside the handler
// (the loader's walk takes its lock).
void updateReadable() {
    readable.updating = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (readable.stackTo == 0) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* from = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &from, &size) == 0) {
                readable.stackFrom = quintptr(from);
                readable.stackTo = quintptr(from) + size;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    readable.codeRanges = 0;
    bool first = true;
    dl_iterate_phdr(collectCode, &first);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    readable.updating = 0;
}

// Whether `n` bytes from `at` lie in code loaded when the ranges were read (the program's own, if asked).
bool inCode(quintptr at, quintptr n, bool programOnly = false) {
    for (int i = 0; i < readable.codeRanges; ++i) {
        const Range& r = readable.code[size_t(i)];
        if (programOnly && !r.program) continue;
        if (at >= r.from && at <= r.to && n <= r.to - at) return true; // no sum to overflow
    }
    return false;
}

// Whether `address` is where a call returns to: in loaded code, just after a call instruction.
[[gnu::no_sanitize_address]] bool isReturnAddress(quintptr address) {
#if defined(__x86_64__)
    if (address < 7 || !inCode(address - 7, 7) || !canRead(address - 7, 7)) return false;
    const auto* code = reinterpret_cast<const unsigned char*>(address);
    if (code[-5] == 0xE8) return true; // call rel32
    // call r/m64 (FF /2), its operand 1 to 6 bytes long
    for (int length = 2; length <= 7; ++length)
        if (code[-length] == 0xFF && ((code[-length + 1] >> 3) & 7) == 2) return true;
    return false;
#elif defined(__aarch64__)
    if ((address & 3) != 0 || address < 4 || !inCode(address - 4, 4) || !canRead(address - 4, 4)) return false;
    const quint32 instruction = *reinterpret_cast<const quint32*>(address - 4);
    return (instruction & 0xFC000000u) == 0x94000000u    // bl
           || (instruction & 0xFFFFFC1Fu) == 0xD63F0000u; // blr
#else
    Q_UNUSED(address);
    return false;
#endif
}

// A frame record (the caller's frame pointer, then the return address) at `at`, within the stack part
// [from, to): whether it is one, and where it leads.
struct Record {
    quintptr caller = 0, returnsTo = 0;
};
[[gnu::no_sanitize_address]] bool readRecord(quintptr at, quintptr from, quintptr to, Record& record) {
    if (at < from || at > to - 2 * sizeof(quintptr) || (at & (sizeof(quintptr) - 1)) != 0) return false;
    const auto* words = reinterpret_cast<const quintptr*>(at);
    record = {words[0], words[1]};
    return isReturnAddress(record.returnsTo);
}

// Where the chain of frame records may be picked up again at or above `from`: the first word that starts a
// record whose caller record lies above it and is one too. The program is built to keep the chain; the
// libraries it calls may not be, and one that uses the frame pointer register for its own work breaks it.
[[gnu::no_sanitize_address]] quintptr findRecord(quintptr from, quintptr to) {
    constexpr quintptr kScanned = 64 * 1024;
    from = (from + sizeof(quintptr) - 1) & ~quintptr(sizeof(quintptr) - 1);
    const quintptr last = std::min(to, from + kScanned);
    for (quintptr at = from; at + 2 * sizeof(quintptr) <= last; at += sizeof(quintptr)) {
        const quintptr caller = *reinterpret_cast<const quintptr*>(at);
        if (caller <= at || caller >= to) continue; // the cheap test first: most words are no record
        Record record, next;
        if (readRecord(at, from, to, record) && readRecord(caller, from, to, next)) return at;
    }
    return 0;
}

// The signal handler: reads registers, stack words within the main thread's stack and code bytes within
// loaded code, nothing else. It calls no function that locks or allocates (the unwinder does both: a
// sample taken while the thread held its lock, or was in malloc, would wait on itself for good).
[[gnu::no_sanitize_address]] void takeSample(int, siginfo_t*, void* context) {
    const int saved = errno;
    const int slot = samplesClaimed.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= 0 && slot < kSamplesPerStretch) {
        Sample& s = samples[size_t(slot)];
        s.depth = 0;
        probe.known = 0;
        const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
        const quintptr pc = quintptr(uc->uc_mcontext.gregs[REG_RIP]);
        const quintptr sp = quintptr(uc->uc_mcontext.gregs[REG_RSP]);
        quintptr fp = quintptr(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
        const quintptr pc = quintptr(uc->uc_mcontext.pc);
        const quintptr sp = quintptr(uc->uc_mcontext.sp);
        quintptr fp = quintptr(uc->uc_mcontext.regs[29]);
#else
        const quintptr pc = 0, sp = 0;
        quintptr fp = 0;
        Q_UNUSED(uc);
#endif
        if (pc != 0) s.frames[size_t(s.depth++)] = pc;
        const quintptr to = readable.stackTo;
        // Only the live part of the stack is read: from where the thread was to the stack's top.
        if (!readable.updating && sp >= readable.stackFrom && sp < to) {
            // Each record lies above the one before: `above` is where the next may begin.
            quintptr above = sp;
            // Whether code that may keep no frame of its own (a library's) ran between `above` and the
            // next record: then the record is that of the program's function that called into it, and
            // where that call returns to lies below the record, the first address of the kind met going
            // down from it.
            bool frameless = !inCode(pc, 1, true);
#if defined(__x86_64__)
            // The program's function that makes no frame (one that calls nothing, which the compiler
            // leaves without one), or interrupted as it begins or ends, its frame not yet made or already
            // gone: the frame pointer is still its caller's, and where it returns to lies on top of the
            // stack, or just under the caller's frame pointer it has pushed.
            if (!frameless && sp <= to - 2 * sizeof(quintptr)) {
                const auto* top = reinterpret_cast<const quintptr*>(sp);
                const quintptr returnsTo = top[0] == fp ? top[1] : top[0];
                if (isReturnAddress(returnsTo)) s.frames[size_t(s.depth++)] = returnsTo;
            }
#endif
            Record record;
            while (s.depth < kSampleFrames) {
                if (!readRecord(fp, above, to, record)) {
                    fp = findRecord(above, to);
                    if (fp == 0 || !readRecord(fp, above, to, record)) break;
                }
                if (frameless) {
                    constexpr quintptr kLooked = 4096;
                    const quintptr lowest = fp - above > kLooked ? fp - kLooked : above;
                    for (quintptr at = fp - sizeof(quintptr); at >= lowest && at < fp; at -= sizeof(quintptr)) {
                        const quintptr word = *reinterpret_cast<const quintptr*>(at);
                        if (isReturnAddress(word)) {
                            s.frames[size_t(s.depth++)] = word;
                            break;
                        }
                    }
                    if (s.depth == kSampleFrames) break;
                }
                s.frames[size_t(s.depth++)] = record.returnsTo;
                frameless = !inCode(record.returnsTo, 1, true);
                above = fp + 2 * sizeof(quintptr);
                fp = record.caller;
            }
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
    QStringList frames;
    int own = 0;
    for (int i = 0; i < s.depth; ++i) {
        // A return address may be the first byte after its function (a call that never returns): the call
        // before it names the caller.
        const quintptr address = s.frames[size_t(i)] - (i > 0 ? 1 : 0);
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
    if (const long page = sysconf(_SC_PAGESIZE); page > 0) readable.pageSize = quintptr(page);
    if (int ends[2]; pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        probe.out = ends[0];
        probe.in = ends[1];
    }
    updateReadable();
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
    // No sample comes once the watchdog has ended: the pipe its handler reads code through can go.
    for (int* end : {&probe.in, &probe.out})
        if (*end >= 0) ::close(std::exchange(*end, -1));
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
    // Code loaded since (a driver, a plugin) is where the next samples' frames may return to.
    updateReadable();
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
