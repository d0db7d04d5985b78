// The library operations against the stateful media server fake: sections on real folders, scans,
// the views of a section's items, labels and collections.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "PlexTestData.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

// GoogleTest builds a new fixture object for each test, so the recorded requests, the sections of
// the fake and the temporary folders start afresh. A test sets up the fake first, either with real
// files and a scan, with addItem, or with a canned reply through answer(). Then it runs the
// client's coroutines to their end with runTask and checks both what they returned and which
// requests reached the server.
class PMSLibraryTest : public ::testing::Test, public PlexServerFixture {
  protected:
    // Makes an empty file below the temporary folder and returns its full path. A relative path
    // starting with "Library/" lands in films, one starting with "Library TV/" in series. The open
    // is checked with EXPECT because an ASSERT cannot stand in a function that returns a value.
    QString touch(const QString& relative) {
        const QString path = tmp.path() + u'/' + relative;
        // QFile creates the file but not its parent folders, so these must exist before the open.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }
    // Picks the recorded requests with this HTTP method, in the order the server recorded them.
    // The result holds copies, so a list taken before clearRequests stays usable after it.
    QList<FakeHttpServer::Request> requests(const QByteArray& method) const {
        QList<FakeHttpServer::Request> out;
        for (const auto& r : const_cast<FakePlexServer&>(pms).server().requests())
            if (r.method == method) out.append(r);
        return out;
    }

    // Has to stay declared before films and series: members are initialised in declaration order,
    // and both are built from its path. Its destructor removes the folder with everything in it.
    QTemporaryDir tmp;
    // Just a path: the folder does not exist on disk until touch puts a file below it. Tests that
    // use addItem or a canned reply get by without it.
    QString films = tmp.path() + QStringLiteral("/Library");
    // The films path is a plain string prefix of this one, so a lookup that compared beginnings
    // instead of whole paths would take one section for the other.
    QString series = tmp.path() + QStringLiteral("/Library TV");
};

TEST_F(PMSLibraryTest, EnsureSectionCreatesOnceWithPlexsOwnIdentifiers) {
    // No section lists the folder yet, so this call has to create one.
    runTask(client.ensureSection(QStringLiteral("Quillmoor TV"), series, LibraryKind::tv));
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].path, QStringLiteral("/library/sections"));
    // The whole query is compared, which pins the order of the parameters as well as the encoding:
    // spaces become %20, not a plus sign, and the slashes of the folder become %2F. The token ends
    // the query.
    EXPECT_EQ(
        posts[0].rawQuery,
        QStringLiteral("name=Quillmoor%20TV&type=show&agent=tv.plex.agents.series&scanner=Plex%20TV%20Series"
                       "&language=en-US&location=") +
            QString::fromLatin1(QUrl::toPercentEncoding(series)) +
            QStringLiteral("&X-Plex-Token=PMSTESTTOKEN"));
    ASSERT_EQ(pms.sections().size(), 1);
    EXPECT_EQ(pms.sections()[0].type, QStringLiteral("show"));

    // A folder some section lists already gets nothing new, whatever that section is called or holds.
    pms.addSection(QStringLiteral("show"), QStringLiteral("Someone else's"), {films});
    // The section just added has another name and type show although movie is asked for here. The
    // folder alone decides, so the count of POSTs stays at one for this call and for the repeated
    // one after it.
    runTask(client.ensureSection(QStringLiteral("Quillmoor"), films, LibraryKind::movie));
    runTask(client.ensureSection(QStringLiteral("Quillmoor TV"), series, LibraryKind::tv));
    EXPECT_EQ(requests("POST").size(), 1);

    // The trailing slash makes this a different folder, since paths are compared as they are
    // written. It matches no listed location, and a second section is created.
    runTask(client.ensureSection(QStringLiteral("Quillmoor"), films + u'/', LibraryKind::movie));
    ASSERT_EQ(requests("POST").size(), 2);
    EXPECT_TRUE(requests("POST")[1].rawQuery.startsWith(QStringLiteral(
        "name=Quillmoor&type=movie&agent=tv.plex.agents.movie&scanner=Plex%20Movie&language=en-US")));
}

