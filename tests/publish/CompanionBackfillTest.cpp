// The companion backfill against the addon and Cinemeta fakes: 1080p companions found for the library's
// 4K films one at a time, with its pace, its sync requests, its lines, and what makes it stop or skip.
#include <gtest/gtest.h>

#include "DutyFixture.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ResolveWorld.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr qint64 kGB = 1'000'000'000;

class CompanionBackfillTest : public ResolveWorld {
  protected:
    void SetUp() override {
        ResolveWorld::SetUp();
        installReleaseNameReader();
        duty = std::make_unique<DutySupervisor>(clock, dir.path(), [this](AppConfig& config) {
            config.setRdKey(kKey);
            config.setStreamAddonOverride(addon().toString());
            config.setQuality(3); // best: 4K first, so companion versions are on
        });
        supervisor().resolveEnvironment = std::make_shared<ResolveEnvironment>(env());
        QObject::connect(duty->store.get(), &LibraryStore::titlesByImdbChanged, duty->store.get(),
                         [this] { syncsAtStore.append(duty->syncPasses); });
    }
    void TearDown() override {
        duty.reset();
        ResolveWorld::TearDown();
    }

    EngineSupervisor& supervisor() { return *duty->supervisor; }
    AppConfig& config() { return *duty->config; }
    static QString filmId(int n) { return QStringLiteral("tt%1").arg(6000000 + n); }
    static QString streamPath(int n) {
        return QStringLiteral("/%1/stream/movie/%2.json")
            .arg(QStringLiteral("realdebrid=") + kKey, filmId(n));
    }

    // A 4K film in the library whose addon lists a 4K and a 1080p release (or only the 4K one).
    void film(int n, bool with1080p = true, const QString& own = QStringLiteral("2160p")) {
        ResolveWorld::film(filmId(n), QStringLiteral("Film %1").arg(n), QStringLiteral("2019"));
        QJsonArray rows{torrentioRow(QStringLiteral("Film.%1.2019.2160p.WEB-DL.x265-G.mkv").arg(n), 20 * kGB,
                                     true, QStringLiteral("4k"))};
        if (with1080p)
            rows.append(torrentioRow(QStringLiteral("Film.%1.2019.1080p.WEB-DL.x264-G.mkv").arg(n), 5 * kGB));
        torrentio.setStreams(QStringLiteral("movie"), filmId(n), rows);
        LibraryTitle t;
        t.name = QStringLiteral("Film %1 (2019) {imdb-%2}.mkv").arg(n).arg(filmId(n));
        t.url = QStringLiteral("http://cdn.example/own/%1.mkv").arg(n);
        t.size = 20 * kGB;
        t.rdFilename = QStringLiteral("Film.%1.2019.%2.WEB-DL.x265-G.mkv").arg(n).arg(own);
        duty->store->upsert(t);
    }
    std::optional<AltStreamVersion> companionOf(int n) const {
        const auto& films = duty->store->titlesByImdb();
        const auto it = films.constFind(filmId(n));
        return it == films.cend() ? std::nullopt : it->altVersion;
    }
    void runBackfill() {
        supervisor().backfillCompanions();
        const TaskHandle task = supervisor().companionBackfillTask;
        drive(task.wait(), clock);
    }
    int pauses() const {
        const auto all = clock.pauses(EngineSupervisor::kCompanionPause);
        return int(std::count(all.cbegin(), all.cend(), EngineSupervisor::kCompanionPause));
    }
    static QString doneLine(int found, int films) {
        return QStringLiteral("[companions] backfill done \u2014 %1/%2 got a 1080p version")
            .arg(found)
            .arg(films);
    }

    std::unique_ptr<DutySupervisor> duty;
    QList<int> syncsAtStore; // the sync passes asked for so far, at each change of the library's films
};

