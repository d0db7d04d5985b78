/*
 * Checks the episode picker at three levels: the text functions for a row, the model that chooses
 * season, episodes and actions, and the widgets drawn from it. Each Picker wires a real model to
 * FakeJobs, whose table stands in for running jobs, and to a loader that hands back a ready
 * skeleton. Tests change the table, which emits changed(), then read the model's answers or the
 * calls the double recorded. View tests release the model to the view, and process events before
 * they read widgets that depend on a changed job or an opened fold.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QJsonObject>
#include <QTest>

#include "app/AppWorld.h"
#include "pickers/EpisodePickerModel.h"
#include "pickers/EpisodePickerView.h"
#include "pickers/EpisodeRowView.h"
#include "pickers/FakeEpisodeJobs.h"
#include "support/FakeStremioAddon.h"
#include "ui/ShownAsItIs.h"

namespace qm::test {
namespace {

using pickers::EpisodePickerModel;
using Phase = WatchNowService::Phase;
namespace Row = pickers::EpisodeRow;

// Decodes each literal as UTF-8, so expected lists can be written as plain text and compared
// whole, order included.
QStringList strings(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* text : texts)
        out << QString::fromUtf8(text);
    return out;
}

// The id has the form "tt7:season:number", so episode(1, 2) becomes "tt7:1:2". The tests use that
// same string as the key in FakeJobs and as the selection, so a change of form breaks both. The
// default date lies before the test clock, which makes an episode aired unless a test says
// otherwise.
EpisodeMeta episode(int season, int number, std::optional<QString> released = QStringLiteral("2020-01-01T00:00:00.000Z"),
                    QString title = QStringLiteral("Title")) {
    EpisodeMeta e;
    e.id = QStringLiteral("tt7:%1:%2").arg(season).arg(number);
    e.season = season;
    e.episode = number;
    e.title = std::move(title);
    e.released = std::move(released);
    return e;
}

// The id must stay equal to the one in series() and to the prefix made by episode(), as jobs are
// matched to the series by it.
SeriesSkeleton show(std::vector<EpisodeMeta> episodes) {
    SeriesSkeleton s;
    s.seriesId = QStringLiteral("tt7");
    s.title = QStringLiteral("Show");
    s.episodes = std::move(episodes);
    return s;
}

// The year is what the header shows before a skeleton has arrived.
CatalogMeta series() {
    CatalogMeta meta;
    meta.id = QStringLiteral("tt7");
    meta.name = QStringLiteral("Show");
    meta.year = QStringLiteral("2019");
    return meta;
}

// The picker's model over the double, with the skeleton handed in (the clock stands at 2026-01-01).
struct Picker {
    // The world and the jobs are declared before the model because it holds pointers to them;
    // members are destroyed in reverse order, so the model goes first.
    AppWorld world;
    FakeJobs jobs;
    // Left empty, it makes the loader throw, which stands for a show that can't be fetched.
    std::optional<SeriesSkeleton> loaded;
    std::unique_ptr<EpisodePickerModel> model;
    int dismissed = 0;

    // Given a skeleton, the constructor returns only after the load has been waited for, so a test
    // can read the model at once. Without one, nothing is loaded until load() is called. Passing
    // false for withEngine gives the model a null engine.
    explicit Picker(std::optional<SeriesSkeleton> skeleton = std::nullopt, bool withEngine = true) {
        loaded = std::move(skeleton);
        EpisodePickerModel::Setup setup;
        setup.clock = &world.clock;
        // The co_return makes this lambda a coroutine, so the exception is kept in the task and
        // reaches whoever awaits it instead of escaping from the call itself.
        setup.load = [this](QString, CancelToken) -> QCoro::Task<SeriesSkeleton> {
            if (!loaded) throw std::runtime_error("no show");
            co_return *loaded;
        };
        model = std::make_unique<EpisodePickerModel>(
            series(),
            EpisodePickerModel::Services{&jobs, &world.catalog(), &world.library(), &world.config(),
                                         withEngine ? &world.engine() : nullptr},
            setup);
        QObject::connect(model.get(), &EpisodePickerModel::dismissRequested, [this] { ++dismissed; });
        if (loaded) load();
    }
    // Loading finishes through the event loop, so the wait has to spin it. The condition only says
    // that loading ended, not that it succeeded.
    void load() {
        model->startLoading();
        EXPECT_TRUE(spinUntil([&] { return !model->loading(); }));
    }
    // Turns episodes into labels such as "S2:E1", so one comparison covers both which episodes are
    // listed and their order.
    QStringList numbers(const std::vector<EpisodeMeta>& list) const {
        QStringList out;
        for (const auto& e : list)
            out << Row::number(e);
        return out;
    }
};

TEST(EpisodeRows, TextsAndIndicators) {
    EpisodeMeta e = episode(10, 3, std::nullopt, QString());
    EXPECT_EQ(Row::number(e), QStringLiteral("S10:E3"));
    EXPECT_EQ(Row::title(e), QStringLiteral("Episode 3"));
    EXPECT_EQ(Row::tooltip(e, std::nullopt), QStringLiteral("S10:E3 · ")); // the stored, empty title
    // The two arguments vary separately: the flag marks an unreleased episode, and a date, when
    // there is one, is appended plainly or after "airs". An unreleased episode without a date gets
    // a fixed phrase.
    EXPECT_EQ(Row::subtitle(e, false, std::nullopt), QStringLiteral("S10:E3"));
    EXPECT_EQ(Row::subtitle(e, true, std::nullopt), QStringLiteral("S10:E3 · Not released yet"));
    EXPECT_EQ(Row::subtitle(e, false, QStringLiteral("Mar 4, 2020")), QStringLiteral("S10:E3 · Mar 4, 2020"));
    EXPECT_EQ(Row::subtitle(e, true, QStringLiteral("Mar 4, 2027")), QStringLiteral("S10:E3 · airs Mar 4, 2027"));
    e.overview = QStringLiteral("Things happen.");
    // A resolving job leaves the overview in the tooltip, while a ready or failed one replaces it
    // with its own message.
    EXPECT_EQ(Row::tooltip(e, Phase::resolving()), QStringLiteral("S10:E3 — Things happen."));
    EXPECT_EQ(Row::tooltip(e, Phase::ready()), QStringLiteral("Ready in Plex — click to open"));
    EXPECT_EQ(Row::tooltip(e, Phase::failed(QStringLiteral("No source"))), QStringLiteral("No source"));

    // Hover matters in two ways here: without a job it brings up the watch pill, and during
    // resolving it adds the cancel control to the progress.
    struct Case {
        std::optional<Phase> phase;
        bool hovered;
        Row::Indicator shown;
    };
    for (const Case& c : {Case{std::nullopt, false, Row::Indicator::none},
                          Case{std::nullopt, true, Row::Indicator::watchPill},
                          Case{Phase::publishing(), false, Row::Indicator::progress},
                          Case{Phase::resolving(), true, Row::Indicator::progressWithCancel},
                          Case{Phase::ready(), true, Row::Indicator::ready},
                          Case{Phase::failed(QStringLiteral("x")), false, Row::Indicator::failed}})
        EXPECT_EQ(Row::indicator(c.phase, c.hovered), c.shown);
}

TEST(EpisodePicker, AFailedLoadOffersTryAgainAndTheLoadedShowIsCounted) {
    // The load fails once, then Cinemeta answers with the recorded show.
    FakeStremioAddon cinemeta;
    Picker p;
    const QUrl base = cinemeta.base();
    // Only the clock and the job double of this Picker are wanted; its own model is dropped so
    // that the one built below is the only listener to the jobs.
    p.model.reset();
    EpisodePickerModel::Setup setup;
    setup.clock = &p.world.clock;
    int loads = 0;
    setup.load = [base, &loads](QString id, CancelToken token) -> QCoro::Task<SeriesSkeleton> {
        // The counter is captured by reference and outlives the model, as it is declared earlier.
        // Call one throws, and call two, made by tryAgain(), reaches the fake addon.
        if (++loads == 1) throw std::runtime_error("Cinemeta out of reach");
        co_return co_await SeriesSkeleton::fetch(id, base, token);
    };
    CatalogMeta meta = series();
    meta.id = QStringLiteral("tt9200002");
    EpisodePickerModel model(meta, {&p.jobs, nullptr, nullptr, nullptr, nullptr}, setup);
    EXPECT_EQ(model.subtitle(), QStringLiteral("2019"));
    model.startLoading();
    ASSERT_TRUE(spinUntil([&] { return model.loadFailed(); }));
    model.tryAgain();
    // Checked before the event loop runs again, so tryAgain() itself must set the loading state.
    EXPECT_TRUE(model.loading());
    ASSERT_TRUE(spinUntil([&] { return model.skeleton().has_value(); }));
    EXPECT_FALSE(model.loadFailed());
    const SeriesSkeleton& loaded = *model.skeleton();
    // The counts are taken from the recorded show, but the plural words are fixed, so this holds
    // only while that show has more than one season and more than one episode.
    EXPECT_EQ(model.subtitle(), QString::number(loaded.seasons().size()) + QStringLiteral(" seasons · ") +
                                    QString::number(loaded.episodes.size()) + QStringLiteral(" episodes"));

    // An empty skeleton is still a loaded one: the header counts zeros instead of falling back to
    // the year.
    Picker none(show({}));
    EXPECT_EQ(none.model->subtitle(), QStringLiteral("0 seasons · 0 episodes"));
    EXPECT_TRUE(none.model->chips().isEmpty());
    EXPECT_FALSE(none.model->continueTarget().has_value());
    // With neither a skeleton nor a year, the header has only its general wording left.
    meta.year.clear();
    EpisodePickerModel bare(meta, {&p.jobs, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(bare.subtitle(), QStringLiteral("TV series"));
}

TEST(EpisodePicker, TheShownSeasonFollowsTheContinueTargetUntilAChipIsPressed) {
    // Against a clock at 2026-01-01, season 2 mixes an episode aired the day before, one without a
    // date, one with an unreadable date and two still to come. Season 3 has a single upcoming
    // episode.
    Picker p(show({episode(1, 1), episode(1, 2), episode(2, 1, QStringLiteral("2025-12-31T00:00:00.000Z")),
                   episode(2, 2, std::nullopt), episode(2, 3, QStringLiteral("soon")),
                   episode(2, 4, QStringLiteral("2026-03-01T00:00:00.000Z")),
                   episode(2, 5, QStringLiteral("2026-04-01T00:00:00.000Z")), episode(3, 1, QStringLiteral("2027-01-01"))}));
    EXPECT_EQ(p.model->currentSeason(), 1); // the first season without a target
    ASSERT_EQ(p.model->chips().size(), 3);
    EXPECT_EQ(p.model->chips()[1].label, QStringLiteral("Season 2"));
    // The chip counts the whole season, three aired and two upcoming, not just the rows listed.
    EXPECT_EQ(p.model->chips()[1].countLabel, QStringLiteral("· 5"));
    EXPECT_EQ(p.model->chips()[1].tooltip, QStringLiteral("Season 2 — 5 episodes"));

    // Setting the target announces nothing by itself; the put() after it emits changed(), so the
    // target has to be in place first.
    p.jobs.target = WatchNowService::ContinueTarget{episode(2, 1), Phase::resolving(), false};
    p.jobs.put(QStringLiteral("tt7:2:1"), Phase::resolving());
    EXPECT_EQ(p.model->currentSeason(), 2);
    EXPECT_TRUE(p.model->chips()[1].current);
    // Without a date, or with one that does not read, an episode is out.
    EXPECT_EQ(p.numbers(p.model->airedEpisodes()), strings({"S2:E1", "S2:E2", "S2:E3"}));
    EXPECT_EQ(p.numbers(p.model->upcomingEpisodes()), strings({"S2:E4", "S2:E5"}));
    EXPECT_EQ(p.model->upcomingLabel(), QStringLiteral("2 upcoming episodes"));

    // The fold is opened and a row selected before the chip is pressed, to show that changing
    // season clears the selection but leaves the fold open.
    p.model->toggleFuture();
    p.model->setSelection(QStringLiteral("tt7:2:2"));
    p.model->pressChip(3);
    EXPECT_EQ(p.model->currentSeason(), 3);
    EXPECT_EQ(p.model->selection(), std::nullopt);
    EXPECT_TRUE(p.model->showFuture());
    EXPECT_TRUE(p.model->airedEpisodes().empty()); // all upcoming: only the fold row
    EXPECT_EQ(p.model->upcomingLabel(), QStringLiteral("1 upcoming episode"));
    // The target now points to season 1 and drop() announces a change, which would move the shown
    // season if no chip had been pressed.
    p.jobs.target = WatchNowService::ContinueTarget{episode(1, 2), std::nullopt, false};
    p.jobs.drop(QStringLiteral("tt7:2:1"));
    EXPECT_EQ(p.model->currentSeason(), 3); // the chip holds

    // With one season there is nothing to choose between, so there are no chips, and with nothing
    // upcoming the fold has no label.
    Picker single(show({episode(1, 1), episode(1, 2)}));
    EXPECT_TRUE(single.model->chips().isEmpty());
    EXPECT_TRUE(single.model->upcomingLabel().isEmpty());
}

TEST(EpisodePicker, ActivationStartsFollowsOrOpensByTheJobsPhase) {
    Picker p(show({episode(1, 1), episode(1, 2), episode(2, 1), episode(2, 2, QStringLiteral("2027-01-01T00:00:00Z"))}));
    // Clears the record first, so the result holds only what this one activation caused.
    const auto press = [&](int season, int number) {
        p.jobs.calls.clear();
        p.model->activate(episode(season, number));
        return p.jobs.calls;
    };
    EXPECT_EQ(press(1, 1), strings({"watch S1:E1"}));
    p.jobs.put(QStringLiteral("tt7:1:1"), Phase::resolving());
    EXPECT_EQ(press(1, 1), QStringList());
    p.jobs.put(QStringLiteral("tt7:1:1"), Phase::publishing());
    EXPECT_EQ(press(1, 1), QStringList());
    EXPECT_EQ(p.dismissed, 0);
    // A failed job is started again by the same press, while the resolving and publishing ones
    // above were left alone and kept the picker open.
    p.jobs.put(QStringLiteral("tt7:1:1"), Phase::failed(QStringLiteral("No source")));
    EXPECT_EQ(press(1, 1), strings({"watch S1:E1"}));
    p.jobs.put(QStringLiteral("tt7:1:1"), Phase::ready());
    EXPECT_EQ(press(1, 1), strings({"open tt7:1:1"}));
    EXPECT_EQ(p.dismissed, 1);

    // Return: nothing selected, an upcoming episode, or one of another season.
    p.jobs.calls.clear();
    EXPECT_FALSE(p.model->returnPressed());
    // This episode is dated 2027, so the key is not taken even though something is selected.
    p.model->setSelection(QStringLiteral("tt7:2:2"));
    EXPECT_FALSE(p.model->returnPressed());
    // The selected episode is in season 2 while season 1 is shown, and Return still starts it. The
    // exact call list below also proves that the two refused presses started nothing.
    p.model->setSelection(QStringLiteral("tt7:2:1"));
    EXPECT_EQ(p.model->currentSeason(), 1);
    EXPECT_TRUE(p.model->returnPressed());
    EXPECT_EQ(p.jobs.calls, strings({"watch S2:E1"}));
    // No job exists for this episode, yet the request is passed on with its id.
    p.model->cancel(episode(1, 2));
    EXPECT_EQ(p.jobs.calls.last(), QStringLiteral("cancel tt7:1:2"));
}

TEST(EpisodePicker, TheHeaderAndTheContinueRowSayWhatTheSeriesJobsDo) {
    Picker p(show({episode(1, 1), episode(1, 2)}));
    p.jobs.put(QStringLiteral("tt7:1:2"), Phase::resolving(), QStringLiteral("Show S1E2"));
    EXPECT_EQ(p.model->subtitle(), QStringLiteral("Show S1E2 — Finding sources…"));
    p.jobs.put(QStringLiteral("tt7:1:2"), Phase::publishing(), QStringLiteral("Show S1E2"));
    EXPECT_EQ(p.model->subtitle(), QStringLiteral("Show S1E2 — Adding to Plex…"));
    p.jobs.put(QStringLiteral("tt7:1:2"), Phase::ready(), QStringLiteral("Show S1E2"));
    EXPECT_EQ(p.model->subtitle(), QStringLiteral("Show S1E2 — Ready to watch"));
    // "tt70:1:1" begins with "tt7" but not with "tt7:", so matching without the colon would
    // wrongly put this job in the header.
    p.jobs.put(QStringLiteral("tt70:1:1"), Phase::ready(), QStringLiteral("Other")); // another series
    p.jobs.drop(QStringLiteral("tt7:1:2"));
    EXPECT_EQ(p.model->subtitle(), QStringLiteral("1 season · 2 episodes"));

    using Target = WatchNowService::ContinueTarget;
    struct Case {
        Target target;
        const char* action;
        bool failed, progress, ready;
    };
    EpisodeMeta pilot = episode(1, 1, QStringLiteral("2020-01-01"), QStringLiteral("Pilot"));
    // Without a phase, the target's last value chooses between starting and continuing; with one,
    // the phase supplies the wording and at most one of the three flags.
    for (const Case& c : {Case{Target{pilot, std::nullopt, true}, "Start the series", false, false, false},
                          Case{Target{pilot, std::nullopt, false}, "Continue", false, false, false},
                          Case{Target{pilot, Phase::resolving(), false}, "Finding sources…", false, true, false},
                          Case{Target{pilot, Phase::publishing(), false}, "Adding to Plex…", false, true, false},
                          Case{Target{pilot, Phase::ready(), false}, "Ready to watch", false, false, true},
                          Case{Target{pilot, Phase::failed(QStringLiteral("x")), false},
                               "Couldn't add it — tap to retry", true, false, false}}) {
        const auto texts = EpisodePickerModel::continueTexts(c.target);
        EXPECT_EQ(texts.action, QString::fromUtf8(c.action));
        EXPECT_EQ(texts.episode, QStringLiteral("S1:E1 · “Pilot”"));
        EXPECT_EQ(texts.tooltip, QStringLiteral("S1:E1 · Pilot"));
        EXPECT_EQ(std::tuple(texts.failed, texts.progress, texts.ready), std::tuple(c.failed, c.progress, c.ready));
    }
}

TEST(EpisodePicker, TheMoreMenuOpensInPlexAndRemovesOnlyWhatNoListHolds) {
    Picker p(show({episode(1, 1)}));
    EXPECT_FALSE(p.model->moreShown());
    // The title belongs to the series through seriesImdbId, and having it in the library is what
    // makes the menu appear.
    LibraryTitle title = libraryTitle("Show (2019) {imdb-tt7} - S01E01.mkv");
    title.seriesImdbId = QStringLiteral("tt7");
    p.world.library().upsert(title);
    ASSERT_TRUE(p.model->moreShown());
    EXPECT_TRUE(p.model->openInPlexShown());
    EXPECT_TRUE(p.model->removeShown());

    // A list that holds the series withdraws the remove entry but leaves opening in Plex
    // available.
    CatalogCollection list;
    list.id = QUuid::createUuid();
    list.name = QStringLiteral("Watchlist");
    list.source = CollectionSource::watchlist();
    list.itemImdbIds = {QStringLiteral("tt7")};
    p.world.catalog().upsertCollection(list);
    EXPECT_TRUE(p.model->openInPlexShown());
    EXPECT_FALSE(p.model->removeShown());

    // A ready job is what "Open in Plex" opens; the picker closes.
    p.jobs.put(QStringLiteral("tt7:1:1"), Phase::ready());
    p.model->openInPlex();
    EXPECT_EQ(p.jobs.calls, strings({"open tt7:1:1"}));
    EXPECT_EQ(p.dismissed, 1);

    // Without an engine, removing only ends the series' jobs.
    Picker bare(show({episode(1, 1)}), false);
    // This Picker has a library of its own, so the title has to be added again.
    bare.world.library().upsert(title);
    bare.model->removeFromPlex();
    EXPECT_EQ(bare.jobs.calls, strings({"forget tt7"}));
    EXPECT_EQ(bare.dismissed, 0);
    // The library title is still there after the removal, so the menu stays.
    EXPECT_TRUE(bare.model->moreShown());
}

// A long season and many seasons say that they scroll: the list and the chip strip show their bars as
// the desktop's style does, and the strip grows by its bar, so the chips stay whole above it.
TEST(EpisodePickerView, ALongSeasonAndManySeasonsShowTheirScrollBars) {
    // Season 1 gets 30 episodes and the other thirteen get two each. With no continue target
    // season 1 is shown, so the list overflows downwards and the 14 chips sideways.
    std::vector<EpisodeMeta> episodes;
    for (int season = 1; season <= 14; ++season)
        for (int number = 1; number <= (season == 1 ? 30 : 2); ++number)
            episodes.push_back(episode(season, number));
    Picker p(show(episodes));
    pickers::EpisodePickerView view(p.model.release());
    view.show();
    // Scroll bars count as visible only once the window is shown and laid out, so the checks wait
    // for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();
    ASSERT_EQ(view.chips().size(), 14);
    EXPECT_TRUE(view.listArea()->verticalScrollBar()->isVisible());
    QScrollBar* bar = view.seasonStrip()->horizontalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    QWidget* firstChip = view.chips().first();
    EXPECT_GE(view.seasonStrip()->viewport()->height(), firstChip->height());
    // The bar and the chip have different parents, so both rectangles are mapped into the strip's
    // coordinates before they are compared.
    const QRect barAt(bar->mapTo(view.seasonStrip(), QPoint(0, 0)), bar->size());
    EXPECT_FALSE(barAt.intersects(QRect(firstChip->mapTo(view.seasonStrip(), QPoint(0, 0)), firstChip->size())));

    // One short season: no bars.
    Picker small(show({episode(1, 1), episode(1, 2), episode(2, 1)}));
    pickers::EpisodePickerView few(small.model.release());
    few.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&few));
    QCoreApplication::processEvents();
    EXPECT_FALSE(few.listArea()->verticalScrollBar()->isVisible());
    // Two seasons are used so that the strip does have chips, and they fit without scrolling.
    EXPECT_FALSE(few.seasonStrip()->horizontalScrollBar()->isVisible());
}

// Titles and overviews come from the catalog: the rows, the continue row and their tooltips show them as
// they are, never read as markup.
TEST(EpisodePickerView, TitlesFromTheCatalogAreShownAsTheyAre) {
    const QString title = QStringLiteral("<b>Pilot</b> & <i>more</i>");
    EpisodeMeta second = episode(1, 2);
    // The overview reaches the screen through the row's tooltip, so it needs markup of its own to
    // be tested there.
    second.overview = QStringLiteral("<u>Overview</u> of it");
    Picker p(show({episode(1, 1, QStringLiteral("2020-01-01T00:00:00.000Z"), title), second}));
    pickers::EpisodePickerView view(p.model.release());
    view.show();
    QCoreApplication::processEvents();
    expectShownAsItIs(view, title);
    expectShownAsItIs(view, QStringLiteral("<u>Overview</u> of it"));
}

TEST(EpisodePickerView, ARowFollowsItsJobWithoutBeingMadeAgain) {
    Picker p(show({episode(1, 1), episode(1, 2), episode(1, 3, QStringLiteral("2027-01-01T00:00:00Z"))}));
    auto* model = p.model.release();
    pickers::EpisodePickerView view(model);
    view.show();
    ASSERT_EQ(view.rows().size(), 2);
    ASSERT_NE(view.upcomingRow(), nullptr);
    // isHidden() reports that the button itself was hidden, whatever the state of its parents. The
    // library is empty, so there is nothing for the menu to act on.
    EXPECT_TRUE(view.moreButton()->isHidden());
    pickers::EpisodeRowView* first = view.rows()[0];
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_EQ(p.jobs.calls, strings({"watch S1:E1"}));
    p.jobs.put(QStringLiteral("tt7:1:1"), Phase::resolving(), QStringLiteral("Show S1E1"));
    QCoreApplication::processEvents();
    // Comparing pointers shows that the row was updated in place. It must stop the test on
    // failure, because a replaced row would leave `first` dangling for the lines below.
    ASSERT_EQ(view.rows()[0], first);
    EXPECT_EQ(first->indicator(), Row::Indicator::progress);
    first->setHovered(true);
    EXPECT_EQ(first->indicator(), Row::Indicator::progressWithCancel);
    // The double records the cancel but keeps the job in its table, which is why the header still
    // reports the search afterwards.
    first->cancelControl()->click();
    EXPECT_EQ(p.jobs.calls.last(), QStringLiteral("cancel tt7:1:1"));
    EXPECT_EQ(view.subtitleLabel()->text(), QStringLiteral("Show S1E1 — Finding sources…"));

    // The fold opens the upcoming episodes, dimmed and inert.
    view.upcomingRow()->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(view.rows().size(), 3);
    pickers::EpisodeRowView* upcoming = view.rows()[2];
    EXPECT_TRUE(upcoming->unreleased());
    // An upcoming row refuses the hover state, so it can't offer the watch pill, and the click
    // below records no call.
    upcoming->setHovered(true);
    EXPECT_FALSE(upcoming->isHovered());
    p.jobs.calls.clear();
    QTest::mouseClick(upcoming, Qt::LeftButton);
    EXPECT_TRUE(p.jobs.calls.isEmpty());
}

} // namespace
} // namespace qm::test
