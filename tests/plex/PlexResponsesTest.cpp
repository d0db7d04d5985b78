// How the server's replies decode: the required container, strict field types per document, the lenient
// collection list, and what each operation makes of a reply that does not decode.
#include <gtest/gtest.h>

#include "PlexTestData.h"
#include "platform/Json.h"

namespace qm::test {
namespace {

// Adds nothing to the server fixture. Each test sets the reply for a path, runs the client call
// that reads it and checks the decoded value.
class PlexResponsesTest : public ::testing::Test, public PlexServerFixture {};

// The section lookup goes by this folder, so it must match a location in the section lists the
// tests answer with.
const QString kFilms = QStringLiteral("/mnt/streams/movies");

TEST_F(PlexResponsesTest, RealRepliesDecode) {
    answer(QStringLiteral("/"), plexData("pms_root.json"));
    const auto identity = runTask(client.identity());
    EXPECT_EQ(identity.machineIdentifier, QStringLiteral("3f9c2a7d41e8b06c5d9e1f2a7b4c8d0e6a5f3b21"));
    EXPECT_EQ(identity.myPlexUsername, QStringLiteral("ada.lowell@example.net"));

    answer(QStringLiteral("/library/sections"), plexData("pms_library_sections.json"));
    // The captured page is the first 3 of 214: here it stands for the whole list.
    QByteArray page = plexData("pms_section_movies_all.json");
    // The replacement needs this exact text, spacing included; if the captured file were formatted
    // differently it would change nothing and the total would stay at 214.
    page.replace("\"totalSize\": 214", "\"totalSize\": 3");
    answer(QStringLiteral("/library/sections/1/all"), page);
    // Needs the section list answered above, since the folder has to be turned into section key 1
    // before that section's items are asked for. The index is keyed by bare file name.
    const auto index = runTask(client.fileIndex(kFilms));
    EXPECT_EQ(index.size(), 4); // the second film has two files
    EXPECT_EQ(index.value(QStringLiteral("Quiet Meridian (2021) - 1080p.mp4")).ratingKey,
              QStringLiteral("4530"));
    EXPECT_EQ(index.value(QStringLiteral("The Lantern Keeper (2019).mkv")).year, 2019);
    // A file Plex hasn't analysed has a media entry without a duration, which must stay absent and
    // not turn into 0.
    const auto unmeasured = index.value(QStringLiteral("salt.and.cinder.2008.1080p.mkv"));
    EXPECT_EQ(unmeasured.media->first().duration, std::nullopt);

    answer(QStringLiteral("/status/sessions"), plexData("pms_status_sessions.json"));
    const auto sessions = runTask(client.sessions());
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].sessionKey, QStringLiteral("27"));
    EXPECT_EQ(sessions[0].playerState, QStringLiteral("playing"));
    EXPECT_EQ(sessions[0].playerProduct, QStringLiteral("Plex for Android (TV)"));
    // Milliseconds: 1843000 is 30 minutes 43 seconds into the film.
    EXPECT_EQ(sessions[0].viewOffsetMs, 1843000);
    EXPECT_EQ(sessions[0].transcodeSpeed, std::nullopt);
    // The server names the played item but not its file: the play watcher looks the item up.
    EXPECT_EQ(sessions[0].file, std::nullopt);
    EXPECT_EQ(sessions[0].ratingKey, QStringLiteral("4521"));
    EXPECT_EQ(sessions[1].playerState, QStringLiteral("buffering"));
    EXPECT_EQ(sessions[1].durationMs, 2695000);
    // A missing speed would count as 0, far outside the tolerance around 2.8, so the check fails
    // cleanly instead of reading an empty optional.
    EXPECT_NEAR(sessions[1].transcodeSpeed.value_or(0), 2.8, 0.001);
    EXPECT_EQ(sessions[1].transcodeThrottled, false);
    EXPECT_EQ(sessions[1].transcodeProtocol, QStringLiteral("hls"));
    EXPECT_EQ(sessions[1].transcodeVideoDecision, QStringLiteral("transcode"));

    answer(QStringLiteral("/library/metadata/4521"), plexData("pms_metadata_movie.json"));
    const auto item = runTask(client.item(QStringLiteral("4521")));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->file,
              QStringLiteral("/mnt/streams/movies/The Lantern Keeper (2019)/The Lantern Keeper (2019).mkv"));
    EXPECT_EQ(item->duration, 7382000);
    EXPECT_EQ(item->viewOffset, std::nullopt);

    answer(QStringLiteral("/library/sections/1/label"), plexData("pms_section_labels.json"));
    // The map runs from label title to label id, the direction a caller needs when it knows a name
    // and has to filter by id.
    EXPECT_EQ(runTask(client.labels(QStringLiteral("1"))),
              (QHash<QString, QString>{{QStringLiteral("managed"), QStringLiteral("4011")},
                                       {QStringLiteral("prewarm"), QStringLiteral("4019")}}));
    answer(QStringLiteral("/library/sections/1/collections"), plexData("pms_section_collections.json"));
    EXPECT_EQ(runTask(client.collections(QStringLiteral("1"))),
              (QList<PMSClient::CollectionEntry>{
                  {QStringLiteral("Coastal Mysteries"), QStringLiteral("4090"), false},
                  {QStringLiteral("Ready to stream"), QStringLiteral("4102"), true}}));
}

