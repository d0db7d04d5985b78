// The source grid's rules on a laid-out result: which sources a cell lists and in which order, the more
// button, what the collapsed list hides, the "Other" list and its tags, and keyboard navigation.
#include <gtest/gtest.h>

#include "core/AppConfig.h"
#include "pickers/StreamPickerModel.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"

#include <QTemporaryDir>

namespace qm::test {
namespace {

using pickers::StreamPickerModel;
using Choice = StreamPickerProcessor::Choice;

Choice source(const char* group, double gigabytes, bool cached = true, std::optional<int> seeders = std::nullopt,
              const char* resolution = "1080p") {
    Choice c;
    c.candidate.filename = QStringLiteral("Film.2021.%1.WEB-DL-%2").arg(QLatin1String(resolution), QLatin1String(group));
    c.candidate.isCached = cached;
    c.candidate.seeders = seeders;
    c.info.group = QString::fromLatin1(group);
    c.info.resolution = QString::fromLatin1(resolution);
    c.bytes = gigabytes * 1e9;
    return c;
}

StreamPickerProcessor::Row row(const char* resolution, QList<QList<Choice>> cells) {
    StreamPickerProcessor::Row r;
    r.resolution = QString::fromLatin1(resolution);
    while (cells.size() < 4)
        cells.append(QList<Choice>());
    r.cells = cells;
    return r;
}

class StreamPickerGridTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    SecretStore secrets{nullptr, dir.filePath(QStringLiteral("secrets.json"))};
    AppConfig config{defaults, secrets};
    std::unique_ptr<StreamPickerModel> model;