TEST_F(PMSLibraryTest, TheFirstSectionListingTheExactFolderAnswers) {
    // The same visible name in two Unicode forms: one code point for the accented letter, or a
    // plain e followed by the combining accent U+0301. A path may come in either form, so the
    // lookup has to treat them as equal.
    const QString nfc = QStringLiteral("/media/Caf\u00e9");
    const QString nfd = QStringLiteral("/media/Cafe\u0301");
    // The raw string keeps the backslash escape as it stands, so it is the JSON parser that turns
    // it into the accented letter. The first location of section 3 has no path at all and must
    // simply be passed over.
    answer(QStringLiteral("/library/sections"), R"({"MediaContainer":{"Directory":[
        {"key":"3","type":"movie","Location":[{"id":1},{"path":"/a/b/"},{"path":"/A/B"}]},
        {"key":"4","Location":[{"path":"/a/b"}]},
        {"key":"5","type":"show","Location":[{"path":"/a/b"}]},
        {"type":"movie","Location":[{"path":"/keyless"}]},
        {"key":"6","type":"movie","Location":[{"path":"/keyless"},{"path":"/media/Caf\u00e9"}]}]}})");
    struct Case {
        QString folder;
        std::optional<PMSClient::Section> expected;
    };
    // "/a/b" skips section 3, which lists "/a/b/" and "/A/B", and stops at 4, ahead of 5; as 4 has
    // no type, the type comes back empty. "/a/B" finds nothing because case counts. "/keyless" is
    // listed by a section without a key and again by section 6, yet nothing is returned: the first
    // section listing the folder settles the answer, and the search does not go on.
    const Case cases[] = {
        {QStringLiteral("/a/b"), PMSClient::Section{QStringLiteral("4"), QString()}},
        {QStringLiteral("/a/b/"), PMSClient::Section{QStringLiteral("3"), QStringLiteral("movie")}},
        {QStringLiteral("/a/B"), std::nullopt},
        {QStringLiteral("/keyless"), std::nullopt},
        {nfd, PMSClient::Section{QStringLiteral("6"), QStringLiteral("movie")}},
        {nfc, PMSClient::Section{QStringLiteral("6"), QStringLiteral("movie")}},
        {QStringLiteral("/nowhere"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runTask(client.sectionKey(c.folder)), c.expected) << c.folder.toStdString();
}

TEST_F(PMSLibraryTest, ARefreshListsTheFolderAndTheIndexFollowsIt) {
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    // Title and year are not set anywhere else in this test; the values checked below come out of
    // this name when the fake scans the folder.
    const QString a =
        touch(QStringLiteral("Library/Alpha (2019) {imdb-tt0000001}/Alpha (2019) {imdb-tt0000001}.mkv"));
    // Lies in the scanned folder but must not turn up in the index, which the comparison of the
    // complete key list below proves.
    touch(QStringLiteral("Library/notes.txt"));
    EXPECT_TRUE(runTask(client.fileIndex(films)).isEmpty()); // nothing until Plex scans

    // The section is found through its folder, so the caller needs no key. The scan count on the
    // fake shows that the request reached the right section.
    runTask(client.refreshSection(films));
    EXPECT_EQ(pms.section(key)->scans, 1);
    auto index = runTask(client.fileIndex(films));
    // The index is keyed by the bare file name; the full path is kept in the part of the item.
    ASSERT_EQ(index.keys(), QStringList{QStringLiteral("Alpha (2019) {imdb-tt0000001}.mkv")});
    const auto alpha = *index.cbegin();
    EXPECT_EQ(alpha.title, QStringLiteral("Alpha"));
    EXPECT_EQ(alpha.year, 2019);
    EXPECT_EQ(alpha.media->first().part->first().file, a);
    // The films section's list is asked for without any query.
    EXPECT_EQ(pms.server().lastRequest().path, QStringLiteral("/library/sections/1/all"));
    EXPECT_EQ(pms.server().lastRequest().rawQuery, QString());

    // The folder in front of the name does not exist and does not matter: the item is looked up by
    // file name. An empty result means there is nothing to report.
    EXPECT_EQ(
        runTask(client.refreshItem(QStringLiteral("/anywhere/Alpha (2019) {imdb-tt0000001}.mkv"), films)),
        std::nullopt);
    EXPECT_EQ(pms.item(*alpha.ratingKey)->refreshes, 1);
    // An unknown file also gives an empty result, so the return value does not tell "refreshed"
    // from "not found". The single PUT counted below shows that nothing was sent for it.
    EXPECT_EQ(runTask(client.refreshItem(QStringLiteral("Missing.mkv"), films)), std::nullopt);
    const auto refresh = pms.server().requestsTo(QStringLiteral("/library/metadata/") + *alpha.ratingKey +
                                                 QStringLiteral("/refresh"));
    ASSERT_EQ(refresh.size(), 1);
    EXPECT_EQ(refresh[0].method, QByteArray("PUT"));
    EXPECT_EQ(refresh[0].rawQuery, QStringLiteral("X-Plex-Token=PMSTESTTOKEN"));
    // The path is a pattern, so the refusal meets the refresh whatever key the item has.
    pms.script("PUT", QStringLiteral("/library/metadata/.*/refresh"), Reply::withStatus(500));
    // A refused refresh is no exception, but it is said.
    const auto refused =
        runTask(client.refreshItem(QStringLiteral("Alpha (2019) {imdb-tt0000001}.mkv"), films));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->contains(QStringLiteral("500"))) << refused->toStdString();

    // A file that goes away is trashed on the next scan and leaves with the trash.
    QFile::remove(a);
    // Takes two steps: this scan marks the item as trashed but keeps it, and emptyTrash then drops
    // it. Note that refreshSection takes the folder while emptyTrash takes the section key.
    runTask(client.refreshSection(films));
    EXPECT_TRUE(pms.item(*alpha.ratingKey)->trashed);
    runTask(client.emptyTrash(key));
    EXPECT_TRUE(runTask(client.fileIndex(films)).isEmpty());

    // A folder without a section is passed over without an exception.
    runTask(client.refreshSection(QStringLiteral("/no/section")));
    EXPECT_TRUE(pms.server().requestsTo(QStringLiteral("/library/sections/2/refresh")).isEmpty());
}