// The lookups that must not guess (the collection list among them: read as empty, the sync would make each
// smart collection again) pass a bad reply on; every other reading gives its empty result.
TEST_F(PlexResponsesTest, ABadDocumentFailsTheLookupsAndEmptiesTheRest) {
    // In turn: no container, an array at the top, text that isn't JSON, a null container, and a
    // container of the wrong type.
    const QByteArray bodies[] = {"{}", "[]", "not json", R"({"MediaContainer":null})",
                                 R"({"MediaContainer":[1]})"};
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        // The catch-all below is set with a count of -1, so the one from the previous round must
        // be cleared before the next body can take effect.
        pms.clearScripts();
        pms.script("GET", QStringLiteral(".*"), FakeHttpServer::Reply::json(body), -1);
        EXPECT_THROW(runTask(client.identity()), json::JsonError);
        EXPECT_THROW(runTask(client.sectionKey(kFilms)), json::JsonError);
        // Must throw, not conclude that the section is absent: that conclusion would lead to
        // creating one. The check for POST requests after the loop covers this for all five
        // bodies.
        EXPECT_THROW(runTask(client.ensureSection(QStringLiteral("Q"), kFilms, LibraryKind::movie)),
                     json::JsonError);
        EXPECT_THROW(runTask(client.collections(QStringLiteral("1"))), json::JsonError);
        EXPECT_TRUE(runTask(client.sessions()).isEmpty());
        EXPECT_TRUE(runTask(client.labels(QStringLiteral("1"))).isEmpty());
        EXPECT_TRUE(runTask(client.items(QStringLiteral("4011"), QStringLiteral("1"))).isEmpty());
        EXPECT_EQ(runTask(client.item(QStringLiteral("1"))), std::nullopt);
    }
    EXPECT_TRUE(std::none_of(pms.server().requests().cbegin(), pms.server().requests().cend(),
                             [](const auto& r) { return r.method == "POST"; }));

    // From here the container is present but empty. That is a readable document, so the identity
    // comes back with an unknown machine and the collection list is truly empty, where the bodies
    // above made both throw.
    pms.clearScripts();
    answer(QStringLiteral("/"), R"({"MediaContainer":{"size":0}})");
    answer(QStringLiteral("/identity"), R"({"MediaContainer":{"size":0}})");
    answer(QStringLiteral("/status/sessions"), R"({"MediaContainer":{"size":0}})");
    const auto identity = runTask(client.identity());
    EXPECT_EQ(identity.machineIdentifier, QStringLiteral("\u2014"));
    EXPECT_EQ(identity.myPlexUsername, std::nullopt);
    EXPECT_TRUE(runTask(client.sessions()).isEmpty());
    answer(QStringLiteral("/library/sections/1/collections"), R"({"MediaContainer":{"size":0}})");
    EXPECT_TRUE(runTask(client.collections(QStringLiteral("1"))).isEmpty());
}

