// A collection's run: films and shows resolved into the library, verdicts applied to the catalog store,
// transient failures paused and deferred, the backfill of freed places, the log lines and the activity
// event, and a run cancelled in the middle.
#include <gtest/gtest.h>

#include <QFile>

#include "PassWorld.h"
#include "resolvepasses/CollectionResolve.h"

using namespace qm;
using namespace std::chrono_literals;
using Reply = qm::test::FakeHttpServer::Reply;

namespace {

// Runs whole CollectionResolve passes against fake servers, real catalog and library stores and a
// test clock, then checks what each pass left behind. A test scripts films or shows, publishes a
// list into the catalog store, and calls resolve(), which builds a Setup and drives the pass to
// its end. Resolved titles come back through onResolved, which records them and puts them in the
// library while the pass is still working. Verdicts reach the catalog store, so the checks read
// the stores, the result, the log lines and the request counts together. Scripting has to come
// before resolve(), since the run is over when it returns.
struct CollectionResolveTest : test::PassWorld {
    // Titles in the order the pass handed them over, added up over all onResolved calls of a test.
    // Comparing it with result.resolved therefore checks order as well as content.
    QList<LibraryTitle> delivered;

    // The Setup holds raw pointers to stores the fixture owns, and its callback captures the
    // fixture, so it must not outlive the test. The default token is a fresh one that nobody else
    // can cancel. Tests change single fields of the returned Setup before passing it to resolve().
    CollectionResolve::Setup setupFor(const CatalogCollection& collection,
                                      CancelToken token = CancelToken()) {
        CollectionResolve::Setup s;
        s.collection = collection;
        s.addon = addon();
        s.ranker = ranker;
        s.store = library.get();
        s.catalogStore = catalog.get();
        s.log = passLogger();
        // What the supervisor does with each title: into the library.
        s.onResolved = [this](const QList<LibraryTitle>& titles) {
            for (const LibraryTitle& t : titles) {
                delivered.append(t);
                library->upsert(t);
            }
        };
        s.env = passEnv(std::move(token));
        s.activity = activity.get();
        return s;
    }
    // The pass is a local object, and run() drives its task to the end before the function
    // returns, so the task never outlives the object it works on.
    CollectionResolve::Result resolve(CollectionResolve::Setup setup) {
        CollectionResolve pass(std::move(setup));
        return run(pass.run());
    }
    CollectionResolve::Result resolve(const CatalogCollection& collection) {
        return resolve(setupFor(collection));
    }

    // Reads the members as the store has them now. The collection passed in is the copy taken at
    // publish time and gives only the id; its own itemImdbIds still show the list before the run.
    // The list must exist in the store, as the lookup is dereferenced unchecked.
    QStringList items(const CatalogCollection& collection) const {
        return catalog->collection(collection.id)->itemImdbIds;
    }
    // Counts every catalog page asked of Cinemeta, whatever its type or offset and whether or not
    // it brought anything new. Metadata requests have other paths and don't count.
    int catalogPages() {
        int n = 0;
        for (const auto& r : cinemeta.server().requests())
            if (r.path.startsWith(QStringLiteral("/catalog/"))) ++n;
        return n;
    }
    // The raw body of a catalog page, for tests that script replies one by one instead of using
    // setCatalog. With no ids it is a valid page with an empty "metas" array, not an error.
    static QByteArray page(const QStringList& ids) {
        QJsonArray metas;
        for (const QString& id : ids)
            metas.append(catalogEntry(id));
        return QJsonDocument(QJsonObject{{QStringLiteral("metas"), metas}}).toJson();
    }
};

} // namespace

