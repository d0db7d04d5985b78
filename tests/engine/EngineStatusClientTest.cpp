#include <gtest/gtest.h>

#include "engine/EngineStatusClient.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::test::FakeHttpServer;
using qm::test::runTask;

namespace {

QCoro::Task<void> statusInto(QUrl base, std::optional<std::optional<qm::EngineStatusPayload>>* out) {
    *out = co_await qm::EngineStatusClient::status(base);
}

TEST(EngineStatusClient, DecodesTheReplyWhateverItsStatus) {
    FakeHttpServer engine;
    engine.on("GET", QStringLiteral("/status"))
        .replies(
            {FakeHttpServer::Reply::json(
                 R"({"entries":[{"name":"Heat (1995) {imdb-tt0113277}.mkv","size":123,"size_verified":true,
                          "warmed":false,"probe_ready":true,"bytes_served":9,"extra":1},{"name":"b.srt"}],"version":"x"})"),
             FakeHttpServer::Reply::json(R"({"entries":[]})", 503)});
    const auto status = runTask(qm::EngineStatusClient::status(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->entries.size(), 2);
    EXPECT_EQ(status->entries[0],
              (qm::EngineStatusPayload::Entry{QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv"), 123, true,
                                              false, true, 9}));
    EXPECT_FALSE(status->entries[1].probeReady);
    EXPECT_EQ(engine.lastRequest().method, QByteArray("GET"));

    const auto unavailable = runTask(qm::EngineStatusClient::status(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(unavailable);
    EXPECT_TRUE(unavailable->entries.isEmpty());
}

TEST(EngineStatusClient, EveryFailureGivesNothing) {
    FakeHttpServer engine;
    EXPECT_FALSE(runTask(qm::EngineStatusClient::status(std::nullopt)));
    EXPECT_EQ(engine.requestCount(), 0);

    QByteArray huge(R"({"entries":[]})");
    huge.append(qm::EngineStatusClient::kStatusMaxBytes + 1 - huge.size(), ' '); // one byte over the cap
    for (const QByteArray& body : {QByteArray("not json"), QByteArray(R"({"entries":[{"size":1}]})"),
                                   QByteArray(R"({"items":[]})"), QByteArray(R"([])"), huge}) {
        engine.on("GET", QStringLiteral("/status")).reply(FakeHttpServer::Reply::json(body));
        EXPECT_FALSE(runTask(qm::EngineStatusClient::status(engine.url(QStringLiteral("/")))))
            << body.left(40).constData();
    }

    const QUrl gone = [] {
        FakeHttpServer closed;
        return closed.url(QStringLiteral("/"));
    }();
    EXPECT_FALSE(runTask(qm::EngineStatusClient::status(gone)));
}

TEST(EngineStatusClient, AnEngineThatNeverAnswersTimesOutAfterTenSeconds) {
    qm::VirtualClock clock;
    qm::ScopedSharedClock shared(clock);
    FakeHttpServer engine(&clock);
    engine.on("GET", QStringLiteral("/control/status")).reply(FakeHttpServer::Reply::stall());
    std::optional<std::optional<qm::EngineStatusPayload>> result;
    auto task = statusInto(engine.url(QStringLiteral("/control")), &result);
    ASSERT_TRUE(qm::test::spinUntil([&] { return engine.requestCount() == 1; }));
    clock.advance(9s);
    EXPECT_FALSE(result.has_value());
    clock.advance(1s);
    ASSERT_TRUE(qm::test::spinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
}

TEST(EngineStatusClient, PathsAreAppendedAsComponents) {
    EXPECT_EQ(qm::EngineStatusClient::appendingPath(QUrl(QStringLiteral("http://127.0.0.1:12050")),
                                                    QStringLiteral("control/adopt")),
              QUrl(QStringLiteral("http://127.0.0.1:12050/control/adopt")));
    EXPECT_EQ(qm::EngineStatusClient::appendingPath(QUrl(QStringLiteral("http://127.0.0.1:12050/base/")),
                                                    QStringLiteral("status")),
              QUrl(QStringLiteral("http://127.0.0.1:12050/base/status")));
}

} // namespace