// A root without the machine identifier: the identity endpoint names it, and a failure there leaves it
// unknown ("—") without failing the identity, whose account name the sign-in still wants.
TEST_F(PlexResponsesTest, TheMachineIdentifierComesFromTheIdentityEndpointWhenTheRootLacksIt) {
    const QString real = QStringLiteral("3f9c2a7d41e8b06c5d9e1f2a7b4c8d0e6a5f3b21");
    const QByteArray bare = R"({"MediaContainer":{"size":0,"myPlexUsername":"ada"}})";
    // One row per source of the identifier. The reply for /identity also sets the expected request
    // count: one if given, zero if not.
    struct Case {
        const char* name;
        QByteArray root;
        std::optional<FakeHttpServer::Reply> identityReply; // none: never asked
        QString machine;
    } const cases[] = {
        {"named at the root", plexData("pms_root.json"), std::nullopt, real},
        {"named by /identity", bare, FakeHttpServer::Reply::json(plexData("pms_identity.json")), real},
        {"empty at the root", R"({"MediaContainer":{"machineIdentifier":"","myPlexUsername":"ada"}})",
         FakeHttpServer::Reply::json(plexData("pms_identity.json")), real},
        {"named nowhere", bare, FakeHttpServer::Reply::json(R"({"MediaContainer":{"size":0}})"),
         QStringLiteral("\u2014")},
        {"/identity fails", bare, FakeHttpServer::Reply::withStatus(500), QStringLiteral("\u2014")},
        {"/identity not JSON", bare, FakeHttpServer::Reply::json("<html>"), QStringLiteral("\u2014")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pms.clearScripts();
        pms.server().clearRequests();
        answer(QStringLiteral("/"), c.root);
        // Scripted only for rows that should reach it. In the first row a needless request would
        // go unscripted, and the count below would catch it.
        if (c.identityReply) pms.script("GET", QStringLiteral("/identity"), *c.identityReply, -1);
        const auto identity = runTask(client.identity());
        EXPECT_EQ(identity.machineIdentifier, c.machine);
        // The em dash must not pass for a real identifier, so this is true only in the rows that
        // expect the real one.
        EXPECT_EQ(identity.namesMachine(), c.machine == real);
        EXPECT_TRUE(identity.myPlexUsername);
        const auto asked = std::count_if(pms.server().requests().cbegin(), pms.server().requests().cend(),
                                         [](const auto& r) { return r.path == QLatin1String("/identity"); });
        // Exactly one request even where /identity fails or isn't JSON, so a bad answer isn't
        // asked for again within the same call.
        EXPECT_EQ(asked, c.identityReply ? 1 : 0);
    }
}

// One mistyped value anywhere spoils the whole document, not just its entry.
TEST_F(PlexResponsesTest, StrictTypesApplyToTheWholeDocument) {
    // The second entry has a number where a string belongs, and the valid first entry is lost with
    // it.
    answer(
        QStringLiteral("/status/sessions"),
        R"({"MediaContainer":{"Metadata":[{"sessionKey":"1","title":"A"},{"sessionKey":2,"title":"B"}]}})");
    EXPECT_TRUE(runTask(client.sessions()).isEmpty());

    // Gives the films folder the section key 1. Without it the lists below would be empty because
    // no section matched, and the loop would prove nothing about types.
    answer(QStringLiteral("/library/sections"),
           QByteArray(R"({"MediaContainer":{"Directory":[{"key":"1","type":"movie","Location":[{"path":")") +
               kFilms.toUtf8() + R"("}]}]}})");
    // Each body has one fault: a string for a year, a number for a ratingKey, a fraction for a
    // whole number, an object for the media array, and a number for a file path deep inside.
    const QByteArray items[] = {
        R"({"MediaContainer":{"Metadata":[{"ratingKey":"1","year":"2019"}]}})",
        R"({"MediaContainer":{"Metadata":[{"ratingKey":7}]}})",
        R"({"MediaContainer":{"Metadata":[{"ratingKey":"1","addedAt":1.5}]}})",
        R"({"MediaContainer":{"Metadata":[{"ratingKey":"1","Media":{"Part":[]}}]}})",
        R"({"MediaContainer":{"Metadata":[{"ratingKey":"1","Media":[{"Part":[{"file":3}]}]}]}})",
    };
    for (const QByteArray& body : items) {
        SCOPED_TRACE(body.toStdString());
        answer(QStringLiteral("/library/sections/1/all"), body);
        EXPECT_TRUE(runTask(client.allItems(kFilms)).isEmpty());
        EXPECT_TRUE(runTask(client.fileIndex(kFilms)).isEmpty());
    }
    // 12.0 is an integer; null is absent.
    answer(QStringLiteral("/library/sections/1/all"),
           R"({"MediaContainer":{"Metadata":[{"ratingKey":"1","year":2019.0,"thumb":null}]}})");
    const auto list = runTask(client.allItems(kFilms));
    ASSERT_EQ(list.size(), 1);
    // A number written 2019.0 has no fraction and reads as 2019, while the 1.5 above spoiled its
    // document.
    EXPECT_EQ(list[0].year, 2019);
    EXPECT_EQ(list[0].thumb, std::nullopt);
}

