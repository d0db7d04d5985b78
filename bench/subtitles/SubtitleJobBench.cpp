// One whole subtitle job on the test programs' half-hour film against every fake, with eight candidate
// files to measure each round and a store that already holds 500 films' verdicts, timing the main thread:
// every stretch of work it does at one go is one the window could not redraw in.
// Counters: the longest stretch and the stretches over 16 ms (a frame at 60 Hz), on the wall clock
// (maxStretchMs, stretchesOver16ms) and in the main thread's processor time (maxWorkMs, workOver16ms),
// and the stretch 99 % of them stay within (p99StretchMs, p99WorkMs). The film's host serves from a
// thread of its own, so only the program's work is counted.
//
// The fake speech-to-text service hears the same few words in every window, so no fake does heavy work
// on the main thread (the timing physics reads the audio's levels, not the words).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QAbstractSocket>

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "JobWorld.h"
#include "StackSamples.h"
#include "core/AppConfig.h"
#include "support/FakeSubtitleRelay.h"

namespace qm::test {
namespace {

// The main thread's stretches of work: a timer due every millisecond is late by as long as the work that
// held the thread (the test driver spins the event loop without ever sleeping in it). On a busy machine a
// thread also waits for a core, so each stretch is measured twice: on the wall clock, and in the main
// thread's own processor time, which only its work uses up.
class Stretches {
  public:
    Stretches() {
        clock_.start();
        lastCpu_ = threadCpuMs();
        lastAt_ = StackSamples::monotonicSeconds();
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            const double cpu = threadCpuMs();
            const double at = StackSamples::monotonicSeconds();
            const qint64 length = now - last_;
            const double work = cpu - lastCpu_;
            longest = std::max(longest, length);
            longestWork = std::max(longestWork, work);
            lengths.push_back(double(length));
            works.push_back(work);
            if (length > 16) ++over16;
            if (work > 16) ++workOver16;
            if ((length > 16 || work > 16) && describe) {
                fprintf(stderr, "STRETCH %lld ms (%.1f ms of work) after: %s\n", (long long)length, work,
                        qPrintable(describe()));
                for (const QString& stack : samples_->between(lastAt_, at))
                    fprintf(stderr, "    %s\n", qPrintable(stack));
            }
            // What the report itself took is not the program's.
            if (samples_) samples_->beat();
            last_ = clock_.elapsed();
            lastCpu_ = threadCpuMs();
            lastAt_ = StackSamples::monotonicSeconds();
        });
        timer_.start();
    }
    // With QM_BENCH_VERBOSE: each stretch over 16 ms, after which line of the job, with the main thread's
    // stacks sampled while it ran.
    void describeWith(std::function<QString()> what) {
        describe = std::move(what);
        samples_ = std::make_unique<StackSamples>();
    }
    qint64 longest = 0;      // wall clock, ms
    double longestWork = 0;  // the main thread's processor time, ms
    int over16 = 0;
    int workOver16 = 0;
    std::vector<double> lengths, works; // every stretch, for the percentiles

    // The stretch that 99 % of them do not exceed.
    static double p99(std::vector<double> all) {
        if (all.empty()) return 0;
        const size_t at = std::min(all.size() - 1, size_t(double(all.size()) * 0.99));
        std::nth_element(all.begin(), all.begin() + std::ptrdiff_t(at), all.end());
        return all[at];
    }

  private:
    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
    }
    std::function<QString()> describe;
    std::unique_ptr<StackSamples> samples_;
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    double lastCpu_ = 0;
    double lastAt_ = 0;
};

struct BenchJob : JobWorld {
    void TestBody() override {}
    BenchJob() {
        // The film's host serves many MiB a job, and the speech-to-text fake reads every window's upload
        // (megabytes of Base64): on the main thread their work would be counted as the program's. They
        // live on a thread of their own, a relay made there forwards to the services, and the library's
        // title and the settings point there.
        hostThread.start();
        onHostThread([this] {
            hostRelay = std::make_unique<FakeSubtitleRelay>();
            hostRelay->speechToText = &speech.stt;
            hostRelay->chat = &speech.chat;
            hostRelay->openSubtitles = &os;
            filmHost = std::make_unique<FakeVideoHost>();
            FakeVideoHost::Video& video = filmHost->add(QStringLiteral("/film.mkv"), film().bytes.size());
            const QByteArray* bytes = &film().bytes;
            video.content = [bytes](qint64 offset, qint64 length) {
                offset = std::clamp<qint64>(offset, 0, bytes->size());
                return QByteArray::fromRawData(bytes->constData() + offset, std::min(length, bytes->size() - offset));
            };
        });
        AppConfig::SubtitleServices services = AppConfig::subtitleServices();
        services.relay = hostRelay->origin();
        AppConfig::setSubtitleServices(services);
        LibraryTitle moved = title();
        moved.url = filmHost->url(QStringLiteral("/film.mkv")).toString();
        library.upsert(moved);
    }
    ~BenchJob() override {
        run.reset();
        onHostThread([this] {
            filmHost.reset();
            hostRelay.reset();
        });
        hostThread.quit();
        hostThread.wait();
    }

