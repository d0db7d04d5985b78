// The wave reveal of a staged collection: waves of ready files only, the warm requests, the warm deadline
// and its push-back while Plex plays, and when a flipper stops.
#include "PublishWorld.h"

#include <QJsonArray>

#include "engine/PlayIntentWatching.h"
#include "publish/WaveFlipper.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class WaveFlipperTest : public PublishWorld {
  protected:
    ~WaveFlipperTest() override { setPlaybackActive(false); }

    // A staged list of films 1 to `count`, all in the library, and its flipper.
    void stageFilms(int count) {
        for (int n = 1; n <= count; ++n)
            addFilm(n);
        stage(filmIds(1, count));
    }
    void stage(const QStringList& members) {
        list = subscribe(1, members, true);
        flipper = std::make_unique<WaveFlipper>(list, *catalog, batch, controller, *supervisor);
    }
    bool tick() { return run(flipper->tick(CancelToken())); }
    void ready(int first, int last) {
        for (int n = first; n <= last; ++n)
            engines.filmStatus.ready.insert(filmName(n));
    }
    QSet<QString> revealed() const { return catalog->stagedRevealedIds().value(list.id); }
    QStringList waveLines() const {
        QStringList lines;
        for (const QString& line : logLines())
            if (line.startsWith(QStringLiteral("[supervisor] \"List 1\": wave of "))) lines.append(line);
        return lines;
    }
    // The names of each warm request to one engine, as sent.
    QList<QStringList> warmed(const QString& engine) const {
        QList<QStringList> names;
        for (const auto& call : engines.callsTo(QStringLiteral("control/warm-pending"))) {
            if (call.engine != engine) continue;
            names.append(QStringList());
            for (const QJsonValue& name : call.body.value(QStringLiteral("names")).toArray())
                names.last().append(name.toString());
        }
        return names;
    }
    // The films Plex has been shown.
    int filmsInPlex() const { return int(plex.items(filmSection).size()); }

    std::shared_ptr<EngineSupervisor::ResolveBatchState> batch =
        std::make_shared<EngineSupervisor::ResolveBatchState>();
    std::shared_ptr<EngineSupervisor::StagedWaveController> controller =
        std::make_shared<EngineSupervisor::StagedWaveController>();
    CatalogCollection list;
    std::unique_ptr<WaveFlipper> flipper;
};

TEST_F(WaveFlipperTest, AWaveIsEveryReadyFileOnceEnoughAreReadyAndNeverPartOfThem) {
    stageFilms(80);
    ready(1, 23);
    EXPECT_TRUE(tick());
    EXPECT_TRUE(revealed().isEmpty());
    EXPECT_FALSE(catalog->plexDelivery().contains(list.id));
    EXPECT_EQ(filmsInPlex(), 0);

    ready(24, 30);
    EXPECT_TRUE(tick());
    EXPECT_EQ(waveLines(), QStringList{QStringLiteral("[supervisor] \"List 1\": wave of 30 file(s) → Plex")});
    const QStringList first = filmIds(1, 30);
    EXPECT_EQ(revealed(), QSet<QString>(first.cbegin(), first.cend()));
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::playable);
    EXPECT_FALSE(flipper->firstWave);
    EXPECT_EQ(filmsInPlex(), 30); // the sync pass the wave asked for showed exactly those

    // Later waves need 48 ready files.
    ready(31, 77);
    EXPECT_TRUE(tick());
    EXPECT_EQ(revealed().size(), 30);
    ready(78, 78);
    EXPECT_TRUE(tick());
    EXPECT_EQ(waveLines().last(), QStringLiteral("[supervisor] \"List 1\": wave of 48 file(s) → Plex"));
    EXPECT_EQ(filmsInPlex(), 78);

    // Once the resolve is over the rest goes out only when every one of them is ready.
    controller->resolveDone = true;
    ready(79, 79);
    EXPECT_TRUE(tick());
    EXPECT_EQ(filmsInPlex(), 78);
    ready(80, 80);
    EXPECT_TRUE(tick());
    EXPECT_EQ(waveLines().last(), QStringLiteral("[supervisor] \"List 1\": wave of 2 file(s) → Plex"));
    EXPECT_EQ(filmsInPlex(), 80);

    // Nothing left after the resolve: the flipper stops without a word.
    const int lines = int(logLines().size());
    EXPECT_FALSE(tick());
    EXPECT_EQ(logLines().size(), lines);
}

TEST_F(WaveFlipperTest, AFirstWaveOfFewerFilesGoesOutOnlyWhenTheResolveIsDoneAndAllAreReady) {
    stageFilms(23);
    ready(1, 23);
    EXPECT_TRUE(tick());
    EXPECT_TRUE(revealed().isEmpty());
    controller->resolveDone = true;
    EXPECT_TRUE(tick());
    EXPECT_EQ(waveLines(), QStringList{QStringLiteral("[supervisor] \"List 1\": wave of 23 file(s) → Plex")});

    // A later pass over the same staged list starts after its first wave.
    WaveFlipper later(list, *catalog, batch, controller, *supervisor);
    EXPECT_FALSE(later.firstWave);
}