TEST_F(PlexResponsesTest, TheCollectionListReadsEachFieldOnItsOwn) {
    // `smart` holds raw JSON text, so the inner quotes matter: "1" in quotes is a string, and
    // without them a number.
    struct Case {
        const char* smart;
        bool expected;
    };
    // True, the whole numbers 1 and 2, and the exact strings "1" and "true" count as smart. The
    // match is case-sensitive, and a fraction, a null or another word reads as false without
    // dropping the entry.
    const Case cases[] = {{"true", true},      {"1", true},        {"2", true},     {"\"1\"", true},
                          {"\"true\"", true},  {"false", false},   {"0", false},    {"\"0\"", false},
                          {"\"True\"", false}, {"\"yes\"", false}, {"null", false}, {"1.5", false}};
    QByteArray entries;
    for (size_t i = 0; i < std::size(cases); ++i)
        entries += R"({"title":"T)" + QByteArray::number(qulonglong(i)) + R"(","ratingKey":"k","smart":)" +
                   cases[i].smart + "},";
    // The first of these stays, since a missing mark reads as false. The other two are dropped,
    // one for a numeric title and one for a numeric ratingKey, with no effect on their neighbours.
    entries +=
        R"({"title":"no smart","ratingKey":"k"},{"title":12,"ratingKey":"k"},{"title":"no key","ratingKey":5})";
    const QByteArray body = R"({"MediaContainer":{"Metadata":[)" + entries + "]}}";
    answer(QStringLiteral("/library/sections/1/collections"), body);

    const auto list = runTask(client.collections(QStringLiteral("1")));
    // Twelve cases plus the entry without a mark: 13 of the 15 entries come back, in the order
    // sent, which lets the loop below compare by index.
    ASSERT_EQ(list.size(), int(std::size(cases)) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(list[int(i)].smart, cases[i].expected) << cases[i].smart;
    EXPECT_EQ(list.last(),
              (PMSClient::CollectionEntry{QStringLiteral("no smart"), QStringLiteral("k"), false}));

    // The deletion by title reads the same document strictly: it does not decode, so nothing goes.
    runTask(client.deleteCollection(QStringLiteral("T0"), QStringLiteral("1")));
    EXPECT_TRUE(pms.server().requestsTo(QStringLiteral("/library/collections/k")).isEmpty());
}

TEST_F(PlexResponsesTest, LabelIdsAreTheLastPieceOfTheirKey) {
    // The id is the last non-empty piece between = signs: "a=b=c" gives c and "x=7=" gives 7. A
    // key of signs alone keeps its title with an empty id, an entry lacking either field is
    // skipped, and for a repeated title the later id wins.
    answer(QStringLiteral("/library/sections/1/label"), R"({"MediaContainer":{"Directory":[
        {"key":"4011","title":"plain"},
        {"key":"/library/sections/1/all?label=42","title":"one"},
        {"key":"a=b=c","title":"several"},
        {"key":"x=7=","title":"trailing"},
        {"key":"==","title":"only signs"},
        {"key":"9"},
        {"title":"no key"},
        {"key":"1","title":"twice"},{"key":"2","title":"twice"}]}})");
    EXPECT_EQ(runTask(client.labels(QStringLiteral("1"))),
              (QHash<QString, QString>{{QStringLiteral("plain"), QStringLiteral("4011")},
                                       {QStringLiteral("one"), QStringLiteral("42")},
                                       {QStringLiteral("several"), QStringLiteral("c")},
                                       {QStringLiteral("trailing"), QStringLiteral("7")},
                                       {QStringLiteral("only signs"), QString()},
                                       {QStringLiteral("twice"), QStringLiteral("2")}}));
}

// One body serves both endpoints, so the difference in the results comes from the two readings
// alone.
TEST_F(PlexResponsesTest, PlayableFilesSkipEmptyPathsButSessionsKeepThem) {
    const QByteArray body = R"({"MediaContainer":{"Metadata":[
        {"sessionKey":"5","viewOffset":10,"duration":20,"Media":[{"Part":[{"file":""},{"file":"/m/b.mkv"}]}]}]}})";
    answer(QStringLiteral("/library/metadata/5"), body);
    answer(QStringLiteral("/status/sessions"), body);
    EXPECT_EQ(runTask(client.item(QStringLiteral("5"))),
              (PMSClient::PlaybackItem{QStringLiteral("/m/b.mkv"), 10, 20}));
    const auto sessions = runTask(client.sessions());
    ASSERT_EQ(sessions.size(), 1);
    // The first part's path is taken as it is: present but empty, which is not the same as the
    // absent file of a session that names none.
    EXPECT_EQ(sessions[0].file, QString());
    EXPECT_EQ(sessions[0].playerState, std::nullopt);
}

TEST_F(PlexResponsesTest, AHugeReplyIsRefusedNotRead) {
    QByteArray huge = R"({"MediaContainer":{"Metadata":[)";
    const QByteArray entry =
        R"({"ratingKey":"1","title":"padding padding padding padding padding padding"},)";
    // Goes 1024 bytes past the cap, so the reply is too large whatever the length of the last
    // entry.
    while (huge.size() < PMSClient::kSmallReplyCap + 1024)
        huge += entry;
    // Closes the document properly, which leaves its size as the only reason to refuse it.
    huge += R"({"ratingKey":"2"}]}})";
    answer(QStringLiteral("/library/sections/1/collections"), huge);
    // An HttpError and not a JsonError: the refusal comes from the transfer, before any decoding.
    // The collection list passes it on and doesn't read as empty.
    EXPECT_THROW(runTask(client.collections(QStringLiteral("1"))), HttpError);
}

} // namespace
} // namespace qm::test