TEST_F(CollectionResolveTest, NothingPendingLogsStartAndEndAndFetchesNothing) {
    // The list has a catalog source but no members. With nothing pending the run ends before the
    // backfill, so even an empty list doesn't make it fetch a page.
    const auto list = publish(1, catalogSource(), {});
    const auto result = resolve(list);
    EXPECT_TRUE(result.resolved.isEmpty());
    EXPECT_EQ(passLog,
              (QStringList{QStringLiteral("[supervisor] resolve \"List 1\": 0 pending"),
                           QStringLiteral("[supervisor] \"List 1\" done \u2014 0 resolved, 0 extra pages "
                                          "(nothing was pending)")}));
    EXPECT_EQ(catalogPages(), 0);
    EXPECT_TRUE(activity->events().isEmpty());
}

TEST_F(CollectionResolveTest, FilmsResolveIntoTheLibraryAndAConfirmedNoStreamIsKeptInAManualList) {
    goodFilm(1);
    goodFilm(2);
    barrenFilm(3);
    const auto list = publish(1, CollectionSource::manual(), {filmId(1), filmId(2), filmId(3)});
    const auto result = resolve(list);

    ASSERT_EQ(result.resolved.size(), 2);
    EXPECT_EQ(delivered, result.resolved);
    EXPECT_EQ(result.failed, 1);
    // Film 3 counts in failed alone, because the Setup named no protected ids.
    EXPECT_TRUE(result.protectedFailed.isEmpty());
    for (int n : {1, 2}) {
        EXPECT_TRUE(library->titlesByImdb().contains(filmId(n))) << n;
        EXPECT_TRUE(catalog->isVetted(filmId(n))) << n;
    }
    EXPECT_TRUE(catalog->isCoolingDown(filmId(3)));
    EXPECT_EQ(items(list), list.itemImdbIds); // a manual list keeps it
    const QString q = QStringLiteral("\"List 1\"");
    // The whole log is compared, not searched, so an extra line or another order fails too:
    // pending count, verdicts, what became of the titles, then the closing totals.
    EXPECT_EQ(
        passLog,
        (QStringList{QStringLiteral("[supervisor] resolve ") + q + QStringLiteral(": 3 pending"),
                     QStringLiteral("[resolve] no-stream verdict(s) in ") + q + QStringLiteral(" \u2014 ") +
                         filmId(3) + QStringLiteral(":saw0"),
                     QStringLiteral("[supervisor] 1 title(s) in ") + q +
                         QStringLiteral(" have no source \u2014 kept, shown as \"No playable source found\""),
                     QStringLiteral("[supervisor] ") + q +
                         QStringLiteral(" done \u2014 2 resolved, 0 extra pages")}));
    // One event for the run, not one per film: the two films share the detail "2 titles added to
    // Plex", and the failed one isn't mentioned.
    ASSERT_EQ(activity->events().size(), 1);
    const auto& event = activity->events().first();
    EXPECT_EQ(event.kind, ActivityLog::Event::Kind::Added);
    EXPECT_EQ(event.title, QStringLiteral("List 1"));
    EXPECT_EQ(event.detail, QStringLiteral("2 titles added to Plex"));
    EXPECT_EQ(event.imdb, std::nullopt);
}

TEST_F(CollectionResolveTest, ACatalogListDropsANoStreamTitleAndFillsItsPlaceFromTheNextPage) {
    goodFilm(1);
    barrenFilm(2);
    goodFilm(3);
    // Further down the catalog: the dropped title again (never re-added), then a new one.
    cinemeta.setCatalog(
        QStringLiteral("movie"), QStringLiteral("top"),
        {catalogEntry(filmId(1)), catalogEntry(filmId(2)), catalogEntry(filmId(2)), catalogEntry(filmId(3))});
    // The last argument is the list's size limit. Both places are taken at the start; dropping
    // film 2 frees one. The next page starts at offset 2, where film 2 appears again and is passed
    // over, so film 3 is the "+1" that fills the list to 2 of 2.
    const auto list = publish(1, catalogSource(), {filmId(1), filmId(2)}, 2);
    const auto result = resolve(list);

    EXPECT_EQ(result.resolved.size(), 2);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(items(list), (QStringList{filmId(1), filmId(3)}));
    EXPECT_EQ(catalog->metaCache().value(filmId(3)).name, QStringLiteral("Entry ") + filmId(3));
    EXPECT_TRUE(
        passLogged(QStringLiteral("[supervisor] removed 1 title(s) from \"List 1\" \u2014 no source found")));
    EXPECT_TRUE(passLogged(QStringLiteral("[supervisor] backfill page 1: +1 in \"List 1\"")));
    EXPECT_EQ(passLog.last(),
              QStringLiteral("[supervisor] \"List 1\" done \u2014 2 resolved, 1 extra pages"));
    EXPECT_EQ(catalogPages(), 1); // then the list is full
    EXPECT_EQ(cinemeta.server().requestsTo(QStringLiteral("/catalog/movie/top/skip=2.json")).size(), 1);
}