TEST_F(PMSLibraryTest, SeriesSectionsListEpisodesShowsAndTheirLinks) {
    // The films section is added first and its path begins the series path, so picking the right
    // section below depends on comparing whole paths.
    pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    pms.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"), {series});
    touch(QStringLiteral("Library TV/Signals (2020) {imdb-tt0000009}/Season 01/Signals - S01E01.mkv"));
    touch(QStringLiteral("Library TV/Signals (2020) {imdb-tt0000009}/Season 01/Signals - S01E02.mkv"));
    runTask(client.refreshSection(series));

    pms.server().clearRequests();
    // For a series section the items are the episodes, asked for with type=4, hence two results
    // from two files. Shows need a request of their own with type=2.
    const auto items = runTask(client.allItems(series));
    EXPECT_EQ(items.size(), 2);
    EXPECT_EQ(pms.server().lastRequest().rawQuery, QStringLiteral("type=4"));
    const auto shows = runTask(client.shows(series));
    EXPECT_EQ(pms.server().lastRequest().rawQuery, QStringLiteral("type=2"));
    // Both files belong to one show folder, so the scan must have made one show of them.
    ASSERT_EQ(shows.size(), 1);
    const auto episodes = runTask(client.episodes(series));
    EXPECT_EQ(episodes.size(), 2);
    // Iterating gives the values, which name the show of each episode. They have to equal the
    // entry that shows() returned, or the two results could not be joined.
    for (const QString& show : episodes)
        EXPECT_EQ(show, *shows.cbegin());

    // A films section has no shows: nothing is asked beyond the section list.
    pms.server().clearRequests();
    EXPECT_TRUE(runTask(client.shows(films)).isEmpty());
    EXPECT_TRUE(runTask(client.episodes(films)).isEmpty());
    // One request for each of the two calls: the section list is fetched anew every time, not
    // remembered between them.
    EXPECT_EQ(pms.server().requestCount(), 2);
}

