#pragma once

#include <QFile>
#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qm {

// The sampler's readout line and whether the overlay shows it; each signal only on a change.
class PlaygroundPerfReadout : public QObject {
    Q_OBJECT
  public:
    const QString& line() const { return line_; }
    void setLine(const QString& line);
    bool visible() const { return visible_; }
    void setVisible(bool visible);
  Q_SIGNALS:
    void lineChanged();
    void visibleChanged();

  private:
    QString line_ = QStringLiteral("measuring…");
    bool visible_ = true;
};

// The browse walls' diagnostic sampler: frame intervals from a per-frame tick, and the time spent in the
// walls' named stages of work, condensed about once a second into one readout line (and appended to a
// log file when one is open). It never changes what the walls do. Main thread only. Nothing starts the
// ticks yet: until something does, stage timings add up unreported and the line reads "measuring…".
class PlaygroundPerf {
  public:
    enum class Stage : quint8 { Merge = 0, Sort = 1, Chap = 2, Plex = 3, Snap = 4, Cell = 5, Adopt = 6 };
    static constexpr int kStageCount = 7;
    // "merge", "sort", "chap", "plex", "snap", "cell", "adopt".
    static QString stageName(Stage stage);

    using Readout = PlaygroundPerfReadout;

    // Counters the wall views keep: bodies built since the last report (w, and c, which nothing counts),
    // the store's and the wall's film counts, and one more that is only reset.
    struct Counters {
        std::atomic<qint64> bodyW{0};
        std::atomic<qint64> bodyC{0};
        std::atomic<qint64> films{0};
        std::atomic<qint64> pool{0};
        std::atomic<qint64> other{0};
    };

    PlaygroundPerf();
    static PlaygroundPerf& shared();

    Readout& readout() { return readout_; }
    Counters& counters() { return counters_; }

    // A stage's duration, measured by the caller.
    void record(Stage stage, double seconds);
    // One display frame at `now` (seconds of a monotonic clock): notes the interval since the last tick and
    // reports when a second has passed since the last report (the first report on the second tick).
    void tick(double now);
    // Condenses what was gathered over `elapsed` seconds into the readout line and the log, then starts
    // the stages and body counts afresh.
    void report(double elapsed);
    // The element nearest to q × (count − 1), halves away from zero; 0 for an empty list.
    static double percentile(const std::vector<double>& sorted, double q);

    // Whatever drives the ticks installs how to stop it; stop() runs it once, closes the log file and
    // clears `started`.
    void setTickSource(std::function<void()> stopTicks);
    bool started() const { return started_; }
    void stop();
    // A file opened for appending; readout lines go there as "HH:mm:ss  <line>".
    void setLogFile(std::unique_ptr<QFile> file);
    void setRefreshPeriod(double seconds) { refreshPeriod_ = seconds; }

    // Where the poster caches' (bytes, count) come from; none: 0 and 0. And the resident memory in MiB
    // (default: the process's resident set; none when it cannot be read).
    void setPosterMeter(std::function<std::pair<qint64, qint64>()> meter) { posterMeter_ = std::move(meter); }
    void setResidentReader(std::function<std::optional<double>()> reader) { resident_ = std::move(reader); }

  private:
    void writeLog(const QString& line);

    Readout readout_;
    Counters counters_;
    double lastTimestamp_ = 0;
    std::vector<double> intervals_;
    double refreshPeriod_ = 1.0 / 60.0;
    double secondMark_ = 0;
    std::array<double, kStageCount> stageMs_{};
    std::array<qint64, kStageCount> stageRuns_{};
    std::array<double, kStageCount> stageWorst_{};
    std::unique_ptr<QFile> log_;
    std::function<void()> stopTicks_;
    bool started_ = false;
    std::function<std::pair<qint64, qint64>()> posterMeter_;
    std::function<std::optional<double>()> resident_;
};

// Times a stage of wall work from construction to destruction into PlaygroundPerf::shared().
class PerfStageTimer {
  public:
    explicit PerfStageTimer(PlaygroundPerf::Stage stage);
    ~PerfStageTimer();
    PerfStageTimer(const PerfStageTimer&) = delete;
    PerfStageTimer& operator=(const PerfStageTimer&) = delete;

  private:
    PlaygroundPerf::Stage stage_;
    qint64 startNs_;
};

} // namespace qm