    StreamPickerModel& show(StreamPickerProcessor::Result result, std::optional<QUuid> selection = std::nullopt) {
        for (const auto& r : result.rows)
            for (const auto& cell : r.cells)
                result.all += cell;
        result.all += result.versions;
        result.all += result.unplaced;
        StreamPickerModel::Services services;
        services.config = &config;
        model = std::make_unique<StreamPickerModel>(StreamPickerModel::Inputs{}, services);
        model->present(StremioResolver::Resolution(), std::move(result), selection);
        return *model;
    }
    static QStringList groups(const QList<Choice>& choices) {
        QStringList out;
        for (const auto& c : choices)
            out << *c.info.group;
        return out;
    }
};

// A full cell lists four sources: the selected one whatever its seeders, then those shared by 100 or
// more, most first, then the others in cell order; shown largest file first. Expanding lists all.
TEST_F(StreamPickerGridTest, AnOverflowingCellKeepsTheSelectionAndTheBestShared) {
    StreamPickerProcessor::Result result;
    const Choice sel = source("SEL", 4.0, true, 3);
    result.rows = {row("1080p", {{}, {source("A", 5.0, true, 50), source("B", 3.5, true, 400), sel,
                                      source("C", 6.0, true, 120), source("D", 7.5), source("E", 4.5, true, 99)}})};
    result.pick = result.rows[0].cells[1][0];
    auto& m = show(result, sel.id());
    const auto& r = m.result().rows[0];
    auto cell = m.cellChoices(r, 1);
    EXPECT_EQ(cell.total, 6);
    EXPECT_EQ(groups(cell.listed), (QStringList{QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("SEL"), QStringLiteral("B")}));

    m.expand(StreamPickerModel::cellKey(r, 1));
    EXPECT_EQ(StreamPickerModel::cellKey(r, 1), QStringLiteral("1080p-1"));
    cell = m.cellChoices(r, 1);
    EXPECT_EQ(groups(cell.listed),
              (QStringList{QStringLiteral("D"), QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("E"), QStringLiteral("SEL"),
                           QStringLiteral("B")}));

    // Exactly four: all listed, no more button.
    StreamPickerProcessor::Result four;
    four.rows = {row("720p", {{source("A", 1), source("B", 2), source("C", 1.5), source("D", 0.5)}})};
    auto& m4 = show(four);
    EXPECT_EQ(m4.cellChoices(m4.result().rows[0], 0).listed.size(), 4);
    EXPECT_EQ(m4.cellChoices(m4.result().rows[0], 0).total, 4);
}

// Uncached sources are hidden while collapsed, unless there is no pick and no early release; the count
// of hidden sources and the "Other" list follow the same rules, and collapsing moves a selection that
// would be hidden back to the pick.
TEST_F(StreamPickerGridTest, CollapsedListsHideWhatIsNotReady) {
    StreamPickerProcessor::Result result;
    const Choice ready = source("READY", 4.0);
    const Choice uncachedA = source("UNA", 5.0, false), uncachedB = source("UNB", 9.0, false);
    Choice sizeless = source("NOSIZE", 0);
    sizeless.info.resolution.reset();
    Choice version = source("CUT", 6.0, false);
    version.info.extended = true;
    version.info.languages = {QStringLiteral("ITA"), QStringLiteral("FRE")};
    result.rows = {row("1080p", {{}, {ready, uncachedA}, {uncachedB}})};
    result.versions = {version};
    result.unplaced = {sizeless};
    result.pick = ready;
    auto& m = show(result, ready.id());
    const auto& r = m.result().rows[0];
    EXPECT_EQ(groups(m.cellChoices(r, 1).listed), QStringList{QStringLiteral("READY")});
    EXPECT_TRUE(m.cellChoices(r, 2).listed.isEmpty());
    EXPECT_EQ(m.hiddenCount(), 3);
    EXPECT_EQ(groups(m.otherChoices()), QStringList{QStringLiteral("CUT")}) << "versions are never hidden";

    m.toggleShowAll();
    EXPECT_EQ(m.hiddenCount(), 3) << "the button stays, as Show fewer";
    EXPECT_EQ(groups(m.otherChoices()), (QStringList{QStringLiteral("CUT"), QStringLiteral("NOSIZE")}));
    m.clickSource(uncachedB.id());
    m.toggleShowAll();
    EXPECT_EQ(m.selection(), ready.id());
    m.toggleShowAll();
    m.clickSource(ready.id());
    m.toggleShowAll();
    EXPECT_EQ(m.selection(), ready.id()) << "a ready source with a size stays selected";

    // Without a pick (and no early release) the grid shows uncached sources anyway.
    result.pick.reset();
    auto& noPick = show(result);
    EXPECT_EQ(noPick.hiddenCount(), 1);
    EXPECT_EQ(noPick.cellChoices(noPick.result().rows[0], 2).listed.size(), 1);
    noPick.toggleShowAll();
    noPick.clickSource(uncachedB.id());
    noPick.toggleShowAll();
    EXPECT_FALSE(noPick.selection());
    result.earlyRelease = true;
    auto& early = show(result);
    EXPECT_TRUE(early.cellChoices(early.result().rows[0], 2).listed.isEmpty());
}

// The arrow keys walk the listed sources: along a row without wrapping, and between rows to the nearest
// band, the lower on a tie; with nothing selected any key selects the first source.
TEST_F(StreamPickerGridTest, ArrowKeysWalkTheListedSources) {
    StreamPickerProcessor::Result result;
    const Choice a = source("A", 2.0, true, {}, "4K"), b = source("B", 25.0, true, {}, "4K");
    const Choice c = source("C", 1.0), d = source("D", 9.0), e = source("E", 10.0);
    const Choice hidden = source("H", 5.0, false);
    result.rows = {row("4K", {{a}, {}, {}, {b}}), row("1080p", {{c}, {hidden}, {d, e}})};
    result.pick = a;
    auto& m = show(result);
    m.moveSelection(0, 1);
    EXPECT_EQ(m.selection(), a.id());
    m.moveSelection(-1, 0);
    EXPECT_EQ(m.selection(), a.id()) << "no wrap";
    m.moveSelection(1, 0);
    EXPECT_EQ(m.selection(), b.id());
    m.moveSelection(1, 0);
    EXPECT_EQ(m.selection(), b.id());
    m.moveSelection(0, 1);
    EXPECT_EQ(m.selection(), e.id()) << "band 2 is nearest to band 3; E is listed before D (larger)";
    m.moveSelection(0, 1);
    EXPECT_EQ(m.selection(), e.id()) << "no row below";
    m.moveSelection(-1, 0);
    m.moveSelection(-1, 0);
    EXPECT_EQ(m.selection(), c.id()) << "the uncached source is not listed, so not reached";
    m.moveSelection(0, -1);
    EXPECT_EQ(m.selection(), a.id());

    // Band 1 is as far from band 0 as from band 2: the lower band wins.
    StreamPickerProcessor::Result tie;
    const Choice top = source("TOP", 5.0, true, {}, "4K");
    const Choice low = source("LOW", 1.0), high = source("HIGH", 10.0);
    tie.rows = {row("4K", {{}, {top}}), row("1080p", {{low}, {}, {high}})};
    auto& t = show(tie, top.id());
    t.moveSelection(0, 1);
    EXPECT_EQ(t.selection(), low.id());
}

} // namespace
} // namespace qm::test