TEST_F(CompanionBackfillTest, TwentyFiveFilmsOneAtATimeWithSyncsAfterEveryTenth) {
    for (int n = 1; n <= 25; ++n)
        film(n);
    syncsAtStore.clear();

    runBackfill();
    EXPECT_EQ(duty->logLines().first(),
              QStringLiteral("[companions] backfilling 1080p versions for 25 movie(s)"));
    EXPECT_TRUE(duty->logged(doneLine(25, 25)));
    EXPECT_EQ(pauses(), 24); // none after the last film
    QList<int> expected;
    for (int stored = 0; stored < 25; ++stored)
        expected.append(stored / 10);
    EXPECT_EQ(syncsAtStore, expected);
    EXPECT_EQ(duty->syncPasses, 3); // after the 10th and 20th, and at the end
    const auto alt = companionOf(7);
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->name, QStringLiteral("Film 7 (2019) {imdb-%1} - 1080p.mkv").arg(filmId(7)));
    EXPECT_EQ(alt->resolveURL, QStringLiteral("http://cdn.example/resolve/realdebrid/{realdebrid-key}/"
                                              "Film.7.2019.1080p.WEB-DL.x264-G.mkv"));
    EXPECT_FALSE(supervisor().companionBackfillTask.id());

    // A second backfill finds every film done.
    runBackfill();
    EXPECT_TRUE(duty->logged(
        QStringLiteral("[companions] backfill: every movie already carries its companion data")));
    EXPECT_EQ(duty->syncPasses, 4);
}

// Only a film still in the library without companion data takes one, and only one that keeps it counts:
// a film that left meanwhile, one whose own release is 1080p (the library drops the companion, so the next
// backfill tries it again), and one without a 1080p release get nothing.
TEST_F(CompanionBackfillTest, OnlyFilmsThatKeepACompanionCount) {
    film(1);
    film(2);
    film(3, true, QStringLiteral("1080p"));
    film(4, false);
    QObject::connect(&torrentio.server(), &FakeHttpServer::requestReceived, duty->store.get(),
                     [this](const QByteArray&, const QString& path) {
                         if (path == streamPath(2))
                             duty->store->remove(
                                 QStringLiteral("Film 2 (2019) {imdb-%1}.mkv").arg(filmId(2)));
                     });

    runBackfill();
    EXPECT_TRUE(duty->logged(doneLine(1, 4)));
    EXPECT_TRUE(companionOf(1));
    EXPECT_FALSE(duty->store->titlesByImdb().contains(filmId(2)));
    EXPECT_FALSE(companionOf(3));
    EXPECT_FALSE(companionOf(4));
}

// One backfill at a time; turning the setting off ends it before its next film, with its summary over the
// whole list; turning it on again starts one for the films still without a companion.
TEST_F(CompanionBackfillTest, TurningTheSettingOffEndsTheBackfillBeforeItsNextFilm) {
    for (int n = 1; n <= 3; ++n)
        film(n);
    const auto stored = [&] {
        return int(companionOf(1).has_value()) + companionOf(2).has_value() + companionOf(3).has_value();
    };
    supervisor().backfillCompanions();
    ASSERT_TRUE(spinUntil([&] { return stored() == 1; }));
    supervisor().backfillCompanions();
    EXPECT_EQ(
        duty->logLines().count(QStringLiteral("[companions] backfilling 1080p versions for 3 movie(s)")), 1);

    config().setCompanionVersions(false);
    supervisor().companionVersionsChanged();
    ASSERT_TRUE(spinUntil([&] { return supervisor().companionBackfillTask.isFinished(); }));
    EXPECT_TRUE(duty->logged(doneLine(1, 3)));
    EXPECT_EQ(stored(), 1);

    config().setCompanionVersions(true);
    supervisor().companionVersionsChanged();
    EXPECT_TRUE(duty->logged(QStringLiteral("[companions] backfilling 1080p versions for 2 movie(s)")));
    drive(supervisor().companionBackfillTask.wait(), clock);
    EXPECT_EQ(stored(), 3);
}

TEST_F(CompanionBackfillTest, WhatStartsNothing) {
    film(1);
    // Companion versions on while the order starts with 1080p: the skip line, no task, no sync.
    config().setQuality(1);
    config().setCompanionVersions(true);
    supervisor().backfillCompanions();
    EXPECT_EQ(
        duty->logLines(),
        QStringList{QStringLiteral("[companions] backfill skipped \u2014 resolution order doesn't prefer 4K, "
                                   "so no title can earn a 1080p companion")});
    EXPECT_TRUE(supervisor().companionBackfillTask.isFinished());
    EXPECT_EQ(duty->syncPasses, 0);

    // No stream addon: nothing at all.
    config().setQuality(3);
    config().setStreamAddonOverride(QString());
    config().setRdKey(QString());
    supervisor().backfillCompanions();
    EXPECT_EQ(duty->logLines().size(), 1);
    EXPECT_TRUE(supervisor().companionBackfillTask.isFinished());
}

} // namespace
} // namespace qm::test