// A section's list comes in pages until the count the server gives; one cut short fails rather than
// passing for the whole list.
TEST_F(PMSLibraryTest, SectionListsAreReadInPagesAndAShortOneFails) {
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    // Items are put straight into the fake, with no files on disk and no scan. At 1000 a page,
    // 2500 of them need three pages, the last one half full.
    for (int i = 0; i < 2500; ++i)
        pms.addItem(key, films + QStringLiteral("/f%1.mkv").arg(i));
    pms.server().clearRequests();
    EXPECT_EQ(runTask(client.fileIndex(films)).size(), 2500);
    const auto pages = pms.server().requestsTo(QStringLiteral("/library/sections/1/all"));
    ASSERT_EQ(pages.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // The range travels in headers, not in the query. The starts are 0, 1000 and 2000, and the
        // last page still asks for the full 1000 although 500 remain.
        EXPECT_EQ(pages[i].header("X-Plex-Container-Start"), QByteArray::number(i * 1000));
        EXPECT_EQ(pages[i].header("X-Plex-Container-Size"), QByteArray("1000"));
    }
    // A server that gives fewer at a time than asked is read on from where its page ended.
    pms.pageLimit = 700;
    EXPECT_EQ(runTask(client.fileIndex(films)).size(), 2500);

    // A later page that comes back empty before the count is reached: the list is incomplete.
    pms.script("GET", QStringLiteral("/library/sections/1/all"),
               Reply::json(R"({"MediaContainer":{"size":0,"offset":1,"totalSize":2500}})"));
    // The script added last answers first, so the client meets this page before the empty one
    // above: one item of 2500, then none. Without a check for an empty page, the reading would
    // either go on for good or end with a single item.
    pms.script(
        "GET", QStringLiteral("/library/sections/1/all"),
        Reply::json(
            R"({"MediaContainer":{"size":1,"offset":0,"totalSize":2500,"Metadata":[{"ratingKey":"1"}]}})"));
    try {
        runTask(client.fileIndex(films));
        // Reached when no exception came, which would otherwise let the test pass unnoticed.
        ADD_FAILURE() << "a short list passed";
    } catch (const PMSClient::PMSError& e) {
        EXPECT_EQ(e.errorCase(), PMSClient::PMSError::Case::incompleteList);
    }
}

TEST_F(PMSLibraryTest, SectionAnalysisIsTurnedOffOnlyWhereThereIsASection) {
    // With no section for the folder the method ends after reading the section list: one request,
    // no complaints, and the server-wide preference is left alone as well.
    EXPECT_TRUE(runTask(client.disableSectionAnalysis(films)).isEmpty());
    EXPECT_EQ(pms.server().requestCount(), 1);
    EXPECT_TRUE(pms.serverPrefs.isEmpty());

    // One preference per request: a name the server does not know costs that one only, and comes back.
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    pms.unknownPrefs = {QStringLiteral("enableVoiceActivityGeneration")};
    // Applies to the server-wide preference, which has its own path, and is used up by one
    // request.
    pms.script("PUT", QStringLiteral("/:/prefs"), Reply::withStatus(500));
    // The returned list holds the failures alone, in the order of the requests, each with the
    // status the server gave.
    EXPECT_EQ(runTask(client.disableSectionAnalysis(films)),
              (QStringList{QStringLiteral("enableVoiceActivityGeneration (PMS returned HTTP 400)"),
                           QStringLiteral("ButlerTaskDeepMediaAnalysis (PMS returned HTTP 500)")}));
    const auto puts = requests("PUT");
    // Four preferences go to the section and one to the server. A refusal does not stop the later
    // ones, as all five were sent despite two failures.
    ASSERT_EQ(puts.size(), 5);
    EXPECT_EQ(puts[0].path, QStringLiteral("/library/sections/1/prefs"));
    EXPECT_EQ(puts[0].rawQuery, QStringLiteral("enableBIFGeneration=0&X-Plex-Token=PMSTESTTOKEN"));
    EXPECT_EQ(puts[4].path, QStringLiteral("/:/prefs"));
    // Three of the four section preferences arrived; the refused name left no entry.
    EXPECT_EQ(pms.section(key)->prefs,
              (QMap<QString, QString>{{QStringLiteral("enableBIFGeneration"), QStringLiteral("0")},
                                      {QStringLiteral("enableCreditsMarkerGeneration"), QStringLiteral("0")},
                                      {QStringLiteral("enableAdMarkerGeneration"), QStringLiteral("0")}}));

    // The scripted 500 is spent, so the server-wide preference now goes through and one complaint
    // remains. Running the method again is how a failed preference gets its second chance.
    EXPECT_TRUE(runTask(client.disableSectionAnalysis(films)).size() == 1);
    EXPECT_EQ(pms.serverPrefs,
              (QMap<QString, QString>{{QStringLiteral("ButlerTaskDeepMediaAnalysis"), QStringLiteral("0")}}));
}