    // The job, with the main thread waiting in its event loop between events as the program's does (the
    // tests' driver spins it without sleeping, and a thread that never sleeps is the first the machine
    // makes wait when it is busy). The services' pauses are moved to their end as soon as they are taken.
    void go() {
        run->start(library.titles().first(), *engine, *config, false);
        QDeadlineTimer deadline(std::chrono::minutes(3));
        while (run->running() && !deadline.hasExpired()) {
            if (const auto p = pause()) clock.inner.advance(p->at + p->duration - clock.inner.monotonic());
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    QString outcome() const { return run->outcome(); }
    QString lastLine() const { return run->lines().isEmpty() ? QString() : run->lines().last(); }

    void onHostThread(const std::function<void()>& work) {
        QMetaObject::invokeMethod(&hostContext, work, Qt::BlockingQueuedConnection);
    }
    QThread hostThread;
    struct Context : QObject {
        explicit Context(QThread& thread) { moveToThread(&thread); }
    } hostContext{hostThread};
    std::unique_ptr<FakeVideoHost> filmHost;      // made, used and ended on hostThread
    std::unique_ptr<FakeSubtitleRelay> hostRelay; // likewise


    void prepare() {
        // Eight files of the film, each timed its own way; none is told apart by its name or downloads.
        const double rates[] = {1.0, 25.0 / 23.976, 1.0, 23.976 / 25.0, 1.0, 1.001, 1.0, 24.0 / 25.0};
        for (int i = 0; i < 8; ++i)
            offer(301 + i, QStringLiteral("Other.Cut.%1").arg(i), QStringLiteral("en"), 0, 700 * i - 2000, rates[i]);
        speech.stt.hears = [](const FakeSpeechToText::Heard&) {
            QList<FakeSpeechToText::Segment> words;
            for (int s = 0; s < 20; ++s)
                words.append({QStringLiteral("The captain found the silver key near the river"), s * 6.0, s * 6.0 + 3});
            return words;
        };
        // What 500 films left in the store on this machine (an older build's one file, or the store's own).
        // Built on a thread of its own: its million small allocations, made and freed on the main thread,
        // would leave that thread's heap for the job's first allocations to sort (counted as its work).
        std::thread([this] { writeStore(); }).join();
    }
    void writeStore() {
        QJsonObject all;
        for (int film = 0; film < 500; ++film) {
            QJsonArray cues;
            for (int n = 1; n <= 1200; ++n)
                cues.append(QJsonObject{{QStringLiteral("n"), n},
                                        {QStringLiteral("start"), n * 5000},
                                        {QStringLiteral("end"), n * 5000 + 3000},
                                        {QStringLiteral("text"), QStringLiteral("Line %1 of film %2.").arg(n).arg(film)}});
            all.insert(QStringLiteral("movie|tt%1|1|nohash").arg(2000000 + film),
                       QJsonObject{{QStringLiteral("kind"), QStringLiteral("movie")},
                                   {QStringLiteral("imdb"), QStringLiteral("tt%1").arg(2000000 + film)},
                                   {QStringLiteral("winner"),
                                    QJsonObject{{QStringLiteral("fileId"), QStringLiteral("os:1")},
                                                {QStringLiteral("release"), QStringLiteral("Film")},
                                                {QStringLiteral("lang"), QStringLiteral("eng")},
                                                {QStringLiteral("verdict"), QStringLiteral("match")},
                                                {QStringLiteral("rank"), 1}}},
                                   {QStringLiteral("fit"), QJsonObject{{QStringLiteral("scale"), 1.0},
                                                                       {QStringLiteral("offsetMs"), 0},
                                                                       {QStringLiteral("residMs"), 0},
                                                                       {QStringLiteral("pts"), 3}}},
                                   {QStringLiteral("cues"), cues},
                                   {QStringLiteral("createdAt"), 1.7e9 + film}});
        }
        QDir().mkpath(dir.filePath(QStringLiteral("subtitle-cache")));
        QFile file(dir.filePath(QStringLiteral("subtitle-cache/assets.json")));
        if (file.open(QIODevice::WriteOnly)) file.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
    }
};

void BM_SubtitleJobMainThread(benchmark::State& state) {
    if (!featureFilm().ok()) {
        state.SkipWithError("the test film cannot be made here");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto job = std::make_unique<BenchJob>();
        job->prepare();
        state.ResumeTiming();
        Stretches stretches;
        if (qEnvironmentVariableIsSet("QM_BENCH_VERBOSE")) stretches.describeWith([&job] { return job->lastLine(); });
        job->go();
        state.counters["maxStretchMs"] = double(stretches.longest);
        state.counters["stretchesOver16ms"] = stretches.over16;
        state.counters["maxWorkMs"] = stretches.longestWork;
        state.counters["p99StretchMs"] = Stretches::p99(stretches.lengths);
        state.counters["p99WorkMs"] = Stretches::p99(stretches.works);
        state.counters["workOver16ms"] = stretches.workOver16;
        state.counters["ok"] = job->outcome() == QLatin1String("ok");
    }
}
BENCHMARK(BM_SubtitleJobMainThread)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm::test

// With QM_BENCH_VERBOSE: every event the main thread took long to handle, with its receiver.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!verbose || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        QElapsedTimer t;
        t.start();
        const int type = event->type();
        QByteArray what = receiver->metaObject()->className() + QByteArray(" ") + receiver->objectName().toUtf8();
        for (QObject* up = receiver->parent(); up; up = up->parent()) {
            what += QByteArray(" < ") + up->metaObject()->className();
            if (auto* socket = qobject_cast<QAbstractSocket*>(up))
                what += " " + QByteArray::number(socket->localPort()) + "->" + QByteArray::number(socket->peerPort());
        }
        const bool done = QApplication::notify(receiver, event);
        if (t.elapsed() > 10) fprintf(stderr, "EVENT %lld ms: type %d to %s\n", (long long)t.elapsed(), type, what.constData());
        return done;
    }
    bool verbose = qEnvironmentVariableIsSet("QM_BENCH_VERBOSE");
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QM_NO_KEYRING", "1");
    if (qEnvironmentVariableIsEmpty("QM_TEST_DATA")) qputenv("QM_TEST_DATA", QM_TEST_DATA_DIR);
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    TimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
