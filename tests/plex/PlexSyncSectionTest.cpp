// One section's reconcile against the fake server on real folders: the index wait, the stale purge and
// its deferral, the empty-trash fallback, the analysis throttles and the orphan show shells.
#include "PlexSyncFixture.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;

class PlexSyncSectionTest : public PlexSyncFixture {
  protected:
    int polls() const {
        int n = 0;
        for (Millis pause : clock.pauses(Millis(5000)))
            if (pause == PlexSyncCoordinator::kIndexPoll) ++n;
        return n;
    }
    QString scanLine(const QString& mount, const QString& reasons) const {
        return QStringLiteral("[sync] requested Plex library scan for ") + mount + QStringLiteral(" (") +
               reasons + u')';
    }
};

TEST_F(PlexSyncSectionTest, MissingFilesAreScannedForAndWaitedFor) {
    filmsSection();
    addFilm(1);
    addFilm(2);
    pms.scanDelay = Millis(6000); // longer than a pause the driver moves over: only the polls move time
    EXPECT_FALSE(pass());
    EXPECT_TRUE(lines.contains(scanLine(films, QStringLiteral("2 missing from index"))));
    EXPECT_NE(pms.itemByFileName(filmName(1)), nullptr);
    EXPECT_NE(pms.itemByFileName(filmName(2)), nullptr);
    EXPECT_EQ(polls(), 3); // indexed 6 s after the scan: read again at 2, 4 and 6 s

    // A file Plex never indexes: read every 2 s until 90 s have passed, then a retry.
    addFilm(3, /*onDisk=*/false);
    const Millis start = clock.monotonic();
    EXPECT_TRUE(pass());
    EXPECT_EQ(polls(), 3 + 45);
    EXPECT_GE(clock.monotonic() - start, PlexSyncCoordinator::kIndexDeadline);

    // Nothing missing, but the folder's contents changed: one scan, no wait.
    library.remove(filmName(3));
    applied.movieVisibleChanged = true;
    lines.clear();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(lines.contains(scanLine(films, QStringLiteral("mount changed"))));
    EXPECT_EQ(polls(), 3 + 45);
}

TEST_F(PlexSyncSectionTest, StaleItemsWaitUntilEnoughIsIndexedThenGo) {
    const QString section = filmsSection();
    addFilm(1);
    for (int n : {2, 3, 4})
        addFilm(n, /*onDisk=*/false);
    const QString stale = pms.addItem(section, films + QStringLiteral("/Old (1990) {imdb-tt0999999}.mkv"));

    EXPECT_TRUE(pass());
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] Plex index incomplete for ") + films +
                               QStringLiteral(" (1/4 wanted indexed) \u2014 deferring stale purge")));
    EXPECT_NE(pms.item(stale), nullptr);
    EXPECT_TRUE(requests("DELETE", QStringLiteral("/library/metadata/.*")).isEmpty());

    for (int n : {2, 3, 4})
        touch(films + u'/' + filmName(n));
    lines.clear();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] removed 1 stale item(s) from ") + films));
    EXPECT_EQ(pms.item(stale), nullptr);
    EXPECT_EQ(pms.items(section).size(), 4);
}

TEST_F(PlexSyncSectionTest, PurgeDeferralThresholds) {
    struct Case {
        int indexed, wanted;
        bool warmup, defers;
    };
    const Case cases[] = {{0, 0, false, false}, {4, 10, false, true}, {5, 10, false, false},
                          {6, 10, true, true},  {9, 10, true, false}, {0, 1, true, true}};
    for (const Case& c : cases) {
        sync->warmupUntil = c.warmup ? std::optional(clock.now().addSecs(120)) : std::nullopt;
        EXPECT_EQ(sync->shouldDeferPurge(c.indexed, c.wanted), c.defers)
            << c.indexed << "/" << c.wanted << (c.warmup ? " in warm-up" : "");
    }
    sync->warmupUntil = clock.now(); // the window is over at its end
    EXPECT_FALSE(sync->shouldDeferPurge(6, 10));
}

TEST_F(PlexSyncSectionTest, ARefusedDeletionEmptiesTheTrashAndRetries) {
    const QString section = filmsSection();
    addFilm(1);
    pms.scan(section);
    const QString stale = pms.addItem(section, films + QStringLiteral("/Old (1990) {imdb-tt0999999}.mkv"));
    pms.script("DELETE", QStringLiteral("/library/metadata/") + stale, Reply::withStatus(403));

    EXPECT_TRUE(pass());
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] direct delete refused for 1/1 stale item(s) in ") +
                               films + QStringLiteral(" \u2014 PMS returned HTTP 403")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] emptied trash for ") + films +
                               QStringLiteral(" to clear 1 undeletable item(s)")));
    EXPECT_EQ(requests("PUT", QStringLiteral("/library/sections/%1/emptyTrash").arg(section)).size(), 1);
    EXPECT_EQ(pms.item(stale), nullptr); // its file is not on disk: the scan trashed it, the trash took it
    EXPECT_NE(pms.itemByFileName(filmName(1)), nullptr);
}

