/*
 * Runs the Relay client against a fake relay on a local HTTP server, with time moved by the test's
 * own clock. RelayFixture points the settings at that server and leaves the relay switched off, so
 * a test that expects traffic calls setInUse(true) first. Tests check both ends: what Relay
 * returns or throws, and the request the server recorded. The two directions fail differently: a
 * failed lookup comes back as an empty result, while a failed store throws.
 */
#include <QJsonArray>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "SubtitleFixtures.h"
#include "SubtitleServicesScope.h"
#include "support/ClockDriver.h"
#include "support/FakeSubtitleRelay.h"
#include "support/RunTask.h"
#include "subtitles/sources/Relay.h"
#include "subtitles/sources/SubtitleLimits.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using Reply = qm::test::FakeHttpServer::Reply;

namespace {

// Apart from the file id everything is fixed, the creation time included, so an entry that went
// through the relay can be compared with the original for equality.
AssetEntry verdictOn(const QString& fileId) {
    AssetEntry e;
    e.kind = QStringLiteral("movie");
    e.imdb = QStringLiteral("tt9100001");
    e.winner = AssetEntry::Winner{fileId, QStringLiteral("The.Lantern.Keeper.2024"), QStringLiteral("eng"),
                                  QStringLiteral("match"), 1};
    e.fit = AssetEntry::Fit{1.0, 250, 90, 6};
    e.cues = QList<AssetEntry::Cue>{{1, 1000, 2000, QStringLiteral("Hi")}};
    e.createdAt = 1767268800;
    return e;
}

// The order of the members matters: relay needs the clock's address, and scope's initialiser calls
// services(), which reads relay.origin(). On the way out scope goes first and resets the settings
// while the server they name is still there.
struct RelayFixture : ::testing::Test {
    VirtualClock clock;
    test::FakeSubtitleRelay relay{&clock};
    test::SubtitleServicesScope scope{clock, services(), QString()};
    const QString asset = QStringLiteral("movie|tt9100001|1105954079|8e245d9679d31e12");

    AppConfig::SubtitleServices services() {
        AppConfig::SubtitleServices s;
        s.relay = relay.origin();
        return s;
    }
};

} // namespace

TEST_F(RelayFixture, RequestsAreBuiltUnderSubs) {
    const HttpRequest r = Relay::request(
        QStringLiteral("store/asset"),
        {{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("1")}},
        subtitleLimits::relayStore);
    EXPECT_EQ(r.url.path(), QStringLiteral("/subs/store/asset"));
    // The pairs go in as b, a and come out as a, b: the query is sorted by name.
    EXPECT_EQ(r.url.query(), QStringLiteral("a=1&b=2"));
    EXPECT_EQ(r.deadline, std::optional<Millis>(30s));
    EXPECT_TRUE(r.headers.contains(std::pair(QByteArray("Accept"), QByteArray("application/json"))));

    // With no relay configured there is nothing to use, whatever the switch says.
    AppConfig::setSubtitleServices({});
    Relay::setInUse(true);
    EXPECT_FALSE(Relay::inUse());
    EXPECT_FALSE(Relay::baseURL());
}

TEST_F(RelayFixture, LookupIsOffUntilSwitchedOn) {
    // The relay does hold an entry for this key, so an empty result can only come from the switch,
    // and the count of zero shows that nothing was sent.
    relay.assets[asset] = toJson(verdictOn(QStringLiteral("os:1")));
    EXPECT_TRUE(runTask(Relay::lookup(asset, {QStringLiteral("fra")})).isEmpty());
    EXPECT_EQ(relay.server().requestCount(), 0);
}

