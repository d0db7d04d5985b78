/*
 * Checks the performance readout, a single line of text built from stage timings, tick intervals,
 * counters and two outside meters. Timings and ticks gather until a report is due, which writes
 * the line and starts a new window. Times are passed in as seconds, so no real clock is involved.
 */
#include <gtest/gtest.h>

#include "playground/PlaygroundPerf.h"
#include "support/Printers.h"

namespace qm {
namespace {

using namespace Qt::StringLiterals;
using Stage = PlaygroundPerf::Stage;

TEST(PlaygroundPerf, ReportsStagesOnceAndStartsAfresh) {
    PlaygroundPerf perf;
    perf.setResidentReader([] { return std::optional<double>(100.4); });
    perf.setPosterMeter([] { return std::pair<qint64, qint64>{3 * 1024 * 1024, 12}; });
    perf.counters().films = 500;
    perf.counters().pool = 40;
    perf.counters().bodyW = 3;
    EXPECT_EQ(perf.readout().line(), u"measuring…"_s);
    // The three sorts add up to 2 + 3 + 5 = 10 ms over the one second since the mark at 0, and the
    // longest took 5.
    perf.record(Stage::Sort, 0.002);
    perf.record(Stage::Sort, 0.003);
    perf.record(Stage::Sort, 0.005);
    perf.report(1.0);
    EXPECT_EQ(perf.readout().line(),
              u"main  ·  0 tick/s  ·  p50 0.00 p95 0.00 max 0.00ms  ·  slow 0  ·  body w3 c0  ·  500 films / 40 pool / "
              u"0 live (peak 0)  ·  100MB resident / 3MB posters (12)  ·  sort 10.0ms/s ×3 max 5.0"_s);
    // The stage and the body counts start again from nothing after a report, while films and pool
    // are current sizes and stay.
    perf.report(1.0);
    EXPECT_TRUE(perf.readout().line().endsWith(u"posters (12)"_s)) << perf.readout().line().toStdString();
    EXPECT_TRUE(perf.readout().line().contains(u"body w0 c0  ·  500 films / 40 pool"_s));
}

TEST(PlaygroundPerf, TicksReportOnceASecondWithTheirSpread) {
    PlaygroundPerf perf;
    // With no reading to show, the line gives -1MB.
    perf.setResidentReader([] { return std::nullopt; });
    double t = 10.0;
    perf.tick(t);
    EXPECT_EQ(perf.readout().line(), u"measuring…"_s);
    perf.tick(t += 1.0 / 60); // the mark starts at 0: the second tick reports
    EXPECT_TRUE(perf.readout().line().startsWith(u"main  ·  0 tick/s  ·  p50 16.67"_s)) << perf.readout().line().toStdString();
    // The 58 ticks and the slow one come to about 0.997 s since the last report, just too little.
    // One more makes 60 ticks in about 1.013 s, shown as 59 per second. A single interval of 30 ms
    // among 60 sets the maximum but does not reach the 95th percentile.
    for (int i = 0; i < 58; ++i)
        perf.tick(t += 1.0 / 60);
    perf.tick(t += 0.030);
    EXPECT_TRUE(perf.readout().line().startsWith(u"main  ·  0 tick/s"_s)); // not a second yet
    perf.tick(t += 1.0 / 60);
    EXPECT_TRUE(perf.readout().line().startsWith(
        u"main  ·  59 tick/s  ·  p50 16.67 p95 16.67 max 30.00ms  ·  slow 1  ·  body w0 c0"_s))
        << perf.readout().line().toStdString();
    EXPECT_TRUE(perf.readout().line().contains(u"-1MB resident / 0MB posters (0)"_s));
}

TEST(PlaygroundPerf, TakesPercentilesAtTheNearestIndex) {
    std::vector<double> eleven;
    for (int ms = 10; ms <= 20; ++ms)
        eleven.push_back(ms);
    // The index is the fraction times the last index, rounded: 0.5 * 10 = 5 gives 15, and 0.95 *
    // 10 = 9.5 goes up to 10 and gives 20. An empty list gives 0.
    EXPECT_EQ(PlaygroundPerf::percentile(eleven, 0.5), 15);
    EXPECT_EQ(PlaygroundPerf::percentile(eleven, 0.95), 20);
    EXPECT_EQ(PlaygroundPerf::percentile({}, 0.5), 0);
    EXPECT_EQ(PlaygroundPerf::percentile({4, 8}, 0.5), 8); // halves away from zero
}

} // namespace
} // namespace qm