TEST_F(WaveFlipperTest, FilesThatNeverGetReadyGoOutAtTheWarmDeadline) {
    stageFilms(10);
    ready(1, 9);
    engines.filmStatus.unready.insert(filmName(10));
    controller->resolveDone = true;
    EXPECT_TRUE(tick());
    clock.inner.advance(600s);
    EXPECT_TRUE(tick()); // exactly 600 s: not yet
    EXPECT_TRUE(revealed().isEmpty());
    clock.inner.advance(1ms);
    EXPECT_FALSE(tick());
    EXPECT_TRUE(logged(
        QStringLiteral("[supervisor] warm deadline — publishing 10 file(s) with incomplete probe cache")));
    EXPECT_EQ(waveLines(), QStringList{QStringLiteral("[supervisor] \"List 1\": wave of 10 file(s) → Plex")});
    EXPECT_EQ(filmsInPlex(), 10);
}

TEST_F(WaveFlipperTest, WhilePlexPlaysTheWarmDeadlineKeepsMovingAway) {
    stageFilms(5);
    engines.filmStatus.answering = false; // nothing is ever ready
    controller->resolveDone = true;
    setPlaybackActive(true);
    auto task =
        startTask(WaveFlipper::run(list, catalog.get(), batch, controller, supervisor.get(), CancelToken()));
    ASSERT_TRUE(runUntil([&] { return now() >= 300s; }));
    const Millis lastSeen = now(); // the tick of this moment saw the playback
    setPlaybackActive(false);
    ASSERT_TRUE(runUntil([&] { return task.done(); }));
    EXPECT_GT(now(), lastSeen + 600s);
    EXPECT_LE(now(), lastSeen + 603s);
    EXPECT_TRUE(logged(
        QStringLiteral("[supervisor] warm deadline — publishing 5 file(s) with incomplete probe cache")));
}

TEST_F(WaveFlipperTest, EnginesAreAskedToWarmTheirOwnPendingFilesAtMostEveryTenSeconds) {
    addFilm(1);
    addFilm(2);
    addEpisode(1, 1, 1);
    addEpisode(1, 1, 2);
    LibraryTitle unresolved = addEpisode(1, 1, 3);
    unresolved.url.clear();
    store->upsert(unresolved);
    stage({filmId(1), showId(1), filmId(2), showId(2)});
    catalog->markRevealed({episodeKeyOf(1, 1, 2)}, list.id);

    const QList<WaveFlipper::Unrevealed> expected = {
        {filmId(1), {filmName(1)}, {}},
        {episodeKeyOf(1, 1, 1), {}, {episodeName(1, 1, 1)}},
        {filmId(2), {filmName(2)}, {}},
    };
    EXPECT_EQ(flipper->unrevealed(), expected);

    EXPECT_TRUE(tick());
    EXPECT_EQ(warmed(QStringLiteral("films")), (QList<QStringList>{{filmName(1), filmName(2)}}));
    EXPECT_EQ(warmed(QStringLiteral("series")), (QList<QStringList>{{episodeName(1, 1, 1)}}));
    clock.inner.advance(9s);
    EXPECT_TRUE(tick());
    EXPECT_EQ(warmed(QStringLiteral("films")).size(), 1);
    clock.inner.advance(1s);
    EXPECT_TRUE(tick());
    EXPECT_EQ(warmed(QStringLiteral("films")).size(), 2);
    EXPECT_EQ(warmed(QStringLiteral("series")).size(), 2);

    // Ready on the wrong engine does not count.
    engines.filmStatus.ready.unite({filmName(1), filmName(2), episodeName(1, 1, 1)});
    controller->resolveDone = true;
    EXPECT_TRUE(tick());
    EXPECT_FALSE(revealed().contains(filmId(1)));
    // The series' own id reveals every episode of it: the films are all that is left, and they are ready.
    catalog->markRevealed({showId(1)}, list.id);
    EXPECT_EQ(flipper->unrevealed(), (QList<WaveFlipper::Unrevealed>{expected[0], expected[2]}));
    EXPECT_TRUE(tick());
    EXPECT_TRUE(revealed().contains(filmId(2)));
    EXPECT_FALSE(tick());
    EXPECT_EQ(warmed(QStringLiteral("films")).size(), 2);
}

TEST_F(WaveFlipperTest, AFlipperStopsOnceItsCollectionIsCancelledOrUnstaged) {
    stage({filmId(1)});
    EXPECT_TRUE(tick()); // nothing resolved yet, but the resolve goes on
    addFilm(1);
    ready(1, 1);
    batch->cancelled.insert(list.id);
    EXPECT_FALSE(tick());
    batch->cancelled.clear();
    catalog->unstage(list.id);
    EXPECT_FALSE(tick());
    EXPECT_TRUE(waveLines().isEmpty());
}

} // namespace
} // namespace qm::test