TEST_F(RelayFixture, StoresThenLooksUpWhatWasShared) {
    Relay::setInUse(true);
    const AssetEntry entry = verdictOn(QStringLiteral("os:9950112"));
    runTask(Relay::storeAsset(asset, entry));
    const TranslationEntry french{{{QStringLiteral("1"), QStringLiteral("Salut")}},
                                  QStringLiteral("eng"),
                                  QStringLiteral("fra"),
                                  QStringLiteral("os:9950112"),
                                  1767268900};
    runTask(Relay::storeTranslation(QStringLiteral("os:9950112"), QStringLiteral("fra"), french));
    const auto stored = QJsonDocument::fromJson(relay.server().lastRequest().body).object();
    // QJsonObject gives its keys in sorted order, so this list is alphabetical whatever order the
    // client wrote them in.
    EXPECT_EQ(stored.keys(),
              (QStringList{QStringLiteral("entry"), QStringLiteral("fileId"), QStringLiteral("target")}));
    EXPECT_EQ(relay.server().lastRequest().header("Content-Type"), QByteArray("application/json"));

    // Only French was stored. The request names both targets, and the one the relay lacks is left
    // out of the map, not returned as an empty translation.
    const Relay::Shared shared =
        runTask(Relay::lookup(asset, {QStringLiteral("fra"), QStringLiteral("spa")}));
    EXPECT_EQ(shared.asset, entry);
    EXPECT_EQ(shared.translations.keys(), QStringList{QStringLiteral("fra")});
    EXPECT_EQ(shared.translations.value(QStringLiteral("fra")), french);
    const auto lookup = QJsonDocument::fromJson(relay.server().lastRequest().body).object();
    EXPECT_EQ(lookup.value(QStringLiteral("asset")).toString(), asset);
    EXPECT_EQ(lookup.value(QStringLiteral("targets")).toArray().size(), 2);
}

TEST_F(RelayFixture, EveryFailedLookupIsTheEmptyReply) {
    Relay::setInUse(true);
    // A refusal, a success without a body, an asset without its fields, a good asset with no
    // translations object, a translation without its fields, and JSON that is no object. The
    // fourth shows that one good half does not save a reply.
    const QList<Reply> replies{
        Reply::withStatus(404, "no"),
        Reply::withStatus(204),
        Reply::json(
            QByteArrayLiteral("{\"asset\": {\"kind\": \"movie\"}, \"translations\": {}}")), // bad asset
        Reply::json(
            QJsonDocument(QJsonObject{{QStringLiteral("asset"), toJson(verdictOn(QStringLiteral("os:1")))}})),
        Reply::json(QByteArrayLiteral("{\"translations\": {\"fra\": {\"map\": {}}}}")),
        Reply::json(QByteArrayLiteral("[]")),
    };
    for (const Reply& reply : replies) {
        // Each call adds a route, and the server asks the newest first, so this reply takes the
        // place of the one from the round before.
        relay.server().on("POST", QStringLiteral("/subs/lookup")).reply(reply);
        EXPECT_TRUE(runTask(Relay::lookup(asset, {QStringLiteral("fra")})).isEmpty())
            << reply.status << " " << reply.body.left(60).constData();
    }

    relay.server().on("POST", QStringLiteral("/subs/lookup")).reply(Reply::stall());
    const int before = relay.server().requestCount();
    const Millis start = clock.monotonic();
    auto stalled = test::startTask(Relay::lookup(asset, {QStringLiteral("fra")}));
    // The request must have arrived and its deadline must be asleep on the clock before time
    // moves; time advanced earlier would not count towards the limit.
    ASSERT_TRUE(test::spinUntil([&] { return relay.server().requestCount() > before; }));
    ASSERT_TRUE(test::limitSleepsUntil(clock, start + subtitleLimits::relayLookup.deadline));
    clock.advance(29900ms);
    // Gives a lookup that ended too early the chance to finish; without it done() could be false
    // only because no event had run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(stalled.done());
    // 29.9 s and 0.1 s make 30 s, the moment the lookup has to give up.
    clock.advance(100ms);
    EXPECT_TRUE(stalled.result().isEmpty());

    relay.server()
        .on("POST", QStringLiteral("/subs/lookup"))
        .reply(Reply::json(QByteArrayLiteral("{\"translations\": {}}")));
    EXPECT_TRUE(runTask(Relay::lookup(asset, {})).isEmpty());
}

