#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>

namespace qm {

// A watch on the main thread's event loop, for debug and test builds: any single stretch of work that
// keeps the thread from its event loop longer than a threshold is reported with what ran in it.
//
// A stretch is one event delivered by the loop (a timer, a posted call, a paint, input, a socket's
// readiness) with everything it runs, or, when it runs an event loop of its own (a menu, a dialog), the
// part until that loop waits again and each turn of that loop after it. Its time is measured on the
// machine's steady clock: a stall is real time the window could not answer in, whatever clock the program
// runs on. What ran: the event and its receiver, the longest events delivered inside it, and samples of
// the main thread's stack taken while it ran long (at the threshold, and at 2, 4, 8, 16 and 32 times it,
// by a watchdog thread that signals the main thread). The signal's handler copies the registers and the
// stack above them and does nothing else: it cannot wait on a lock the thread it interrupted holds (the
// unwinder's, malloc's), so a sample never hangs the program. The copies are walked into frames when the
// stall is reported.
//
// The application reports its deliveries through StallWatched<Application> (below). Each report is a
// "[stall] …" line handed to the watch's log (the system log unless another is given) and a `stalled`
// signal; both come on the main thread once the stretch has ended, so a listener may do anything.
class StallWatch : public QObject {
    Q_OBJECT
  public:
    struct Stall {
        std::chrono::milliseconds length{0};
        // The main thread's own CPU time in it: less than `length` when the thread waited (for the X
        // server, a lock, the GL driver's threads) or another process had the CPU.
        std::chrono::milliseconds busy{0};
        QString what;       // "QTimerEvent to qm::PlaygroundStore; inside: 40 ms MetaCall to …"
        QStringList stacks; // one line per sample: its frames, innermost first, " < " between
        QString text() const; // the line the log gets
    };

    using Log = std::function<void(const QString& line)>;
    // Starts the watch of the calling thread (the main thread): stretches longer than `threshold` are
    // reported. Once per process; a later call changes the threshold and the log.
    static StallWatch& install(std::chrono::milliseconds threshold = std::chrono::milliseconds(50), Log log = {});
    // The watch, when one was installed; null otherwise.
    static StallWatch* active();

    std::chrono::milliseconds threshold() const { return threshold_.load(std::memory_order_relaxed); }

    // How many stack samples the stretch under way has had taken so far.
    int samplesOfCurrentStretch() const;

    // Tests: the steady clock the watch and its watchdog read (from any thread); null: the machine's.
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    void setClockForTests(Now now);

    // Around each event the application delivers on the main thread.
    static void deliveryBegins(QObject* receiver, QEvent* event);
    static void deliveryEnds();

  Q_SIGNALS:
    void stalled(const qm::StallWatch::Stall& stall);

  private:
    StallWatch(std::chrono::milliseconds threshold, Log log);
    ~StallWatch() override;
    void beginStretch(const QString& what);
    void endStretch();
    void loopWaits();
    void loopWakes();

    struct Private;
    Private* d_;
    // Set again by a later install() on the main thread while the watchdog thread reads it.
    std::atomic<std::chrono::milliseconds> threshold_;
    Log log_;
};

// The application class with its deliveries reported to the stall watch while one is installed:
// `StallWatched<QApplication> app(argc, argv);`.
template <typename Application> class StallWatched : public Application {
  public:
    using Application::Application;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!StallWatch::active()) return Application::notify(receiver, event);
        StallWatch::deliveryBegins(receiver, event);
        struct Ends {
            ~Ends() { StallWatch::deliveryEnds(); }
        } ends;
        return Application::notify(receiver, event);
    }
};

} // namespace qm