TEST_F(CollectionResolveTest, MembersTakenOffOrAddedElsewhereDuringARunStaySo) {
    goodFilm(1);
    barrenFilm(2);
    goodFilm(3);
    const auto list = publish(1, catalogSource(), {filmId(1), filmId(2), filmId(3)});
    auto setup = setupFor(list);
    // Keeps the fixture's callback before it is replaced, so the new one can still store the
    // titles first and then act as the user would.
    const auto deliver = setup.onResolved;
    // While the films resolve, the user takes film 3 off the list and a refresh of the list adds film 9;
    // the run's own removal of film 2 must change nothing else.
    setup.onResolved = [&](const QList<LibraryTitle>& titles) {
        deliver(titles);
        // Makes the edits once, right after the first film is delivered. Without the guard a later
        // delivery would repeat them.
        if (delivered.size() != 1) return;
        catalog->removeTitle(filmId(3), list.id);
        CatalogMeta added;
        added.id = filmId(9);
        added.name = QStringLiteral("Entry ") + filmId(9);
        catalog->addTitles({added}, list.id);
    };
    const auto result = resolve(setup);

    EXPECT_EQ(result.failed, 1);
    // Writing back the membership the run started with would return film 3 and lose film 9. The
    // expected result holds only if the removal of film 2 is applied to the list as it is at that
    // moment.
    EXPECT_EQ(items(list), (QStringList{filmId(1), filmId(9)}));
}

TEST_F(CollectionResolveTest, MembersAddedElsewhereDuringARunTakeRoomFromTheBackfill) {
    goodFilm(1);
    barrenFilm(2);
    goodFilm(4);
    cinemeta.setCatalog(QStringLiteral("movie"), QStringLiteral("top"),
                        {catalogEntry(filmId(1)), catalogEntry(filmId(2)), catalogEntry(filmId(4))});
    // The limit is 2 again. Film 9 joins during the run, so the list goes from 1, 2 to 1, 2, 9
    // and, once film 2 is dropped, to 1, 9. That is already full, although the run itself removed
    // a title, so film 4 on the catalog page must stay untouched.
    const auto list = publish(1, catalogSource(), {filmId(1), filmId(2)}, 2);
    auto setup = setupFor(list);
    const auto deliver = setup.onResolved;
    // A refresh of the list adds film 9 while the run works: with film 2 dropped the list is full again.
    setup.onResolved = [&](const QList<LibraryTitle>& titles) {
        deliver(titles);
        CatalogMeta added;
        added.id = filmId(9);
        added.name = QStringLiteral("Entry ") + filmId(9);
        catalog->addTitles({added}, list.id);
    };
    resolve(setup);

    EXPECT_EQ(items(list), (QStringList{filmId(1), filmId(9)}));
    EXPECT_EQ(catalogPages(), 0);
    EXPECT_EQ(streamRequests(filmId(4)), 0); // no title is resolved for a place the list does not have
}

