// The episode picker of a series with two seasons: one episode being found, one ready, one failed, an
// upcoming episode, and the continue row on the episode in flight.
#include <gtest/gtest.h>

#include "app/AppWorld.h"
#include "pickers/EpisodePickerView.h"
#include "pickers/EpisodeRowView.h"
#include "pickers/FakeEpisodeJobs.h"
#include "screens/ScreenShot.h"

namespace qm::test {
namespace {

using pickers::EpisodePickerModel;
using Phase = WatchNowService::Phase;

// The id is built as tt7:season:number, so episode(2, 3, ...) gets "tt7:2:3". The first test keys
// its jobs by the same strings, and a change of the format here would leave those jobs without a
// matching row.
EpisodeMeta episode(int season, int number, const char* title, const char* released) {
    EpisodeMeta e;
    e.id = QStringLiteral("tt7:%1:%2").arg(season).arg(number);
    e.season = season;
    e.episode = number;
    e.title = QString::fromUtf8(title);
    e.released = QString::fromUtf8(released);
    return e;
}

// The picker of a series over the jobs' double, its skeleton loaded.
struct PickerOf {
    // Declared before the view, because members are built in declaration order and the view's
    // constructor is given the finished model.
    EpisodePickerModel* model;
    pickers::EpisodePickerView view;

    // Shows the view and then runs the event loop until the skeleton has arrived, so a test can
    // use the rows as soon as the picker exists. If it never arrives, the expectation fails but
    // the test goes on.
    PickerOf(AppWorld& world, FakeJobs& jobs, const char* id, const char* name, const char* year,
             SeriesSkeleton show)
        : model(made(world, jobs, id, name, year, std::move(show))), view(model) {
        view.show();
        EXPECT_TRUE(spinUntil([&] { return model->skeleton().has_value(); }));
    }
    // Static, because it runs in the initializer list, before the members exist. The model
    // receives the addresses of the jobs and of the world's parts, so both must outlive the
    // picker; the tests declare them first.
    static EpisodePickerModel* made(AppWorld& world, FakeJobs& jobs, const char* id, const char* name,
                                    const char* year, SeriesSkeleton show) {
        CatalogMeta meta;
        meta.id = QString::fromLatin1(id);
        meta.name = QString::fromUtf8(name);
        meta.year = QString::fromLatin1(year);
        EpisodePickerModel::Setup setup;
        setup.clock = &world.clock;
        // The skeleton is captured by value, since the parameter is gone once this call returns
        // and the loader can run later.
        setup.load = [show](QString, CancelToken) -> QCoro::Task<SeriesSkeleton> { co_return show; };
        return new EpisodePickerModel(meta, {&jobs, &world.catalog(), &world.library(), &world.config(), nullptr},
                                      setup);
    }
};

TEST(PickersScreens, EpisodePicker) {
    AppWorld world;
    FakeJobs jobs;
    SeriesSkeleton show;
    show.seriesId = QStringLiteral("tt7");
    // Two episodes in season 1 and five in season 2. The fourth of season 2 has an empty title,
    // and the last is dated months after the others to serve as the upcoming one.
    show.episodes = {episode(1, 1, "Pilot", "2025-01-05T00:00:00.000Z"),
                     episode(1, 2, "The Lighthouse", "2025-01-12T00:00:00.000Z"),
                     episode(2, 1, "Return", "2025-09-01T00:00:00.000Z"),
                     episode(2, 2, "Low Tide", "2025-09-08T00:00:00.000Z"),
                     episode(2, 3, "The Long Night", "2025-09-15T00:00:00.000Z"),
                     episode(2, 4, "", "2025-09-22T00:00:00.000Z"),
                     episode(2, 5, "Harbour Lights", "2026-02-01T00:00:00.000Z")};
    // The key and the first field repeat the id that episode() makes, here for season 2, episode
    // 2.
    jobs.table.insert(QStringLiteral("tt7:2:2"), {QStringLiteral("tt7:2:2"), QStringLiteral("Saltmarsh S2E2"),
                                                  Phase::ready(), {}, {}});
    jobs.table.insert(QStringLiteral("tt7:2:3"), {QStringLiteral("tt7:2:3"), QStringLiteral("Saltmarsh S2E3"),
                                                  Phase::resolving(), {}, {}});
    jobs.table.insert(QStringLiteral("tt7:2:4"), {QStringLiteral("tt7:2:4"), QStringLiteral("Saltmarsh S2E4"),
                                                  Phase::failed(QStringLiteral("No source plays right now")), {}, {}});
    // Index 4 counts from zero over both seasons: 0 and 1 are season 1, so 4 is season 2, episode
    // 3, the episode whose job above is also resolving.
    jobs.target = WatchNowService::ContinueTarget{show.episodes[4], Phase::resolving(), false};

    PickerOf picker(world, jobs, "tt7", "Saltmarsh", "2025", show);
    picker.model->toggleFuture();
    // Indexing the first row needs a loaded skeleton, which the picker's constructor has waited
    // for.
    picker.view.rows()[0]->setHovered(true);
    screens::capture(picker.view, QStringLiteral("episode-picker"));
}

// A long first season of a show with many seasons: the chip strip and the episode list show their
// scroll bars.
TEST(PickersScreens, EpisodePickerOfALongShow) {
    AppWorld world;
    FakeJobs jobs;
    SeriesSkeleton show;
    show.seriesId = QStringLiteral("tt8");
    // Gives 22 episodes in season 1 and 6 in each of the other eleven, 88 in all.
    for (int season = 1; season <= 12; ++season)
        for (int number = 1; number <= (season == 1 ? 22 : 6); ++number)
            show.episodes.push_back(episode(season, number, "Harbour Watch", "2019-03-01T00:00:00.000Z"));
    PickerOf picker(world, jobs, "tt8", "The Long Coast", "2012", show);
    screens::capture(picker.view, QStringLiteral("episode-picker-long"));
}

} // namespace
} // namespace qm::test