TEST_F(PMSLibraryTest, RecentItemsAreThoseAddedBeforeTheCutOffAndStillUnmeasured) {
    pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    // The cut-off is 1000 seconds. "early" at 999 counts, since one of its two media has no
    // duration; "at" is exactly on the cut-off and is left out. Items with no media, an empty
    // media list, no key or no date are left out too. "second" shows that results keep the order
    // of the list and are not sorted by date.
    answer(QStringLiteral("/library/sections/1/all"), R"({"MediaContainer":{"Metadata":[
        {"ratingKey":"early","addedAt":999,"Media":[{"duration":5},{}]},
        {"ratingKey":"at","addedAt":1000,"Media":[{}]},
        {"ratingKey":"measured","addedAt":10,"Media":[{"duration":5}]},
        {"ratingKey":"no media","addedAt":10},
        {"ratingKey":"empty media","addedAt":10,"Media":[]},
        {"addedAt":10,"Media":[{}]},
        {"ratingKey":"undated","Media":[{}]},
        {"ratingKey":"second","addedAt":5,"Media":[{}]}]}})");
    EXPECT_EQ(runTask(client.recentItems(films, QDateTime::fromSecsSinceEpoch(1000))),
              (QStringList{QStringLiteral("early"), QStringLiteral("second")}));
}

TEST_F(PMSLibraryTest, PosterDataComesFromTheFirstFilesTag) {
    pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    // The tag is read from the first part that names a file, so the empty part before "Untitled"
    // is skipped. "Late tag" is dropped: its first file has no tag, and the later one is not
    // tried. In "Alpha again" the tag stands in the folder name, which counts as well.
    answer(QStringLiteral("/library/sections/1/all"), R"({"MediaContainer":{"Metadata":[
        {"title":"Alpha","year":2019,"thumb":"/library/metadata/1/thumb/5","Media":[{"Part":[{"file":"/L/Alpha {imdb-tt0000001}.mkv"}]}]},
        {"Media":[{"Part":[{},{"file":"/L/x/Untitled {imdb-tt0000002}.mkv"}]}]},
        {"title":"Late tag","Media":[{"Part":[{"file":"/L/plain.mkv"}]},{"Part":[{"file":"/L/{imdb-tt0000003}.mkv"}]}]},
        {"title":"No files","Media":[{"Part":[{}]}]},
        {"title":"Alpha again","Media":[{"Part":[{"file":"/L/{imdb-tt0000001}/b.mkv"}]}]}]}})");
    const auto posters = runTask(client.sectionItems(films));
    EXPECT_EQ(posters.size(), 2);
    // Two items share this identifier, and the later one replaces the earlier one whole. Nothing
    // of the first Alpha is merged in.
    EXPECT_EQ(posters.value(QStringLiteral("tt0000001")),
              (PMSClient::PosterData{std::nullopt, QStringLiteral("Alpha again"), QString()}));
    // An item without a title gets its identifier as the title.
    EXPECT_EQ(posters.value(QStringLiteral("tt0000002")),
              (PMSClient::PosterData{std::nullopt, QStringLiteral("tt0000002"), QString()}));
}

