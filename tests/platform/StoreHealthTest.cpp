#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/Clock.h"
#include "platform/StoreHealth.h"
#include "support/LogCapture.h"
#include "support/Printers.h"

namespace {

using namespace std::chrono_literals;

// One spell of failures: said once, retried with the newest retry on a doubling back-off, ended by the
// first save that lands; a later failure starts a new spell.
TEST(StoreHealth, AFailingFileIsSaidOnceRetriedOnItsBackOffUntilASaveLands) {
    qm::VirtualClock clock;
    qm::StoreHealth health(&clock);
    qm::test::LogCapture logs;
    QSignalSpy failed(&health, &qm::StoreHealth::saveFailed);
    QSignalSpy recovered(&health, &qm::StoreHealth::saveRecovered);
    const QString path = QStringLiteral("/data/library.json");
    QStringList tried;
    std::vector<qint64> at; // seconds on the clock of each retry

    health.reportFailure(path, QStringLiteral("No space left on device"),
                         [&] { tried.append(QStringLiteral("a")); });
    health.reportFailure(path, QStringLiteral("No space left on device"), [&] {
        tried.append(QStringLiteral("b"));
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic()).count());
    });
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(logs.count(QStringLiteral("[store] couldn't save library.json (No space left on device)")), 1);
    EXPECT_TRUE(health.isFailing(path));
    EXPECT_EQ(health.failingFiles().value(path), QStringLiteral("No space left on device"));

    clock.advance(4999ms);
    EXPECT_TRUE(tried.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(tried, QStringList{QStringLiteral("b")}); // the newest content only
    clock.advance(910s);
    // 5 s, doubling, never longer apart than five minutes.
    EXPECT_EQ(at, (std::vector<qint64>{5, 15, 35, 75, 155, 315, 615, 915}));

    health.reportSaved(path);
    health.reportSaved(path);
    EXPECT_EQ(recovered.count(), 1);
    EXPECT_EQ(logs.count(QStringLiteral("[store] library.json saved again")), 1);
    EXPECT_FALSE(health.isFailing(path));
    clock.advance(600s);
    EXPECT_EQ(at.size(), 8u);
    EXPECT_EQ(clock.sleeperCount(), 0);

    health.reportFailure(path, QStringLiteral("Input/output error"),
                         [&] { tried.append(QStringLiteral("c")); });
    EXPECT_EQ(failed.count(), 2);
    clock.advance(5s);
    EXPECT_EQ(tried.last(), QStringLiteral("c"));
}

} // namespace