TEST_F(PlexSyncSectionTest, AnalysisIsThrottledPerFolderAndPerItem) {
    const QString section = filmsSection();
    for (int n = 1; n <= 7; ++n)
        addFilm(n);
    pms.scan(section);
    // The server takes the requests but never measures the items.
    pms.script("PUT", QStringLiteral("/library/metadata/\\d+/analyze"), Reply::withStatus(200), -1);
    const auto analysed = [&] {
        QStringList keys;
        for (const auto& r : requests("PUT", QStringLiteral("/library/metadata/\\d+/analyze"))) {
            EXPECT_EQ(r.queryValue(QStringLiteral("X-Plex-Token")), pms.token);
            keys.append(r.path.section(u'/', 3, 3));
        }
        forgetRequests();
        return keys;
    };

    sync->warmupUntil = clock.now().addSecs(120);
    clock.inner.advance(Millis(601'000)); // the window is over, and the items are older than 600 s
    pass();
    const QStringList first = analysed();
    EXPECT_EQ(first.size(), 4);
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] asked Plex to analyze item ") + first[0] +
                               QStringLiteral(" again: a version of it has no duration")));

    pass(); // within 600 s of the last look at the folder
    EXPECT_TRUE(analysed().isEmpty());

    clock.inner.advance(Millis(601'000));
    pass();
    const QStringList second = analysed();
    EXPECT_EQ(second.size(), 3);
    for (const QString& key : second)
        EXPECT_FALSE(first.contains(key));

    clock.inner.advance(PlexSyncCoordinator::kAnalyzeAgainAfter);
    pass(); // six hours after the first four, but not yet after the last three
    QStringList third = analysed();
    third.sort();
    QStringList expected = first;
    expected.sort();
    EXPECT_EQ(third, expected);
}

TEST_F(PlexSyncSectionTest, ShowsWithoutAWantedEpisodeGo) {
    const QString section = seriesSection();
    addEpisode(1, 1);
    pms.scan(section);
    const QString keptShow =
        pms.itemByFileName(PMSClient::lastPathComponent(episodeName(1, 1)))->grandparentRatingKey;
    const QString goneEpisode = pms.addItem(section, series + u'/' + episodeName(2, 1));
    const QString goneShow = pms.item(goneEpisode)->grandparentRatingKey;

    EXPECT_FALSE(pass());
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] removed 1 stale item(s) from ") + series));
    EXPECT_TRUE(lines.contains(QStringLiteral("[sync] removed 1 orphan show shell(s) from ") + series));
    EXPECT_EQ(pms.item(goneShow), nullptr);
    EXPECT_NE(pms.item(keptShow), nullptr);
}

// A server that pages its lists (here one item at a time) still shows every episode: no show looks
// orphaned because its episodes came on a later page.
TEST_F(PlexSyncSectionTest, ListsAreReadPageByPageSoNoShowLooksOrphaned) {
    const QString section = seriesSection();
    for (int show = 1; show <= 3; ++show)
        addEpisode(show, 1);
    pms.scan(section);
    pms.pageLimit = 1;
    EXPECT_FALSE(pass());
    EXPECT_TRUE(requests("DELETE", QStringLiteral(".*")).isEmpty());
    EXPECT_EQ(pms.items(section).size(), 6); // three shows, three episodes
}

// The section's episode list fails (500), or answers with a body that does not decode (200, which the
// client reads as an empty list), while its list of shows answers: no show goes.
class NoIndexOfTheSeriesSection : public PlexSyncFixture, public ::testing::WithParamInterface<int> {};

TEST_P(NoIndexOfTheSeriesSection, NoShowGoes) {
    const QString section = seriesSection();
    addEpisode(1, 1);
    pms.scan(section);
    const QString show =
        pms.itemByFileName(PMSClient::lastPathComponent(episodeName(1, 1)))->grandparentRatingKey;
    const int status = GetParam();
    pms.server()
        .onRegex("GET", QStringLiteral("/library/sections/%1/all").arg(section))
        .handle([show, status](const FakeHttpServer::Request& r) {
            if (r.queryValue(QStringLiteral("type")) != QLatin1String("2"))
                return Reply::withStatus(status, "<html>busy</html>");
            return Reply::json(
                QStringLiteral(R"({"MediaContainer":{"Metadata":[{"ratingKey":"%1"}]}})").arg(show).toUtf8());
        });

    EXPECT_TRUE(pass());
    EXPECT_NE(pms.item(show), nullptr);
    EXPECT_TRUE(requests("DELETE", QStringLiteral(".*")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(FailedOrUndecodable, NoIndexOfTheSeriesSection, ::testing::Values(500, 200));

} // namespace
} // namespace qm::test