TEST_F(CollectionResolveTest, WhileTheCatalogDoesNotAnswerEveryVerdictIsHeld) {
    barrenFilm(1);
    barrenFilm(2);
    // The films' empty stream lists look like real no-stream verdicts. With the probes failing
    // too, they can't be told from an outage, so no film is dropped, cooled down or counted as
    // failed.
    probesFail();
    const auto list = publish(1, catalogSource(), {filmId(1), filmId(2)});
    const auto result = resolve(list);

    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(items(list), list.itemImdbIds);
    EXPECT_FALSE(catalog->isCoolingDown(filmId(1)));
    EXPECT_TRUE(passLogged(QStringLiteral("[resolve] holding 2 no-source verdict(s) in \"List 1\" \u2014 the "
                                          "source provider is not answering")));
    EXPECT_TRUE(passLogged(
        QStringLiteral("[supervisor] \"List 1\": 2 title(s) held for a later pass (0 service-busy, "
                       "2 unconfirmed no-stream) \u2014 kept in collection")));
}

TEST_F(CollectionResolveTest, TransientFailuresPauseFrom4To60SecondsAndTheThirdDefersATitle) {
    busyFilm(1);
    busyFilm(2);
    busyFilm(3);
    // Each page brings one title when the one before is deferred.
    cinemeta.server()
        .onRegex("GET", QStringLiteral("/catalog/movie/top/.*"))
        .replies({Reply::json(page({filmId(2)})), Reply::json(page({filmId(3)})), Reply::json(page({}))});
    // One member with room for three. A deferred title keeps its place, so film 1 leaves two free
    // and each of the first two pages brings one more busy film. The list is then full, which is
    // why the run reports 2 extra pages and the empty third reply isn't needed.
    const auto list = publish(1, catalogSource(), {filmId(1)}, 3);
    const auto result = resolve(list);

    // Two pauses per title, none after a title's third failure; consecutive passes keep doubling.
    std::vector<double> pauses;
    for (double s : pausesUpTo(60s))
        if (s >= 4) pauses.push_back(s);
    // Three films with two pauses each make six. The delay doubles from 4 and isn't reset when the
    // next film comes in: film 1 waits 4 and 8, film 2 waits 16 and 32, and film 3 would wait 64
    // but is held to 60 both times.
    EXPECT_EQ(pauses, (std::vector<double>{4, 8, 16, 32, 60, 60}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(streamRequests(filmId(n)), 3) << n;
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(items(list), (QStringList{filmId(1), filmId(2), filmId(3)})); // busy titles stay
    const QString q = QStringLiteral("\"List 1\"");
    EXPECT_EQ(passLog.count(QStringLiteral("[supervisor] 1 transient failure(s) in ") + q +
                            QStringLiteral(" \u2014 backing off, will retry")),
              6);
    EXPECT_EQ(passLog.count(QStringLiteral("[supervisor] 1 transient failure(s) in ") + q +
                            QStringLiteral(" \u2014 1 deferred to next pass")),
              3);
    EXPECT_TRUE(passLogged(QStringLiteral("[supervisor] pausing 60s before retry (service busy)")));
    EXPECT_TRUE(passLogged(QStringLiteral("[supervisor] ") + q +
                           QStringLiteral(": 3 title(s) held for a later pass (3 service-busy, 0 unconfirmed "
                                          "no-stream) \u2014 kept in collection")));
    EXPECT_EQ(passLog.last(),
              QStringLiteral("[supervisor] ") + q +
                  QStringLiteral(" done \u2014 0 resolved, 2 extra pages (3 held for a later pass)"));
    EXPECT_TRUE(activity->events().isEmpty());
}

TEST_F(CollectionResolveTest, ACoolingTitleIsSkippedAndDroppedUnlessProtected) {
    barrenFilm(1);
    barrenFilm(2);
    goodFilm(3);
    catalog->markFailed(filmId(1));
    catalog->markFailed(filmId(2));
    // Films 1 and 2 are cooling down before the run starts, so they differ only in the protection
    // given to film 2 below.
    const auto list = publish(1, catalogSource(), {filmId(1), filmId(2), filmId(3)});
    auto setup = setupFor(list);
    setup.protectedIds = {filmId(2)};
    const auto result = resolve(setup);

    EXPECT_EQ(streamRequests(filmId(1)), 0);
    EXPECT_EQ(streamRequests(filmId(2)), 1); // protected: worked anyway
    EXPECT_EQ(items(list), (QStringList{filmId(2), filmId(3)}));
    // Neither cooling film counts here: film 1 was dropped without being tried, and film 2's new
    // failure is reported in protectedFailed instead. Its place in the list is kept, and the log
    // counts it as held.
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(result.protectedFailed, QSet<QString>{filmId(2)});
    EXPECT_EQ(result.resolved.size(), 1);
    EXPECT_TRUE(passLogged(
        QStringLiteral("[supervisor] \"List 1\": 1 title(s) held for a later pass (0 service-busy, "
                       "1 unconfirmed no-stream) \u2014 kept in collection")));
}

TEST_F(CollectionResolveTest, AFilmOnlyInCinemasIsMarkedSoAndNotWorkedAgain) {
    knownFilm(1);
    torrentio.setStreams(QStringLiteral("movie"), filmId(1),
                         {torrentioRow(QStringLiteral("Film.1.2019.HDCAM.x264-REC.mkv"), 2 * kGB)});
    const auto list = publish(1, CollectionSource::manual(), {filmId(1)});
    const auto result = resolve(list);

    EXPECT_TRUE(result.resolved.isEmpty());
    EXPECT_EQ(streamRequests(filmId(1)), 1);
    // An exact comparison works because the mark is stamped from the test's clock, not the
    // system's.
    EXPECT_EQ(catalog->metaCache().value(filmId(1)).onlyInCinemasAt, clock.now());
    EXPECT_EQ(catalog->metaCache().value(filmId(1)).year, QStringLiteral("2019"));
    EXPECT_TRUE(catalog->isUnreleased(filmId(1))); // for the next 12 hours
}

TEST_F(CollectionResolveTest, ShowsGoOneAfterAnotherAndTheirVerdictsApply) {
    const QString progressing = QStringLiteral("tt0300001"), waiting = QStringLiteral("tt0300002"),
                  unknown = QStringLiteral("tt0300003");
    for (const QString& id : {progressing, waiting, unknown})
        metaOf(id, QStringLiteral("series"));
    // A series record with a single episode, S01E01. Its release date against the test clock
    // decides whether the show has anything to resolve yet.
    const auto showMeta = [](const QString& name, const char* released) {
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("year"), QStringLiteral("2021")},
                           {QStringLiteral("videos"),
                            QJsonArray{QJsonObject{{QStringLiteral("season"), 1},
                                                   {QStringLiteral("episode"), 1},
                                                   {QStringLiteral("released"), QLatin1String(released)}}}}};
    };
    cinemeta.setMeta(QStringLiteral("series"), progressing, showMeta(QStringLiteral("Harbor"), "2025-01-01"));
    cinemeta.setMeta(QStringLiteral("series"), waiting, showMeta(QStringLiteral("Later"), "2026-06-01"));
    torrentio.setStreams(QStringLiteral("series"), progressing + QStringLiteral(":1:1"),
                         {torrentioRow(QStringLiteral("Harbor.S01E01.1080p.WEB-DL.x264-GRP.mkv"), kGB)});
    // The three shows end differently: the first has an aired episode with a stream, the second
    // has a record but nothing aired, and the third has no Cinemeta record. Only the first is
    // resolved and only the third fails; the waiting show counts as neither.
    const auto list = publish(1, CollectionSource::manual(), {progressing, waiting, unknown});
    const auto result = resolve(list);

    ASSERT_EQ(result.resolved.size(), 1);
    EXPECT_EQ(delivered, result.resolved);
    EXPECT_EQ(result.resolved.first().seriesImdbId, progressing);
    EXPECT_TRUE(catalog->isVetted(progressing));
    EXPECT_TRUE(catalog->isCoolingDown(unknown));
    EXPECT_EQ(result.failed, 1);
    const QString q = QStringLiteral("\"List 1\"");
    EXPECT_EQ(passLog.count(QStringLiteral("[resolve] series 2/3: Title ") + waiting), 1); // once per run
    // The log takes the show's name from the list's own metadata, "Title" and the id, not "Harbor"
    // from the Cinemeta record.
    EXPECT_TRUE(passLogged(QStringLiteral("[resolve] series 1/3: Title ") + progressing));
    EXPECT_TRUE(passLogged(QStringLiteral("[resolve] series no-listing verdict(s) in ") + q +
                           QStringLiteral(": ") + unknown));
    EXPECT_TRUE(passLogged(QStringLiteral("[supervisor] 1 series title(s) in ") + q +
                           QStringLiteral(" have no Cinemeta record \u2014 kept, shown as unavailable")));
    EXPECT_EQ(activity->events().first().detail, QStringLiteral("1 title added to Plex"));
}