TEST_F(PMSLibraryTest, LabelsTravelInBatchesOnTheSectionAndLeaveOneByOne) {
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    QStringList keys;
    for (int i = 0; i < 120; ++i)
        keys.append(pms.addItem(key, films + QStringLiteral("/f%1.mkv").arg(i)));
    runTask(client.addLabel(QStringLiteral("Top & Best"), keys, key));
    const auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 3);
    // 120 keys in batches of at most 50: two full ones and the remaining 20. The batching keeps
    // the list of ids in the address short.
    const int sizes[] = {50, 50, 20};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(puts[i].path, QStringLiteral("/library/sections/1/all"));
        // The ids keep the caller's order and are joined with commas before encoding, so each
        // comma arrives as %2C. The ampersand in the label must be encoded too, or it would end
        // the parameter early.
        const QStringList ids = keys.mid(i * 50, sizes[i]);
        EXPECT_EQ(puts[i].rawQuery, QStringLiteral("type=1&id=") +
                                        QString::fromLatin1(QUrl::toPercentEncoding(ids.join(u','))) +
                                        QStringLiteral("&label%5B0%5D.tag.tag=Top%20%26%20Best&label.locked=1"
                                                       "&X-Plex-Token=PMSTESTTOKEN"));
    }
    const auto labels = runTask(client.labels(key));
    ASSERT_TRUE(labels.contains(QStringLiteral("Top & Best")));
    // Reading by label goes by its id, not its name, so the name has to be looked up among the
    // section's labels first.
    const QString id = labels.value(QStringLiteral("Top & Best"));
    EXPECT_EQ(runTask(client.items(id, key)).size(), 120);
    // Reads carry no token in the query, unlike the writes checked above.
    EXPECT_EQ(pms.server().lastRequest().rawQuery, QStringLiteral("type=1&label=") + id);

    pms.server().clearRequests();
    // Removal goes to the address of each item rather than to the section, so three keys make
    // three requests. The minus after the tag name in the query is what turns adding into
    // removing.
    runTask(client.removeLabel(QStringLiteral("Top & Best"), keys.mid(0, 3)));
    const auto removals = requests("PUT");
    ASSERT_EQ(removals.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(removals[i].path, QStringLiteral("/library/metadata/") + keys[i]);
        EXPECT_EQ(removals[i].rawQuery,
                  QStringLiteral("type=1&label%5B%5D.tag.tag-=Top%20%26%20Best&label.locked=1"
                                 "&X-Plex-Token=PMSTESTTOKEN"));
    }
    EXPECT_EQ(runTask(client.items(id, key)).size(), 117);
    // An empty list of keys sends nothing, and the count stays at the three from before.
    runTask(client.removeLabel(QStringLiteral("Top & Best"), {}));
    EXPECT_EQ(requests("PUT").size(), 3);

    // The first refused batch ends the labelling; what went before stays.
    pms.server().clearRequests();
    pms.script("PUT", QStringLiteral("/library/sections/1/all"), Reply::withStatus(500));
    pms.script("PUT", QStringLiteral("/library/sections/1/all"), Reply::withStatus(200)); // answers first
    EXPECT_THROW(runTask(client.addLabel(QStringLiteral("X"), keys, key)), PMSClient::PMSError);
    // The first batch gets the 200, the second the 500, and the third is not sent. A caller who
    // catches the error has to expect some items to be labelled already.
    EXPECT_EQ(requests("PUT").size(), 2);
}

TEST_F(PMSLibraryTest, SmartCollectionsAreCreatedWithTheExactFilterAddress) {
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    const QString film = pms.addItem(key, films + QStringLiteral("/a.mkv"));
    // The label is set directly on the item, so this test does not depend on addLabel.
    pms.item(film)->labels.append(QStringLiteral("Top Films"));
    const QString label = pms.labelId(QStringLiteral("Top Films"));

    const auto created =
        runTask(client.createSmartCollection(QStringLiteral("Top Films"), label, key, pms.machineIdentifier));
    ASSERT_TRUE(created.has_value());
    const auto post = pms.server().lastRequest();
    EXPECT_EQ(post.method, QByteArray("POST"));
    EXPECT_EQ(post.path, QStringLiteral("/library/collections"));
    // The request must match what the public query builder gives for the same values; the builder
    // itself is checked against a written-out address further down.
    EXPECT_EQ(post.rawQuery, PMSClient::smartCollectionQuery(QStringLiteral("Top Films"), label, key,
                                                             pms.machineIdentifier, pms.token));
    // This request carries the token in a header as well as in the query.
    EXPECT_EQ(post.header("X-Plex-Token"), pms.token.toUtf8());
    ASSERT_EQ(pms.collections().size(), 1);
    EXPECT_TRUE(pms.collections()[0].smart);
    EXPECT_EQ(runTask(client.collections(key)),
              (QList<PMSClient::CollectionEntry>{{QStringLiteral("Top Films"), *created, true}}));

    // The filter address is itself a parameter, so it is encoded as a whole, and its sort value
    // ends up encoded twice: the colon in addedAt:desc first becomes %3A, then the percent sign
    // becomes %25, giving %253A. Encoding it just once would change what the server reads as the
    // filter.
    EXPECT_EQ(
        PMSClient::smartCollectionQuery(QStringLiteral("Top Films"), QStringLiteral("42"),
                                        QStringLiteral("1"), QStringLiteral("abc"), QStringLiteral("t/k")),
        QStringLiteral("type=1&title=Top%20Films&smart=1&sectionId=1&uri=server%3A%2F%2Fabc%2Fcom.plexapp."
                       "plugins.library%2Flibrary%2Fsections%2F1%2Fall%3Ftype%3D1%26label%3D42%26sort%3D"
                       "addedAt%253Adesc&X-Plex-Token=t%2Fk"));

    struct Case {
        Reply reply;
        bool throws;
    };
    // A reply that was accepted but gives no usable key yields an empty result, not an exception.
    // In the third case the second entry has a key, but the first entry is the one that counts. An
    // HTTP refusal does throw.
    const Case cases[] = {
        {Reply::text("not json"), false},
        {Reply::json("{}"), false},
        {Reply::json(R"({"MediaContainer":{"Metadata":[{"title":"x"},{"ratingKey":"9"}]}})"), false},
        {Reply::withStatus(400, "<html>bad</html>"), true}};
    for (const auto& c : cases) {
        pms.script("POST", QStringLiteral("/library/collections"), c.reply);
        const auto call = [&] {
            return runTask(
                client.createSmartCollection(QStringLiteral("T"), label, key, QStringLiteral("m")));
        };
        if (c.throws)
            EXPECT_THROW(call(), PMSClient::PMSError);
        else
            EXPECT_EQ(call(), std::nullopt);
    }
}

