/*
 * Runs the supervisor's Plex library setup directly, with no engine started, and checks what it
 * leaves on a fake Plex server and in the log. Titles put in the store say which files Plex should
 * show, and sections and items put on the fake say what it has indexed. The tests compare the two
 * through the number of scans asked for and the exact log lines.
 */
#include <QDir>

#include <gtest/gtest.h>

#include "SupervisorFixture.h"
#include "catalog/CatalogStore.h"
#include "support/FakePlexServer.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

// The URL is derived from a hash of the name, so the same name gives the same title on each call
// within a run.
LibraryTitle film(const QString& name) {
    LibraryTitle t;
    t.name = name;
    t.url = QStringLiteral("https://cdn.example/") + QString::number(qHash(name));
    t.size = 1000;
    return t;
}

LibraryTitle episode(int number) {
    // The number is padded to two digits, so 3 gives "S01E03". The name holds folders as well as
    // the file, which lets the restart test cover matching by the last path component.
    LibraryTitle t =
        film(QStringLiteral("Severance (2022) {imdb-tt11280740}/Season 01/Severance - S01E%1.mkv")
                 .arg(number, 2, 10, QLatin1Char('0')));
    t.seriesImdbId = QStringLiteral("tt11280740");
    t.season = 1;
    t.episode = number;
    return t;
}

// The Plex side of an engine start, against the stateful Plex fake.
class EnginePlexSetup : public SupervisorFixture {
  protected:
    // The fake is a member, so it is already built when this body asks for its address and token.
    EnginePlexSetup() {
        config->setPmsURLString(plex.baseURL().toString());
        config->setToken(plex.token);
    }
    void setUpFor(const EngineSupervisor::Instance& instance) {
        // Nothing mounts the library here, so the folder has to be made by hand.
        QDir().mkpath(instance->mountpoint);
        drive(supervisor->ensurePlexLibrary(instance));
    }

    FakePlexServer plex{&clock};
};

TEST_F(EnginePlexSetup, AFirstStartCreatesTheSectionTurnsAnalysisOffAndAsksForAScan) {
    setUpFor(movie());
    ASSERT_EQ(plex.sections().size(), 1);
    const auto& section = plex.sections()[0];
    EXPECT_EQ(section.title, QStringLiteral("Quillmoor"));
    EXPECT_EQ(section.type, QStringLiteral("movie"));
    EXPECT_EQ(section.locations, QStringList{movie()->mountpoint});
    // Shows only that some preferences reached the section, not which ones.
    EXPECT_FALSE(section.prefs.isEmpty());
    EXPECT_EQ(sectionScansAsked(plex), 1);
    // Comparing the whole log also fixes the order: section, then analysis, then scan.
    EXPECT_EQ(
        logLines(),
        (QStringList{QStringLiteral("[supervisor] Plex library verified at ") + movie()->mountpoint,
                     QStringLiteral("[supervisor] disabled heavy Plex scanners for ") + movie()->mountpoint,
                     QStringLiteral("[supervisor] requested Plex re-scan of ") + movie()->mountpoint}));

    // The section is found again, not made twice.
    setUpFor(movie());
    EXPECT_EQ(plex.sections().size(), 1);
}

// Whether a restart asks Plex to scan again: only when a file Plex should show is not indexed. Plex
// indexes a file by its last path component, also an episode's.
TEST_F(EnginePlexSetup, ARestartScansOnlyWhenAnExpectedFileIsNotIndexed) {
    const auto tv = supervisor->makeInstance(EngineInstance::Kind::tv);
    supervisor->setTvInstance(tv);
    for (int n = 1; n <= 3; ++n)
        store->upsert(episode(n));
    store->upsert(film(QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv")));
    store->upsert(film(QStringLiteral("Alien (1979) {imdb-tt0078748}.mkv")));
    CatalogStore catalog(dir.path() + QStringLiteral("/catalog"), clock);
    CatalogCollection staged;
    staged.id = QUuid::createUuid();
    staged.name = QStringLiteral("Space horror");
    staged.source = CollectionSource::stremioCatalog(QStringLiteral("https://addon.example/cfg"),
                                                     QStringLiteral("movie"), QStringLiteral("horror"));
    // The id is that of Alien, which ties the stored film to this collection; Heat belongs to
    // none.
    staged.itemImdbIds = QStringList{QStringLiteral("tt0078748")};
    catalog.upsertCollection(staged);
    catalog.materialise(staged.id, 0, true);
    supervisor->setCatalogStore(&catalog);

    const QString series =
        plex.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"), {tv->mountpoint});
    const QString films =
        plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {movie()->mountpoint});
    for (int n = 1; n <= 3; ++n)
        plex.addItem(series, tv->mountpoint + u'/' + episode(n).name);
    // The held-back film is not expected, so its absence makes no scan.
    plex.addItem(films, movie()->mountpoint + QStringLiteral("/Heat (1995) {imdb-tt0113277}.mkv"));

    setUpFor(tv);
    setUpFor(movie());
    EXPECT_EQ(sectionScansAsked(plex), 0);
    EXPECT_EQ(logLines().count(QStringLiteral(
                  "[supervisor] Plex already indexed 3 file(s) — skipping re-scan on restart")),
              1);
    // The store holds two films, but Alien is held back, so one file is expected and one is found.
    EXPECT_EQ(logLines().count(QStringLiteral(
                  "[supervisor] Plex already indexed 1 file(s) — skipping re-scan on restart")),
              1);

    // One episode more than Plex knows: a scan.
    store->upsert(episode(4));
    setUpFor(tv);
    // The count was 0 after both earlier setups, so this one scan comes from the fourth episode,
    // with four expected and three indexed.
    EXPECT_EQ(sectionScansAsked(plex), 1);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] requested Plex re-scan of ") + tv->mountpoint));
    // The catalog is local to this test, so its writes are finished before it goes out of scope.
    catalog.waitForPendingWrites();
}

TEST_F(EnginePlexSetup, PlexDownOrNotSetUpSkipsTheSetup) {
    plex.script("GET", QStringLiteral("/library/sections"), FakeHttpServer::Reply::withStatus(500), 1);
    setUpFor(movie());
    // The failed lookup ends the setup: no section, analysis or scan line follows.
    EXPECT_EQ(logLines(),
              QStringList{QStringLiteral("[supervisor] library setup skipped: PMS returned HTTP 500")});

    config->setToken(QString());
    setUpFor(movie());
    // The one line is still that of the HTTP 500; without a token the setup ends silently.
    EXPECT_EQ(logLines().size(), 1);
    EXPECT_TRUE(plex.sections().isEmpty());
}

} // namespace