TEST_F(CollectionResolveTest, ARunCancelledInTheMiddleLeavesTheStoresConsistent) {
    QStringList ids;
    for (int n = 1; n <= 8; ++n) {
        goodFilm(n);
        ids << filmId(n);
    }
    const auto list = publish(1, catalogSource(), ids);
    CancelToken token;
    // The Setup gets a copy of the token, while the callback cancels the original. The test relies
    // on both sharing one state.
    auto setup = setupFor(list, token);
    const auto deliver = setup.onResolved;
    setup.onResolved = [&](const QList<LibraryTitle>& titles) {
        deliver(titles);
        // Compares with exactly 2, which works as long as titles are delivered one at a time. A
        // jump from 1 to 3 would never cancel the run, and the upper bound below would then fail.
        if (delivered.size() == 2) token.cancel();
    };
    const auto result = resolve(setup);

    // What resolved before the cancellation is in the library and vetted; nothing else changed.
    EXPECT_EQ(result.resolved, delivered);
    EXPECT_GE(delivered.size(), 2);
    // Only a range is checked, because films already being worked when the token is cancelled may
    // still be delivered. Fewer than 8 shows that the cancellation really stopped the run.
    EXPECT_LT(delivered.size(), 8);
    for (const QString& id : ids) {
        const bool stored = library->titlesByImdb().contains(id);
        EXPECT_EQ(catalog->isVetted(id), stored) << id.toStdString();
        EXPECT_FALSE(catalog->isCoolingDown(id)) << id.toStdString();
    }
    // Unfinished films are no verdict: all eight stay in the list, in order, and none is cooling
    // down.
    EXPECT_EQ(items(list), ids);
    EXPECT_EQ(passLog.last(), QStringLiteral("[supervisor] \"List 1\" done \u2014 %1 resolved, 0 extra pages")
                                  .arg(delivered.size()));

    // The files say the same.
    library->waitForPendingWrites();
    // Both stores write their files in the background. Reading before these waits end could find
    // an older state.
    catalog->waitForPendingWrites();
    // New store objects load from disk, so these checks can't be met by what the first stores hold
    // in memory. The two files must also agree with each other: a film is vetted in one exactly
    // when it is stored in the other.
    LibraryStore reread(library->fileURL(), clock);
    EXPECT_EQ(reread.titles().size(), delivered.size());
    CatalogStore catalogAgain(dir.filePath(QStringLiteral("data")), clock);
    for (const QString& id : ids)
        EXPECT_EQ(catalogAgain.isVetted(id), reread.titlesByImdb().contains(id)) << id.toStdString();
}
