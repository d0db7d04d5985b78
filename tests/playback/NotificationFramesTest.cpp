/*
 * Checks the way from a raw Plex notification to something the watcher can act on, and the address
 * those notifications come from. Frames are decoded into an envelope of playing entries, activity
 * keys and a timeline count, which summary() turns into one string per frame for comparison.
 * Further tables cover taking the rating key out of an item path, building the websocket address
 * from the configured server and token, and deciding whether a changed address or token makes a
 * new connection target.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "core/AppConfig.h"
#include "platform/DefaultsStore.h"
#include "platform/Json.h"
#include "platform/SecretStore.h"
#include "playback/NotificationEnvelope.h"
#include "playback/PlayIntentWatcher.h"
#include "support/Printers.h"
#include "support/TestData.h"

namespace qm::test {
namespace {

// Rating keys, playing and buffering first, then activity keys; "timeline" counts entries.
QString summary(const NotificationEnvelope& e) {
    // A missing state or key is printed as "-", which keeps it apart from an entry that was
    // dropped altogether. A frame with nothing to report gives an empty string.
    QStringList parts;
    for (const auto& p : e.playing)
        parts.append(p.state.value_or(QStringLiteral("-")) + u':' + p.key.value_or(QStringLiteral("-")));
    for (const auto& key : e.activityKeys)
        parts.append(QStringLiteral("activity:") + key);
    if (e.timelineEntries) parts.append(QStringLiteral("timeline:%1").arg(e.timelineEntries));
    return parts.join(u' ');
}

TEST(NotificationEnvelope, ReadsTheServersFramesInOrder) {
    const QJsonArray frames =
        QJsonDocument::fromJson(testData(QStringLiteral("plex/ws_notifications.json"))).array();
    QStringList read;
    // Each frame adds exactly one string, even an empty one, so a frame that is skipped or read
    // twice shifts the whole list.
    for (const auto& frame : frames)
        read.append(summary(NotificationEnvelope::decode(QJsonDocument(frame.toObject()).toJson())));
    EXPECT_EQ(read, (QStringList{
                        QStringLiteral("playing:/library/metadata/4521"),
                        QStringLiteral("buffering:/library/metadata/5102"),
                        QStringLiteral("paused:/library/metadata/4521"),
                        QStringLiteral("stopped:/library/metadata/4521"),
                        QString(), // a section scan names no item
                        QString(), // progress
                        QStringLiteral("timeline:1"),
                        QString(),
                        QStringLiteral("timeline:2"),
                        QStringLiteral("timeline:1"),
                        QString(),
                        QString(), // status
                        QStringLiteral("activity:/library/metadata/4521"),
                        QStringLiteral("timeline:1"),
                    }));
}

// Only a frame that is no notification fails; one odd field leaves the rest of the frame as it is.
TEST(NotificationEnvelope, OddFieldsAreReadLenientlyAndOnlyANonFrameFails) {
    // A missing container or one that is not an object makes the frame undecodable; below that
    // level bad parts are dropped one by one. A numeric key becomes text (77 gives "77"), but a
    // numeric state counts as absent. A playing entry that is no object is skipped without harming
    // its neighbours, and an activity without a key adds nothing. Timeline entries are counted
    // whatever their type, so [7,"x",null] gives 3.
    const struct {
        const char* frame;
        const char* read; // nullptr: undecodable
    } cases[] = {
        {"{}", nullptr},
        {"not json", nullptr},
        {"[]", nullptr},
        {R"({"NotificationContainer":[]})", nullptr},
        {R"({"NotificationContainer":{}})", ""},
        {R"({"NotificationContainer":{"PlaySessionStateNotification":{}}})", ""},
        {R"({"NotificationContainer":{"PlaySessionStateNotification":[{"key":77,"state":"playing"}]}})",
         "playing:77"},
        {R"({"NotificationContainer":{"PlaySessionStateNotification":[{"key":"/library/metadata/1","state":7},)"
         R"(3,{"key":"/library/metadata/2","state":"playing"}]}})",
         "-:/library/metadata/1 playing:/library/metadata/2"},
        {R"({"NotificationContainer":{"PlaySessionStateNotification":[{"state":"playing"}]}})", "playing:-"},
        {R"({"NotificationContainer":{"PlaySessionStateNotification":[{"key":null,"state":null}]}})", "-:-"},
        {R"({"NotificationContainer":{"ActivityNotification":[{"Activity":{"Context":{"librarySectionID":"1"}}},{}]}})",
         ""},
        {R"({"NotificationContainer":{"ActivityNotification":[{"Activity":{"Context":{"key":5}}}]}})",
         "activity:5"},
        {R"({"NotificationContainer":{"ActivityNotification":[{"Activity":[]},{"Activity":{"Context":"x"}},)"
         R"({"Activity":{"Context":{"key":"/library/metadata/9"}}}],"PlaySessionStateNotification":7}})",
         "activity:/library/metadata/9"},
        {R"({"NotificationContainer":{"TimelineEntryNotification":[]}})", ""},
        {R"({"NotificationContainer":{"TimelineEntryNotification":[7,"x",null]}})", "timeline:3"},
        {R"({"NotificationContainer":{"TimelineEntry":{}}})", ""},
        {R"({"NotificationContainer":{"type":"playing","extra":[1,2],"PlaySessionStateNotification":[]}})",
         ""},
    };
    for (const auto& c : cases) {
        // A null read and an empty one differ: null means that decoding must throw, "" that it
        // succeeds with nothing to report.
        if (!c.read) {
            EXPECT_THROW(NotificationEnvelope::decode(c.frame), json::JsonError) << c.frame;
        } else {
            EXPECT_EQ(summary(NotificationEnvelope::decode(c.frame)), QString::fromUtf8(c.read)) << c.frame;
        }
    }
}

TEST(NotificationEnvelope, AHugeFrameDecodesEntryByEntry) {
    QJsonArray entries;
    for (int i = 0; i < 100'000; ++i)
        entries.append(QJsonObject{{QStringLiteral("key"), QStringLiteral("/library/metadata/%1").arg(i)},
                                   {QStringLiteral("state"), QStringLiteral("playing")}});
    const QJsonObject root{{QStringLiteral("NotificationContainer"),
                            QJsonObject{{QStringLiteral("PlaySessionStateNotification"), entries}}}};
    const auto envelope = NotificationEnvelope::decode(QJsonDocument(root).toJson(QJsonDocument::Compact));
    // Has to stop the test on failure, because last() needs a list that is not empty. Indices
    // start at 0, so the last key ends in 99999.
    ASSERT_EQ(envelope.playing.size(), 100'000);
    EXPECT_EQ(envelope.playing.last().key, QStringLiteral("/library/metadata/99999"));
}

// Only the last non-empty piece between slashes is looked at, and it must consist of digits alone.
// "//library//metadata//77//" gives 77, while "/library/metadata/12345/children" gives nothing
// because the number is not the last piece.
TEST(NotificationEnvelope, RatingKeysAreTheLastNumericPiece) {
    const struct {
        const char* key;
        std::optional<QString> rating;
    } cases[] = {
        {"/library/metadata/77", QStringLiteral("77")},
        {"/library/metadata/12345", QStringLiteral("12345")},
        {"77", QStringLiteral("77")},
        {"//library//metadata//77//", QStringLiteral("77")},
        {"/library/metadata/12345/children", std::nullopt},
        {"/library/metadata/7a", std::nullopt},
        {"/library/metadata/-7", std::nullopt},
        {"", std::nullopt},
        {"///", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ratingKey(QString::fromUtf8(c.key)), c.rating) << c.key;
}

// The members depend on their order: dir comes first because both stores keep their files in it,
// and config last because it is built from the two stores. Destruction runs the other way, so the
// folder outlives them.
class NotificationAddress : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(dir.path() + QStringLiteral("/s.json"));
    SecretStore secrets{nullptr, dir.path() + QStringLiteral("/secrets.json")};
    AppConfig config{defaults, secrets};
};

// https becomes wss and http becomes ws, whatever the case of the scheme. Host and port are kept,
// and no port is added where none was given; path, query and fragment of the server address are
// replaced. The token is percent-encoded, so "a&b=c+d#e%f" cannot split the query or start a
// fragment. An empty address or a host with a space gives no URL.
TEST_F(NotificationAddress, TheServerAddressBecomesTheNotificationEndpoint) {
    const struct {
        const char* server;
        const char* token;
        std::optional<QString> url;
    } cases[] = {
        {"https://plex.example:32400", "abc",
         QStringLiteral("wss://plex.example:32400/:/websockets/notifications?X-Plex-Token=abc")},
        {"http://192.168.1.9:32400/web/index.html?x=1#top", "abc",
         QStringLiteral("ws://192.168.1.9:32400/:/websockets/notifications?X-Plex-Token=abc")},
        {"HTTPS://plex.example", "abc",
         QStringLiteral("wss://plex.example/:/websockets/notifications?X-Plex-Token=abc")},
        {"http://[::1]:32400", "a&b=c+d#e%f",
         QStringLiteral("ws://[::1]:32400/:/websockets/notifications?X-Plex-Token=a%26b%3Dc%2Bd%23e%25f")},
        {"http://bad host:32400", "abc", std::nullopt},
        {"", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        config.setPmsURLString(QString::fromUtf8(c.server));
        config.setToken(QString::fromUtf8(c.token));
        const auto url = PlayIntentWatcher::websocketURL(config);
        EXPECT_EQ(url ? std::optional<QString>(url->toString(QUrl::FullyEncoded)) : std::nullopt, c.url)
            << c.server;
        if (url) {
            // Reads the token back out of the query: encoding it twice, or not at all, would
            // change the special characters on the way.
            EXPECT_EQ(QUrlQuery(*url).queryItemValue(QStringLiteral("X-Plex-Token"), QUrl::FullyDecoded),
                      QString::fromUtf8(c.token));
        }
    }
}

// Address and token are compared separately, and an absent address is a value like any other: two
// absent ones are equal, while absent against present is a change in either direction.
TEST(NotificationTarget, PairsDifferOnEitherPart) {
    using Target = PlayIntentWatcher::Target;
    const QUrl a(QStringLiteral("ws://a:1/:/websockets/notifications?X-Plex-Token=t"));
    const QUrl b(QStringLiteral("ws://b:1/:/websockets/notifications?X-Plex-Token=t"));
    EXPECT_FALSE(PlayIntentWatcher::connectionTargetChanged(Target{a, QStringLiteral("t")},
                                                            Target{a, QStringLiteral("t")}));
    EXPECT_FALSE(PlayIntentWatcher::connectionTargetChanged(Target{std::nullopt, QString()},
                                                            Target{std::nullopt, QString()}));
    EXPECT_TRUE(PlayIntentWatcher::connectionTargetChanged(Target{a, QStringLiteral("t")},
                                                           Target{b, QStringLiteral("t")}));
    // The address is the same on both sides here, so only the separate comparison of the tokens
    // can notice the change.
    EXPECT_TRUE(PlayIntentWatcher::connectionTargetChanged(Target{a, QStringLiteral("t")},
                                                           Target{a, QStringLiteral("u")}));
    EXPECT_TRUE(PlayIntentWatcher::connectionTargetChanged(Target{a, QStringLiteral("t")},
                                                           Target{std::nullopt, QStringLiteral("t")}));
    EXPECT_TRUE(
        PlayIntentWatcher::connectionTargetChanged(Target{std::nullopt, QString()}, Target{a, QString()}));
}

} // namespace
} // namespace qm::test