TEST_F(PMSLibraryTest, DeletingByTitleTakesTheFirstCollectionOfThatTitle) {
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    // Added before the smart collection of the same title, so it comes first in the list and is
    // the one to go.
    const QString plain = pms.addCollection(key, QStringLiteral("Noir"), {});
    runTask(client.createSmartCollection(QStringLiteral("Noir"), pms.labelId(QStringLiteral("Noir")), key,
                                         pms.machineIdentifier));
    runTask(client.deleteCollection(QStringLiteral("Noir"), key));
    ASSERT_EQ(pms.collections().size(), 1);
    EXPECT_NE(pms.collections()[0].ratingKey, plain);

    pms.server().clearRequests();
    // A title that no collection has is no error: no DELETE is sent and nothing is thrown.
    runTask(client.deleteCollection(QStringLiteral("Absent"), key));
    EXPECT_TRUE(requests("DELETE").isEmpty());
    // The first collection of the title has no key. The search stops there instead of moving on to
    // the second one, which would delete a collection the caller may not have meant.
    answer(QStringLiteral("/library/sections/1/collections"),
           R"({"MediaContainer":{"Metadata":[{"title":"Noir"},{"title":"Noir","ratingKey":"77"}]}})");
    runTask(client.deleteCollection(QStringLiteral("Noir"), key));
    EXPECT_TRUE(requests("DELETE").isEmpty());

    pms.clearScripts();
    // The form with one argument takes the key itself and looks up no title. Here an unknown key
    // does throw, unlike an unknown title above.
    runTask(client.deleteCollection(pms.collections()[0].ratingKey));
    EXPECT_TRUE(pms.collections().isEmpty());
    EXPECT_THROW(runTask(client.deleteCollection(QStringLiteral("404"))), PMSClient::PMSError);
}

TEST_F(PMSLibraryTest, SessionsComeFromTheServersPlaybacks) {
    const QString key = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    const QString film = pms.addItem(key, films + QStringLiteral("/Alpha.mkv"));
    // Gives the item the duration that the session is later expected to report.
    pms.analyse(film);
    FakePlexServer::Session session;
    session.sessionKey = QStringLiteral("27");
    session.ratingKey = film;
    session.state = QStringLiteral("paused");
    session.viewOffset = 1200;
    // The session holds just the key of the film. The file and duration checked below therefore
    // come from the library item, while state and offset come from the playback.
    pms.sessions.append(session);
    const auto sessions = runTask(client.sessions());
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions[0].file, films + QStringLiteral("/Alpha.mkv"));
    EXPECT_EQ(sessions[0].playerState, QStringLiteral("paused"));
    EXPECT_EQ(sessions[0].viewOffsetMs, 1200);
    EXPECT_EQ(sessions[0].durationMs, pms.analysedDuration);
    EXPECT_EQ(runTask(client.item(film))->file, films + QStringLiteral("/Alpha.mkv"));
}

} // namespace
} // namespace qm::test
