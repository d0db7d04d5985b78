/*
 * Measures how smoothly the wall runs and sums it up in one line of text. Stage timers and ticks
 * feed running totals; about once a second a tick calls report, which formats them, hands the line
 * to the readout and the log, and clears them for the next stretch. Stage timers report to the
 * shared instance, whichever object made them.
 */
#include "playground/PlaygroundPerf.h"

#include <QElapsedTimer>
#include <QTime>

#include <cmath>

#include "platform/Clock.h"

namespace qm {

using namespace Qt::StringLiterals;

namespace {

// The process's resident set in MiB, from /proc/self/status.
std::optional<double> residentMiB() {
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("VmRSS:")) continue;
        bool ok = false;
        // A line such as "VmRSS:   20480 kB" leaves 20480 as its first word, which becomes 20 MiB.
        const qint64 kib = line.mid(6).trimmed().split(' ').value(0).toLongLong(&ok);
        if (ok) return double(kib) / 1024.0;
    }
    return std::nullopt;
}

qint64 monotonicNs() {
    // The timer starts on the first call, so a reading means something only as a difference
    // between two calls.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.nsecsElapsed();
}

} // namespace

void PlaygroundPerfReadout::setLine(const QString& line) {
    if (line_ == line) return;
    line_ = line;
    Q_EMIT lineChanged();
}

void PlaygroundPerfReadout::setVisible(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    Q_EMIT visibleChanged();
}

QString PlaygroundPerf::stageName(Stage stage) {
    static const char* const names[kStageCount] = {"merge", "sort", "chap", "plex", "snap", "cell", "adopt"};
    // The stage's number is the index, so the names must stand in the order of the Stage values.
    return QString::fromLatin1(names[int(stage)]);
}

PlaygroundPerf::PlaygroundPerf() : resident_(residentMiB) {}

PlaygroundPerf& PlaygroundPerf::shared() {
    static PlaygroundPerf perf;
    return perf;
}

void PlaygroundPerf::record(Stage stage, double seconds) {
    const int s = int(stage);
    const double ms = seconds * 1000.0;
    // Takes seconds but keeps milliseconds, as a total and a worst single run since the last
    // report.
    stageMs_[s] += ms;
    stageRuns_[s] += 1;
    stageWorst_[s] = std::max(stageWorst_[s], ms);
}

void PlaygroundPerf::tick(double now) {
    // The first tick has no predecessor, so it gives no interval and only sets the timestamp.
    // After that, ticks at 2.000 and 2.016 s give 16 ms.
    if (lastTimestamp_ > 0) {
        intervals_.push_back((now - lastTimestamp_) * 1000.0);
        if (now - secondMark_ >= 1.0) {
            // The real time passed is handed on, since a tick rarely lands on the full second: 60
            // intervals in 1.25 s make 48 ticks a second.
            report(now - secondMark_);
            secondMark_ = now;
        }
    }
    lastTimestamp_ = now;
}

double PlaygroundPerf::percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // Picks the nearest existing value without interpolating, and needs ascending input. Of five
    // values, 0.5 gives index 2 and 0.95 gives 3.8, rounded to index 4, the largest.
    const auto index = std::lround(q * double(sorted.size() - 1));
    return sorted[size_t(std::clamp<long>(index, 0, long(sorted.size()) - 1))];
}

void PlaygroundPerf::report(double elapsed) {
    std::vector<double> sorted = intervals_;
    std::sort(sorted.begin(), sorted.end());
    const double rate = elapsed > 0 ? double(sorted.size()) / elapsed : 0;
    // A tick is slow beyond one and a half refresh periods: at 1/60 s that is above 25 ms.
    const double slowAbove = refreshPeriod_ * 1000.0 * 1.5;
    const auto slow = std::count_if(sorted.begin(), sorted.end(), [&](double ms) { return ms > slowAbove; });
    const double p50 = percentile(sorted, 0.5);
    const double p95 = percentile(sorted, 0.95);
    const double max = sorted.empty() ? 0 : sorted.back();

    QStringList stages;
    for (int s = 0; s < kStageCount; ++s) {
        if (stageRuns_[s] < 1) continue;
        stages << QString::asprintf("%s %.1fms/s ×%d max %.1f", qPrintable(stageName(Stage(s))), stageMs_[s],
                                    int(stageRuns_[s]), stageWorst_[s]);
    }
    const QString suffix = stages.isEmpty() ? QString() : u"  ·  "_s + stages.join(u"  "_s);
    // Shows -1 when there is no reader or it could not tell.
    const double resident = resident_ ? resident_().value_or(-1) : -1;
    const auto [posterBytes, posterCount] = posterMeter_ ? posterMeter_() : std::pair<qint64, qint64>{0, 0};

    const QString line =
        QString::asprintf("main  ·  %.0f tick/s  ·  p50 %.2f p95 %.2f max %.2fms  ·  slow %d  ·  body w%d c%d  ·  "
                          "%d films / %d pool / %d live (peak %d)  ·  %.0fMB resident / %.0fMB posters (%d)",
                          rate, p50, p95, max, int(slow), int(counters_.bodyW.load()), int(counters_.bodyC.load()),
                          int(counters_.films.load()), int(counters_.pool.load()), 0, 0, resident,
                          double(posterBytes) / (1024.0 * 1024.0), int(posterCount)) +
        suffix;
    readout_.setLine(line);
    writeLog(line);
    // Everything counted per stretch starts again from zero; films and pool are left as they are.
    intervals_.clear();
    stageMs_.fill(0);
    stageRuns_.fill(0);
    stageWorst_.fill(0);
    counters_.bodyW = 0;
    counters_.bodyC = 0;
    counters_.other = 0;
}

void PlaygroundPerf::setTickSource(std::function<void()> stopTicks) {
    stopTicks_ = std::move(stopTicks);
    started_ = true;
}

void PlaygroundPerf::stop() {
    // The callback is taken out before it is called, so a second stop, or one made from inside it,
    // does not call it again.
    if (auto stopTicks = std::exchange(stopTicks_, nullptr)) stopTicks();
    started_ = false;
    if (log_) log_->close();
    log_.reset();
}

void PlaygroundPerf::setLogFile(std::unique_ptr<QFile> file) {
    log_ = std::move(file);
}

void PlaygroundPerf::writeLog(const QString& line) {
    // Nothing here opens the file: one handed over unopened is kept, but no line is written to it.
    if (!log_ || !log_->isOpen()) return;
    const QString stamp = Clock::shared().now().toLocalTime().time().toString(u"HH:mm:ss"_s);
    log_->write((stamp + u"  "_s + line + u'\n').toUtf8());
    // Flushing after each line lets the log be followed while the program runs.
    log_->flush();
}

PerfStageTimer::PerfStageTimer(PlaygroundPerf::Stage stage) : stage_(stage), startNs_(monotonicNs()) {}

PerfStageTimer::~PerfStageTimer() {
    // Runs on leaving the scope, early returns and exceptions included. 2,500,000 ns becomes
    // 0.0025 s, which record keeps as 2.5 ms.
    PlaygroundPerf::shared().record(stage_, double(monotonicNs() - startNs_) / 1e9);
}

} // namespace qm
