#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/StallWatch.h"

// The unwinder's own registry of unwind tables, as a JIT (the software GL driver's) fills it.
extern "C" void __register_frame(void* table);
extern "C" void __deregister_frame(void* table);

namespace qm::test {

using namespace std::chrono_literals;

// Holds the main thread until the watchdog has sampled its stack: what a stall's samples should name.
[[gnu::noinline]] void holdTheMainThreadUntilSampled(const StallWatch& watch) {
    const QDeadlineTimer bound(30s);
    while (watch.samplesOfCurrentStretch() == 0 && !bound.hasExpired()) {
    }
}

// An unwind table as code made at run time brings: one entry (CIE) and one function (FDE), for a few bytes
// that are no code anyone runs, then the end mark.
struct UnwindTable {
    alignas(8) unsigned char bytes[52] = {};
    unsigned char notCode[16] = {};
    UnwindTable() {
        unsigned char* at = bytes;
        const auto word = [&](quint32 v) { std::memcpy(at, &v, 4), at += 4; };
        const auto address = [&](quint64 v) { std::memcpy(at, &v, 8), at += 8; };
        word(20);                                               // the entry's length
        word(0);                                                // an entry, not a function
        const unsigned char entry[] = {1, 0, 1, 0x78, 16,       // version, no augmentation, factors, RA
                                       0x0c, 7, 8, 0x90, 1, 0, 0, 0, 0, 0, 0};
        std::memcpy(at, entry, sizeof entry), at += sizeof entry;
        word(20);                                               // the function's length
        word(quint32(at - bytes));                              // back to its entry
        address(quint64(quintptr(notCode)));
        address(sizeof notCode);
        word(0);                                                // the end mark
    }
};

// Apart, so that the throw is no cold part of the function below (such a part has no name of its own to
// find a frame by).
[[gnu::noinline]] void throwOne() {
    throw std::runtime_error("unwound");
}

// One stretch of the main thread that registers and removes an unwind table and throws and catches, over
// and over (every one of these takes the unwinder's lock, some allocate), until the watchdog has taken all
// the samples it takes of a stretch.
[[gnu::noinline]] int registerAndThrowUntilSampled(const StallWatch& watch, UnwindTable& table, int samples) {
    int thrown = 0;
    while (watch.samplesOfCurrentStretch() < samples) {
        __register_frame(table.bytes);
        try {
            throwOne();
        } catch (const std::runtime_error&) {
            ++thrown;
        }
        __deregister_frame(table.bytes);
    }
    return thrown;
}

namespace {

// The watch of the test program (installed by the test main), on a clock the test moves, with its reports
// kept.
class StallWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        watch_ = StallWatch::active();
        ASSERT_TRUE(watch_);
        StallWatch::install(100ms, [this](const QString& line) { lines_ << line; });
        watch_->setClockForTests([this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); });
        QObject::connect(watch_, &StallWatch::stalled, &receiver_, [this](const StallWatch::Stall& s) { stalls_ << s; });
    }
    void TearDown() override {
        QObject::disconnect(watch_, nullptr, &receiver_, nullptr);
        watch_->setClockForTests({});
        StallWatch::install(50ms, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    }
    void pass(std::chrono::milliseconds time) { now_ += std::chrono::nanoseconds(time).count(); }
    // Runs `work` as a posted call on the main thread's loop.
    void deliver(std::function<void()> work) {
        QMetaObject::invokeMethod(&receiver_, std::move(work), Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(&receiver_);
    }

    StallWatch* watch_ = nullptr;
    QObject receiver_;
    std::atomic<qint64> now_{1'000'000'000};
    QList<StallWatch::Stall> stalls_;
    QStringList lines_;
};

TEST_F(StallWatchTest, AStretchOverTheThresholdIsReportedWithWhatRanInIt) {
    deliver([this] { pass(99ms); });
    EXPECT_TRUE(stalls_.isEmpty());

    QObject inner;
    deliver([&] {
        pass(20ms);
        QMetaObject::invokeMethod(&inner, [this] { pass(90ms); }, Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(&inner); // an event delivered inside this one
        pass(10ms);
    });
    ASSERT_EQ(stalls_.size(), 1);
    EXPECT_EQ(stalls_[0].length, 120ms);
    EXPECT_TRUE(stalls_[0].what.startsWith(QStringLiteral("MetaCall to QObject; inside: 90 ms MetaCall to QObject")))
        << stalls_[0].what.toStdString();
    EXPECT_EQ(lines_, QStringList{stalls_[0].text()});
    EXPECT_TRUE(lines_[0].startsWith(QStringLiteral("[stall] 120 ms: MetaCall to QObject"))) << lines_[0].toStdString();
}

// A menu or a dialog runs an event loop of its own inside an event: the time that loop waits is no stall,
// only the work on each side of it.
TEST_F(StallWatchTest, TheTimeAnEventLoopInsideAnEventWaitsIsNotCounted) {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    deliver([&] {
        pass(60ms);
        QEventLoop loop;
        // The person looks at the menu for half a second.
        const QMetaObject::Connection waiting =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &receiver_, [this] { pass(500ms); });
        QTimer::singleShot(0, &loop, [&] {
            pass(30ms);
            loop.quit();
        });
        loop.exec();
        QObject::disconnect(waiting);
        pass(60ms);
    });
    EXPECT_TRUE(stalls_.isEmpty()) << stalls_.value(0).text().toStdString();
}

TEST_F(StallWatchTest, ALongStretchIsSampledWhileItRuns) {
    deliver([this] {
        pass(150ms);
        holdTheMainThreadUntilSampled(*watch_);
    });
    ASSERT_EQ(stalls_.size(), 1);
    ASSERT_FALSE(stalls_[0].stacks.isEmpty());
    EXPECT_TRUE(stalls_[0].stacks[0].contains(QLatin1String("holdTheMainThreadUntilSampled")))
        << stalls_[0].text().toStdString();
}

// The watch as the tests below find it in a process of their own (where a hang or a crash fails the test
// by its bound or its exit rather than ending the test program): a threshold low enough that many samples
// are taken, on a clock that makes each stretch long at once, so the watchdog samples it each time it wakes.
class SampledChild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("QM_STALL_WATCH_CHILD")) GTEST_SKIP() << "run by StallWatchSampling";
        watch_ = StallWatch::active();
        ASSERT_TRUE(watch_);
        StallWatch::install(2ms, [](const QString&) {});
        QObject::connect(watch_, &StallWatch::stalled, &receiver_, [this](const StallWatch::Stall& s) { stalls_ << s; });
        watch_->setClockForTests([this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); });
    }
    void TearDown() override {
        if (!watch_) return;
        QObject::disconnect(watch_, nullptr, &receiver_, nullptr);
        watch_->setClockForTests({});
        StallWatch::install(50ms, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    }
    // Runs `work` as one stretch of the main thread, long on the watch's clock from its start.
    void stretch(std::function<void()> work) {
        QMetaObject::invokeMethod(
            &receiver_,
            [this, work = std::move(work)] {
                now_ += std::chrono::nanoseconds(1s).count();
                work();
            },
            Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(&receiver_);
    }

    StallWatch* watch_ = nullptr;
    QObject receiver_;
    std::atomic<qint64> now_{1'000'000'000};
    QList<StallWatch::Stall> stalls_;
};

TEST_F(SampledChild, RegisteringUnwindTablesAndThrowing) {
    UnwindTable table;
    constexpr int kStretches = 150;
    for (int i = 0; i < kStretches; ++i)
        stretch([&] { registerAndThrowUntilSampled(*watch_, table, 6); });
    int stacks = 0, naming = 0;
    for (const StallWatch::Stall& stall : std::as_const(stalls_))
        for (const QString& stack : stall.stacks) {
            ++stacks;
            naming += stack.contains(QLatin1String("registerAndThrowUntilSampled"));
        }
    std::printf("stalls %d, samples %d, naming the stretch %d\n", int(stalls_.size()), stacks, naming);
    EXPECT_EQ(stalls_.size(), kStretches);
    EXPECT_EQ(stacks, 6 * kStretches);
    // The program's own frame is found on the stack wherever the library it called was interrupted.
    EXPECT_GE(naming, stacks * 9 / 10);
}

// Runs the child test `name` in a process of its own, within a bound: its exit and output.
struct ChildRun {
    bool ended = false;
    int exitCode = -1;
    QString output;
};
ChildRun runChild(const QString& name) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_STALL_WATCH_CHILD"), QStringLiteral("1"));
    for (const char* sharding : {"GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
        env.remove(QString::fromLatin1(sharding));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SampledChild.") + name});
    ChildRun run;
    if (!child.waitForStarted(30'000)) return run;
    run.ended = child.waitForFinished(120'000);
    if (!run.ended) {
        child.kill();
        child.waitForFinished(10'000);
    }
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
}

// A sample taken while the main thread holds the unwinder's lock, or is inside malloc, must never wait for
// it: the thread it would wait for is the one it interrupted.
TEST(StallWatchSampling, NeverHangsTheThreadItSamples) {
    const ChildRun run = runChild(QStringLiteral("RegisteringUnwindTablesAndThrowing"));
    ASSERT_TRUE(run.ended) << "the sampled program hung:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.output.toStdString();
}

} // namespace
} // namespace qm::test
