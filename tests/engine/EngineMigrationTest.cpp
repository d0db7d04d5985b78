// The one-time removal of the Plex sections of earlier library folders, against the stateful Plex fake.
#include <gtest/gtest.h>

#include "SupervisorFixture.h"
#include "platform/DefaultsStore.h"
#include "support/FakePlexServer.h"

using namespace qm;
using namespace qm::test;

namespace {

class EngineMigration : public SupervisorFixture {
  protected:
    EngineMigration() {
        config->setPmsURLString(plex.baseURL().toString());
        config->setToken(plex.token);
    }
    void migrate() { drive(supervisor->migrateLibraryToFixedPath(false)); }
    bool marked() const { return defaults->boolValue(EngineSupervisor::kDidMigrateKey).value_or(false); }
    int migrationLines() const {
        return int(logLines().count(QStringLiteral("[supervisor] migrated library to fixed location ") +
                                    movie()->mountpoint));
    }

    FakePlexServer plex{&clock};
};

// The library has only ever lived in the data folder here: the migration finds nothing to delete, but it
// still runs once per settings store, and only against a server that answers.
TEST_F(EngineMigration, RunsOnceWhenPlexAnswers) {
    EXPECT_TRUE(supervisor->legacyMountpoints(false).isEmpty());
    plex.script("GET", QStringLiteral("/library/sections"), FakeHttpServer::Reply::withStatus(401));
    migrate();
    EXPECT_FALSE(marked());
    EXPECT_EQ(migrationLines(), 0);

    migrate();
    EXPECT_TRUE(marked());
    EXPECT_EQ(migrationLines(), 1);
    EXPECT_EQ(plex.server().requestCount(), 2);

    migrate(); // a later launch asks Plex nothing
    EXPECT_EQ(plex.server().requestCount(), 2);
    EXPECT_EQ(migrationLines(), 1);
}

TEST_F(EngineMigration, WithoutPlexCredentialsNothingIsAskedOrMarked) {
    config->setToken(QString());
    migrate();
    EXPECT_EQ(plex.server().requestCount(), 0);
    EXPECT_FALSE(marked());
}

// A legacy place that is still a section's folder loses that section; one that is none, or whose lookup
// fails, deletes nothing and does not keep the migration from its end.
TEST_F(EngineMigration, DeletesTheSectionsOfLegacyPlaces) {
    const QString old = dir.path() + QStringLiteral("/Movies/Quillmoor");
    const QString gone = dir.path() + QStringLiteral("/Movies/Dunmarsh");
    const QString stays =
        plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {movie()->mountpoint});
    const QString legacy = plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {old});
    supervisor->reclaimHooks.legacyMountpoints = [&](bool) { return QSet<QString>{old, gone}; };

    migrate();
    ASSERT_EQ(plex.sections().size(), 1);
    EXPECT_EQ(plex.sections()[0].key, stays);
    EXPECT_EQ(plex.server().requestsTo(QStringLiteral("/library/sections/") + legacy).size(), 1);
    EXPECT_TRUE(marked());
}

} // namespace