TEST_F(RelayFixture, RefusedStoresAndUnreachableRelaysThrow) {
    Relay::setInUse(true);
    relay.server()
        .on("POST", QStringLiteral("/subs/store/asset"))
        .reply(Reply::withStatus(500, QByteArray(1000, 'x')));
    try {
        runTask(Relay::storeAsset(asset, verdictOn(QStringLiteral("os:1"))));
        // Reached only when the store did not throw.
        ADD_FAILURE();
    } catch (const Relay::Err& e) {
        EXPECT_EQ(e.status(), 500);
        // Of the 1000 bytes in the body the error keeps the first 300.
        EXPECT_EQ(e.text(), QString(300, u'x'));
        EXPECT_EQ(e.description(), QStringLiteral("relay 500: ") + QString(300, u'x'));
    }
    // A multi-byte character cut at 300 bytes becomes U+FFFD.
    relay.server()
        .on("POST", QStringLiteral("/subs/store/asset"))
        .reply(Reply::withStatus(503, QByteArray(299, 'a') + "\xC3\xA9"));
    try {
        runTask(Relay::storeAsset(asset, verdictOn(QStringLiteral("os:1"))));
        ADD_FAILURE();
    } catch (const Relay::Err& e) {
        // 299 letters and the first byte of the two-byte character fill the 300 bytes; that lone
        // byte decodes to one U+FFFD.
        EXPECT_EQ(e.text(), QString(299, u'a') + QChar(0xFFFD));
    }

    // Nothing is expected to listen on this port. With no reply there is no relay status to
    // report, so the store throws HttpError instead of Relay::Err, and the lookup is empty as for
    // other failures.
    AppConfig::SubtitleServices gone;
    gone.relay = QStringLiteral("http://127.0.0.1:9");
    AppConfig::setSubtitleServices(gone);
    EXPECT_THROW(runTask(Relay::storeAsset(asset, verdictOn(QStringLiteral("os:1")))), HttpError);
    EXPECT_TRUE(runTask(Relay::lookup(asset, {})).isEmpty());
}

TEST_F(RelayFixture, RequestsEndAtTheirWholeDeadlineAndRepliesAreCapped) {
    Relay::setInUse(true);
    const QByteArray shared =
        QJsonDocument(QJsonObject{{QStringLiteral("asset"), toJson(verdictOn(QStringLiteral("os:1")))},
                                  {QStringLiteral("translations"), QJsonObject()}})
            .toJson(QJsonDocument::Compact);
    // `smallest` is a short body that `run` accepts as success; `run` yields true on success and
    // false on failure, so one loop can check both calls.
    struct Case {
        const char* name;
        HttpLimits limits;
        QString path;
        QByteArray smallest;
        std::function<QCoro::Task<bool>()> run;
    };
    // A coroutine lambda reads its captures from the closure, which must outlive the task; the
    // copies held in `cases` last until the test ends.
    auto looksUp = [this]() -> QCoro::Task<bool> {
        const QStringList targets;
        const Relay::Shared found = co_await Relay::lookup(asset, targets);
        co_return !found.isEmpty();
    };
    auto stores = [this]() -> QCoro::Task<bool> {
        try {
            const AssetEntry entry = verdictOn(QStringLiteral("os:1"));
            co_await Relay::storeAsset(asset, entry);
            co_return true;
        } catch (const std::exception&) {
            co_return false;
        }
    };
    const Case cases[] = {
        {"lookup", subtitleLimits::relayLookup, QStringLiteral("/subs/lookup"), shared, looksUp},
        {"store", subtitleLimits::relayStore, QStringLiteral("/subs/store/asset"), "{}", stores},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The headers come halfway to the deadline and the body never completes. A client that
        // started its limit again at the headers would still be waiting at the deadline.
        relay.server()
            .on("POST", c.path)
            .reply(Reply::stall(Reply::Behavior::StallAfterHeaders).after(c.limits.deadline / 2));
        const int before = relay.server().requestCount();
        const Millis start = clock.monotonic();
        auto task = test::startTask(c.run());
        ASSERT_TRUE(test::spinUntil([&] { return relay.server().requestCount() == before + 1; }));
        ASSERT_TRUE(test::limitSleepsUntil(clock, start + c.limits.deadline));
        clock.advance(c.limits.deadline - 1ms);
        // Waits 50 ms of real time, so that the delayed headers and a wrong early end have time to
        // show.
        EXPECT_FALSE(test::spinUntil([&] { return task.done(); }, 50ms)) << "gave up before its deadline";
        clock.advance(1ms);
        ASSERT_TRUE(test::spinUntil([&] { return task.done(); })) << "still waiting at its deadline";
        EXPECT_FALSE(task.result());

        // Trailing spaces leave the JSON valid, so size alone decides: a body of exactly maxBytes
        // is accepted and one byte more is refused.
        for (const qint64 size : {c.limits.maxBytes, c.limits.maxBytes + 1}) {
            QByteArray body = c.smallest;
            body.append(size - body.size(), ' ');
            relay.server().on("POST", c.path).reply(Reply::json(body));
            EXPECT_EQ(runTask(c.run()), size == c.limits.maxBytes) << size;
        }
    }
}
