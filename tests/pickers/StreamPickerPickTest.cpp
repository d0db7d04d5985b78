// Picking a source: the finalized title stored, synced, counted and handed over; failures shown, with
// the next best selected when Real-Debrid cannot serve the chosen file; a pick that outlives its sheet.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "PickerWorld.h"

namespace qm::test {
namespace {

using pickers::StreamPickerModel;

class StreamPickerPickTest : public PickerWorld {
  protected:
    const QString nova = QStringLiteral("Harbour.Lights.2021.1080p.BluRay.x264-NOVA");
    const QString luma = QStringLiteral("Harbour.Lights.2021.720p.WEB-DL.x264-LUMA");
    const QString pix = QStringLiteral("Harbour.Lights.2021.2160p.WEB-DL.x265-PIX");

    void SetUp() override {
        PickerWorld::SetUp();
        streams({torrentioRow(nova, 9'000'000'000), torrentioRow(luma, 2'000'000'000),
                 torrentioRow(pix, 18'000'000'000)});
    }
    QUuid idOf(const QString& release) const { return choiceNamed(release)->id(); }
    void finish(StreamPickerModel& m) { drive(m.pickTask().wait(), clock); }
    QString libraryFile() {
        library->waitForPendingWrites();
        QFile f(data.filePath(QStringLiteral("library.json")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// A pick of a source other than the recommended one: stored in library.json, one sync, no re-import
// without a subtitle, the group and the cell counted, the title handed over once and the sheet closed.
TEST_F(StreamPickerPickTest, APickIsStoredSyncedCountedAndHandedOver) {
    auto& m = load();
    ASSERT_TRUE(m.result().pick);
    const QString other = m.result().pick->candidate.filename == luma ? nova : luma;
    QSignalSpy closed(&m, &StreamPickerModel::dismissRequested);
    m.confirm(idOf(other));
    EXPECT_EQ(m.pickingId(), idOf(other));
    finish(m);

    ASSERT_EQ(picked.size(), 1);
    EXPECT_TRUE(picked.first().name.contains(QStringLiteral("Harbour Lights (2021)")));
    EXPECT_TRUE(libraryFile().contains(picked.first().name));
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(reimports.isEmpty());
    EXPECT_EQ(closed.size(), 1);
    const ReleaseInfo info = choiceNamed(other)->info;
    EXPECT_EQ(history->groupCounts().value(info.group->toUpper()), 1);
    EXPECT_EQ(history->favouriteCell(), std::nullopt); // one pick of a cell is no habit yet
    EXPECT_TRUE(logged(QStringLiteral("[picker] finalizing %1 via Torrentio").arg(other)));
    EXPECT_TRUE(loggedPart(QStringLiteral("[picker] added ") + picked.first().name));

    // The recommended source counts its cell but not its group.
    picked.clear();
    auto& again = load();
    const auto pick = *again.result().pick;
    again.confirm(pick.id());
    finish(again);
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(history->groupCounts().value(pick.info.group->toUpper()), 0);
    const auto cellCount = [&](const StreamPickerProcessor::Choice& c) {
        return defaults->jsonValue(PickHistory::kCellsKey)
            .toObject()
            .value(*c.info.resolution + QLatin1Char('|') +
                   QString::number(*StreamPickerProcessor::sizeBand(c.bytes)))
            .toInt();
    };
    EXPECT_EQ(cellCount(pick), 1);
}

// A title stored before under the same name keeps its subtitle, and Plex is asked to read it again.
TEST_F(StreamPickerPickTest, AStoredSubtitleIsReimportedFourSecondsOn) {
    auto& m = load();
    m.confirm(m.result().pick->id());
    finish(m);
    ASSERT_EQ(picked.size(), 1);
    LibraryTitle stored = library->titles().first();
    stored.subtitlePath = data.filePath(QStringLiteral("film.srt"));
    library->upsert(stored);

    picked.clear();
    auto& again = load();
    again.confirm(again.result().pick->id());
    finish(again);
    ASSERT_EQ(reimports.size(), 1);
    EXPECT_EQ(reimports.first().first.subtitlePath, stored.subtitlePath);
    EXPECT_EQ(reimports.first().second, 4.0);
    EXPECT_FALSE(picked.first().subtitlePath) << "the presenter gets the finalized title, not the stored one";
}

// What confirm refuses: nothing chosen, an unknown id, a second pick while one runs, a sheet still
// loading; without an addon address the pick only says so in the log.
TEST_F(StreamPickerPickTest, ConfirmRefusesWhatCannotStart) {
    auto& loading = open();
    loading.confirm(QUuid::createUuid());
    EXPECT_FALSE(loading.pickingId());

    auto& m = load();
    m.confirm(std::nullopt);
    m.confirm(QUuid::createUuid());
    EXPECT_FALSE(m.pickingId());

    config->setStreamAddonOverride(QString());
    config->setRdKey(QString());
    m.confirm(idOf(nova));
    EXPECT_FALSE(m.pickingId());
    EXPECT_TRUE(logged(QStringLiteral("[picker] pick aborted — no addon url")));
    config->setRdKey(kKey);
    config->setStreamAddonOverride(addon().toString());

    m.confirm(idOf(nova));
    m.doubleClickSource(idOf(luma));
    EXPECT_EQ(m.pickingId(), idOf(nova));
    EXPECT_EQ(m.selection(), idOf(luma)) << "a double click while a pick runs only selects";
    finish(m);
    EXPECT_EQ(picked.size(), 1);
}

// Real-Debrid cannot serve the chosen file: it is marked failed, the next best ready source is selected
// and the message names the group; any other failure only shows its text.
TEST_F(StreamPickerPickTest, AFailedPickSelectsTheNextBest) {
    const QString cam = QStringLiteral("Harbour.Lights.2021.720p.HDCAM.x264-BADCAM");
    config->setAllowTS(true);
    streams({torrentioRow(nova, 9'000'000'000), torrentioRow(cam, 1'000'000'000), torrentioRow(luma, 2'000'000'000)});
    auto& m = load();
    // NOVA's file is gone and too small to be a film; Real-Debrid has nothing for it either.
    cdn.add(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, nova), 1000);
    m.confirm(idOf(nova));
    finish(m);
    EXPECT_FALSE(m.pickingId());
    EXPECT_TRUE(m.failed().contains(idOf(nova)));
    EXPECT_EQ(m.pickError(), QStringLiteral("NOVA didn't play: Real-Debrid can't serve it right now. The next best is selected."));
    EXPECT_EQ(m.selection(), idOf(luma)) << "the recording is passed over";
    EXPECT_TRUE(picked.isEmpty());
    EXPECT_EQ(syncs, 0);
    EXPECT_TRUE(loggedPart(QStringLiteral("[picker] finalize failed for ") + nova));

    // Nothing else qualifies: the selection empties.
    cdn.add(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, luma), 1000);
    m.confirm(idOf(luma));
    EXPECT_FALSE(m.pickError()) << "a new pick clears the last message";
    finish(m);
    EXPECT_FALSE(m.selection());
    EXPECT_TRUE(m.pickError()->startsWith(QStringLiteral("LUMA didn't play")));

    // A host that is down is no verdict on the file.
    cdn.fail(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, cam), 503);
    m.clickSource(idOf(cam));
    const QSet<QUuid> failedBefore = m.failed();
    m.confirm(idOf(cam));
    finish(m);
    EXPECT_EQ(m.failed(), failedBefore);
    EXPECT_EQ(m.selection(), idOf(cam));
    EXPECT_TRUE(m.pickError());
    EXPECT_FALSE(m.pickError()->contains(QStringLiteral("didn't play")));
}

// Closing the sheet does not stop a pick under way: the title is still stored and handed over.
TEST_F(StreamPickerPickTest, APickOutlivesItsSheet) {
    auto& m = load();
    m.confirm(idOf(nova));
    const TaskHandle task = m.pickTask();
    model.reset();
    drive(task.wait(), clock);
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(library->titles().size(), 1);
    EXPECT_EQ(syncs, 1);
}

} // namespace
} // namespace qm::test
