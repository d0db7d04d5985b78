#include <gtest/gtest.h>

#include "app/AppServices.h"
#include "session/QuillmoorViewModel.h"
#include "app/AppWorld.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

// The launch bootstrap's steps as the services show them, in the order they happened. Steps that change
// nothing observable at once (the health poll, the speed check, the resolve batch) are read at the next
// step that does. The Plex pass is left out of the order: a pruned library asks for one too, and requests
// collapse into one pass.
struct LaunchRecord {
    QStringList events;
    AppWorld* world = nullptr;
    QUuid paused;

    void probe() {
        const auto once = [this](const char* label, bool happened) {
            if (happened && !events.contains(QLatin1String(label))) events << QString::fromLatin1(label);
        };
        once("poll", world->services->viewModel().isPolling());
        once("link check", !world->engine().linkCheckTask.isFinished());
        once("resolve", !world->engine().resolveTasks.isEmpty());
    }
    void note(const char* label) {
        probe();
        if (!events.contains(QLatin1String(label))) events << QString::fromLatin1(label);
    }
    void listen() {
        EngineSupervisor& engine = world->engine();
        CatalogStore& catalog = world->catalog();
        QObject::connect(&engine, &EngineSupervisor::catalogStoreChanged, [this] { note("attach"); });
        QObject::connect(&catalog, &CatalogStore::refreshDeferredUntilChanged, [this] { note("defer"); });
        QObject::connect(&catalog, &CatalogStore::materialisedIdsChanged, [this] { note("materialise"); });
        QObject::connect(&catalog, &CatalogStore::retiredPlexGroupingsChanged, [this] { note("retire"); });
        QObject::connect(&engine, &EngineSupervisor::tvInstanceChanged, [this] { note("reclaim"); });
        QObject::connect(&world->library(), &LibraryStore::titlesChanged, [this] { note("prune"); });
        QObject::connect(&engine, &EngineSupervisor::stateChanged, [this] { note("start"); });
        QObject::connect(&engine, &EngineSupervisor::jobsChanged, [this, &engine] {
            if (!engine.resolvingIds.isEmpty() || !engine.resolveTasks.isEmpty()) note("resolve");
        });
        QObject::connect(&catalog, &CatalogStore::stagingIdsChanged, [this, &catalog] {
            if (!catalog.stagingIds().contains(paused)) note("unstage");
        });
    }
};

// A catalog with a queued Plex collection to retire, a list with members that is not materialised yet, a
// paused list still staged, and a library title no list holds.
void prepareCatalog(LibraryStore& store, CatalogStore& catalog, QUuid paused) {
    store.upsert(libraryTitle("Orphan (2001) {imdb-tt0000099}.mkv"));
    CatalogCollection fresh;
    fresh.id = QUuid::createUuid();
    fresh.name = QStringLiteral("Fresh");
    fresh.source = CollectionSource::manual();
    fresh.itemImdbIds = {QStringLiteral("tt0000001")};
    catalog.upsertCollection(fresh);
    CatalogCollection held;
    held.id = paused;
    held.name = QStringLiteral("Paused");
    held.source = CollectionSource::manual();
    held.itemImdbIds = {QStringLiteral("tt0000002")};
    catalog.upsertCollection(held);
    catalog.materialise(paused, 0, true);
    catalog.setResolvePaused(true, paused);
    catalog.setRetiredPlexGroupings({QStringLiteral("Old list")});
}

TEST(Bootstrap, TheTwelveStepsRunInOrderAndTheEngineStartsOnlyWhenItCan) {
    struct Case {
        const char* name;
        bool token;
        bool key;
        bool starts;
    };
    for (const Case& c :
         {Case{"signed in with a key", true, true, true}, Case{"no Real-Debrid key", true, false, false},
          Case{"no Plex token", false, true, false}}) {
        SCOPED_TRACE(c.name);
        const QUuid paused = QUuid::createUuid();
        LaunchRecord record;
        record.paused = paused;
        app::AppServices::Setup setup;
        setup.uiTest = true;
        setup.afterLaunch = [&record](app::AppServices&) { record.note("after"); };
        AppWorld world(
            [&](AppConfig& config, LibraryStore& store, CatalogStore& catalog) {
                AppWorld::signIn(config, c.key);
                if (!c.token) config.setToken(QString());
                prepareCatalog(store, catalog, paused);
            },
            setup);
        record.world = &world;
        record.listen();
        world.clock.inner.advance(Millis(1000)); // the store's own deferral was made a second ago

        drive(world.services->launch(), world.clock, Millis(400));

        QStringList expected = {
            QStringLiteral("attach"),  QStringLiteral("defer"),   QStringLiteral("materialise"),
            QStringLiteral("retire"),  QStringLiteral("poll"),    QStringLiteral("reclaim"),
            QStringLiteral("prune"),   QStringLiteral("start"),   QStringLiteral("link check"),
            QStringLiteral("unstage"), QStringLiteral("resolve"), QStringLiteral("after")};
        if (!c.starts) expected.removeAll(QStringLiteral("start"));
        // Without a Real-Debrid key there is no stream addon to resolve with: the supervisor starts no batch.
        if (!c.key) expected.removeAll(QStringLiteral("resolve"));
        EXPECT_EQ(record.events, expected);
        EXPECT_TRUE(world.syncLoop->working || world.syncPasses > 0);
        // The queued names were taken before any retirement could end.
        EXPECT_TRUE(world.catalog().retiredPlexGroupings().isEmpty());
        if (c.starts)
            EXPECT_EQ(world.engine().state(), EngineState::failed); // no engine in this build
        else
            EXPECT_EQ(world.engine().state(), EngineState::stopped);

        // Once: a second launch changes nothing.
        record.events.clear();
        drive(world.services->launch(), world.clock, Millis(400));
        EXPECT_TRUE(record.events.isEmpty());
    }
}

} // namespace
} // namespace qm::test
