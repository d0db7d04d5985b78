// The supervisor's speed check (which links, when, what it logs and keeps) and the disk budget it hands
// the engines.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <limits>

#include "DutyFixture.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpServer::Reply;

constexpr qint64 MiB = 1024 * 1024;
const QString kKey = QStringLiteral("RDKEY");
const QString kFailed = QStringLiteral("[quality] Real-Debrid speed check failed");
const QString kInfinite = QStringLiteral("[quality] Real-Debrid speed inf Mbps \u2014 Best fits");

class SpeedCheckTest : public ::testing::Test {
  protected:
    SpeedCheckTest() { duty.config->setRdKey(kKey); }
    ~SpeedCheckTest() override { setPlaybackActive(false); }

    // A title whose stream is `path` on the link server, chosen `hoursAgo` (none: never recorded).
    void title(int n, const QString& path, std::optional<int> hoursAgo) {
        LibraryTitle t;
        t.name = QStringLiteral("Film %1 (2001) {imdb-tt%2}.mkv").arg(n).arg(1000000 + n);
        t.url = path.isEmpty() ? QString() : links.url(path).toString();
        if (hoursAgo) t.resolvedAt = clock.now().addSecs(-3600 * *hoursAgo);
        duty.store->upsert(t);
    }
    void file(const QString& path) { links.on("GET", path).file(QByteArray(48 * MiB, 'v')); }
    int hits(const QString& path) const { return int(links.requestsTo(path).size()); }
    bool waitFor(const QString& line) {
        return spinUntil([&] { return duty.logged(line); });
    }
    int count(const QString& line) const { return int(duty.logLines().count(line)); }
    void settle() {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    EngineSupervisor& supervisor() { return *duty.supervisor; }

    QTemporaryDir dir;
    VirtualClock clock;
    FakeHttpServer links{&clock};
    DutySupervisor duty{clock, dir.path()};
};

TEST_F(SpeedCheckTest, WithoutLinksNothingIsMeasured) {
    title(1, QString(), 1);
    supervisor().scheduleLinkCheck(0);
    settle();
    EXPECT_TRUE(duty.logLines().isEmpty());
    EXPECT_FALSE(supervisor().linkChecking);
    EXPECT_FALSE(supervisor().linkMbps);
}

// The three newest streams at most, newest first, until one is measured; its speed is kept and logged
// with the level it fits. Here no time passes on the virtual clock while the bytes arrive: an infinite
// speed, which is logged without being squeezed into an integer.
TEST_F(SpeedCheckTest, TheNewestLinksAreTriedInTurn) {
    links.on("GET", QStringLiteral("/a")).reply(Reply::withStatus(404));
    file(QStringLiteral("/dl/") + kKey + QStringLiteral("/b"));
    file(QStringLiteral("/c"));
    file(QStringLiteral("/d"));
    title(4, QStringLiteral("/d"), std::nullopt); // never recorded: the oldest
    title(3, QStringLiteral("/c"), 3);
    title(1, QStringLiteral("/a"), 1);
    title(2, QStringLiteral("/dl/") + kKey + QStringLiteral("/b"),
          2); // stored without the key, sampled with it
    title(5, QString(), 0);

    supervisor().scheduleLinkCheck(0);
    EXPECT_TRUE(supervisor().linkChecking);
    ASSERT_TRUE(waitFor(kInfinite));
    EXPECT_EQ(hits(QStringLiteral("/a")), 1);
    EXPECT_EQ(hits(QStringLiteral("/dl/") + kKey + QStringLiteral("/b")), 1);
    EXPECT_EQ(hits(QStringLiteral("/c")) + hits(QStringLiteral("/d")), 0);
    EXPECT_EQ(supervisor().linkMbps, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(supervisor().linkChecking);

    // Every link failing: one line, and the last speed stays.
    links.on("GET", QStringLiteral("/dl/") + kKey + QStringLiteral("/b")).reply(Reply::withStatus(503));
    links.on("GET", QStringLiteral("/c")).reply(Reply::withStatus(200, "short"));
    supervisor().scheduleLinkCheck(0);
    ASSERT_TRUE(waitFor(kFailed));
    EXPECT_EQ(hits(QStringLiteral("/c")), 1);
    EXPECT_EQ(hits(QStringLiteral("/d")), 0);
    EXPECT_EQ(supervisor().linkMbps, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(supervisor().linkChecking);
}

TEST_F(SpeedCheckTest, TheCheckWaitsItsDelayAndNeverRunsDuringPlayback) {
    file(QStringLiteral("/a"));
    title(1, QStringLiteral("/a"), 1);
    supervisor().scheduleLinkCheck(30);
    clock.advance(30s - 1ms);
    settle();
    EXPECT_EQ(hits(QStringLiteral("/a")), 0);
    clock.advance(1ms);
    ASSERT_TRUE(waitFor(kInfinite));

    // Something plays when the delay ends: nothing happens, and nothing is retried.
    supervisor().linkMbps = 12.5;
    supervisor().scheduleLinkCheck(10);
    setPlaybackActive(true);
    clock.advance(10s);
    settle();
    EXPECT_EQ(hits(QStringLiteral("/a")), 1);
    EXPECT_EQ(count(kInfinite), 1);
    EXPECT_EQ(supervisor().linkMbps, 12.5);
    EXPECT_FALSE(supervisor().linkChecking);
    EXPECT_TRUE(supervisor().linkCheckTask.isFinished());
}

// A check started while one measures ends that one (with the failure line) and measures on its own. A
// link that sends nothing for 20 s fails, and the next is tried.
TEST_F(SpeedCheckTest, ANewCheckReplacesARunningOneAndASilentLinkTimesOut) {
    links.on("GET", QStringLiteral("/a")).reply(Reply::stall());
    file(QStringLiteral("/b"));
    title(1, QStringLiteral("/a"), 1);
    title(2, QStringLiteral("/b"), 2);

    supervisor().scheduleLinkCheck(0);
    ASSERT_TRUE(spinUntil([&] { return hits(QStringLiteral("/a")) == 1; }));
    EXPECT_TRUE(supervisor().linkChecking);
    supervisor().scheduleLinkCheck(0);
    ASSERT_TRUE(waitFor(kFailed));
    ASSERT_TRUE(spinUntil([&] { return hits(QStringLiteral("/a")) == 2; }));
    EXPECT_TRUE(supervisor().linkChecking); // the new check's, not cleared by the old one's end
    EXPECT_EQ(hits(QStringLiteral("/b")), 0);

    clock.advance(20s - 1ms);
    settle();
    EXPECT_EQ(hits(QStringLiteral("/b")), 0);
    clock.advance(1ms);
    ASSERT_TRUE(waitFor(kInfinite));
    EXPECT_EQ(hits(QStringLiteral("/b")), 1);
    EXPECT_EQ(count(kFailed), 1);
    EXPECT_FALSE(supervisor().linkChecking);
}

// Each running engine's share of the disk limit, films first: two thirds and one third while both run.
TEST(DiskBudget, TheLimitIsSplitBetweenTheRunningEngines) {
    QTemporaryDir dir;
    VirtualClock clock;
    FakeHttpServer engines{&clock};
    engines.onPrefix("POST", QStringLiteral("/")).reply(Reply::json("{}"));
    DutySupervisor duty(clock, dir.path(), [&](AppConfig& config) {
        config.setControlURLString(engines.url(QStringLiteral("/films/")).toString());
        config.setCacheLimitGB(32);
    });
    // The series engine's control address is the films' port plus 2: give it one on the same fake.
    DefaultsStore seriesDefaults(dir.filePath(QStringLiteral("series-settings.json")));
    SecretStore seriesSecrets(nullptr, dir.filePath(QStringLiteral("series-secrets.json")));
    AppConfig seriesConfig(std::shared_ptr<DefaultsStore>(&seriesDefaults, [](DefaultsStore*) {}),
                           seriesSecrets);
    seriesConfig.setControlURLString(QStringLiteral("http://127.0.0.1:%1/series/").arg(engines.port() - 2));
    EngineSupervisor& supervisor = *duty.supervisor;
    const auto series = std::make_shared<EngineInstance>(EngineInstance::Kind::tv, seriesConfig, duty.data);
    supervisor.setTvInstance(series);

    using State = EngineState;
    const struct {
        const char* what;
        State films, series;
        QList<std::pair<QString, double>> sent; // in order
    } cases[] = {
        {"both",
         State::running,
         State::running,
         {{QStringLiteral("/films/control/budget"), 21.333333333333332},
          {QStringLiteral("/series/control/budget"), 10.666666666666666}}},
        {"films only", State::running, State::stopped, {{QStringLiteral("/films/control/budget"), 32}}},
        {"series only",
         State::failed,
         State::running,
         {{QStringLiteral("/series/control/budget"), 32.0 / 3}}},
        {"neither", State::starting, State::stopping, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engines.clearRequests();
        supervisor.setState(c.films, *supervisor.movie());
        supervisor.setState(c.series, *series);
        supervisor.sendCacheBudget();
        ASSERT_TRUE(spinUntil([&] { return engines.requestCount() >= c.sent.size(); }));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        ASSERT_EQ(engines.requestCount(), c.sent.size());
        for (qsizetype i = 0; i < c.sent.size(); ++i) {
            const auto request = engines.requests().at(i);
            EXPECT_EQ(request.path, c.sent[i].first);
            EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            EXPECT_EQ(body.keys(), QStringList{QStringLiteral("cache_gb")});
            EXPECT_EQ(body.value(QStringLiteral("cache_gb")).toDouble(), c.sent[i].second);
        }
    }
}

} // namespace
} // namespace qm::test
