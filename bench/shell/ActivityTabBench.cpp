// The Activity tab with a full day of 1,000 events, on screen (offscreen platform), on the main thread:
//   NewEvent: one more event recorded (the oldest goes) and the tab brought up to date, laid out and
//     painted; target ≤ 16 ms.
//   PlaybackPoll: the play session's position moves, as the session list's poll reports every 10 s.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <memory>

#include "core/ActivityLog.h"
#include "platform/Clock.h"
#include "shell/ActivityTab.h"

namespace {

using qm::ActivityLog;

struct Day {
    qm::VirtualClock clock{QDateTime::currentDateTimeUtc().addSecs(-20 * 3600)};
    ActivityLog log{std::nullopt, clock};
    int n = 0;
    std::unique_ptr<qm::shell::ActivityTab> tab;

    Day() {
        for (int i = 0; i < ActivityLog::kMaxEvents; ++i)
            record();
        tab = std::make_unique<qm::shell::ActivityTab>(log, std::function<void()>());
        tab->resize(640, 800);
        tab->show();
        QApplication::processEvents();
    }
    void record() {
        clock.advance(qm::Millis(60'000));
        const int i = n++;
        if (i % 3 == 0)
            log.record(ActivityLog::Event::Kind::Added, QStringLiteral("%1 titles added to Plex").arg(i % 40 + 1),
                       QStringLiteral("Popular movies · Drama"));
        else
            log.record(ActivityLog::Event::Kind::Started, QStringLiteral("Film number %1 (2019)").arg(i),
                       QStringLiteral("Living Room TV"), QStringLiteral("tt%1").arg(1000000 + i));
    }
};

std::unique_ptr<Day> today;

Day& day() {
    if (!today) today = std::make_unique<Day>();
    return *today;
}

void BM_NewEvent(benchmark::State& state) {
    Day& d = day();
    for (auto _ : state) {
        d.record();
        d.tab->viewport()->repaint(); // laid out and painted, as the next frame would
        QApplication::sendPostedEvents();
    }
}
BENCHMARK(BM_NewEvent)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlaybackPoll(benchmark::State& state) {
    Day& d = day();
    qint64 offset = 0;
    for (auto _ : state) {
        offset += 10'000;
        d.log.setNowPlaying({ActivityLog::Playing{QStringLiteral("s1"), QStringLiteral("Film number 7 (2019)"),
                                                  QStringLiteral("tt1000007"), QStringLiteral("Living Room TV"),
                                                  offset, 6'000'000, true}});
        d.tab->viewport()->repaint();
        QApplication::sendPostedEvents();
    }
}
BENCHMARK(BM_PlaybackPoll)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    today.reset(); // the widgets go before the application
    return 0;
}
