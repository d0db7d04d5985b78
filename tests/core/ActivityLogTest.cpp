/*
 * Checks the activity log: a list of recent events that is saved as a JSON array, pruned by age
 * and number, and read back at start. Tests record events under a virtual clock and compare the
 * log's list with what lies on disk, since the two may differ after loading or a failed write.
 * Broken files, a folder in the file's place and a full disk are tried as well. Two helpers, for
 * durations and poster addresses, are tested at the end.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "core/ActivityLog.h"
#include "platform/Files.h"
#include "platform/StoreHealth.h"
#include "platform/StoreDate.h"
#include "support/FileMode.h"
#include "support/Printers.h"

using namespace std::chrono_literals;
using Kind = qm::ActivityLog::Event::Kind;

namespace {

// Gives each test a temporary folder, a path for the log in it and a clock of its own. The file
// does not exist until a test writes it.
class ActivityLogTest : public ::testing::Test {
  protected:
    // Reads the disk, not a log object. Content that is no JSON array comes back as an empty
    // array, so a size check fails rather than crashes.
    QJsonArray fileArray() const {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).array();
    }
    // Replaces the whole content. The file is closed when `f` goes out of scope, so a log opened
    // afterwards sees all the bytes.
    void writeFile(const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Has to be declared before `path`, which is worked out from it during construction.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("activity.json"));
    qm::VirtualClock clock;
};

TEST_F(ActivityLogTest, EachRecordRewritesTheWholePrivateFileOldestFirst) {
    qm::ActivityLog log(path, clock);
    int changes = 0;
    QObject::connect(&log, &qm::ActivityLog::eventsChanged, [&] { ++changes; });
    log.record(Kind::Added, QStringLiteral("Popular movies"), QStringLiteral("1 title added to Plex"));
    // The record is on disk as soon as the call returns; there is no separate save.
    EXPECT_EQ(fileArray().size(), 1);
    EXPECT_EQ(qm::test::fileMode(path), 0600);

    clock.advance(5s);
    log.record(Kind::Started, QStringLiteral("Heat"), std::nullopt, QStringLiteral("tt0113277"));
    const QJsonArray a = fileArray();
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a[0][QStringLiteral("kind")].toString(), QStringLiteral("added"));
    const QJsonObject second = a[1].toObject();
    EXPECT_EQ(second.value(QStringLiteral("kind")).toString(), QStringLiteral("started"));
    EXPECT_FALSE(second.contains(QStringLiteral("detail"))) << "absent fields are left out, never null";
    const QString id = second.value(QStringLiteral("id")).toString();
    // Capitals do not change under toUpper, so equality means the id was written without small
    // letters.
    EXPECT_EQ(id, id.toUpper());
    EXPECT_EQ(changes, 2); // once per record

    // A fresh log reads back what was written, absent fields still absent.
    qm::ActivityLog again(path, clock);
    EXPECT_EQ(again.events(), log.events());
    EXPECT_FALSE(again.events().last().detail.has_value());

    // A title cut inside an emoji is written with U+FFFD, so the file stays readable by any JSON reader.
    log.record(Kind::Started, QStringLiteral("Cut ") + QChar(0xD83C));
    // 0xD83C is the first half of a surrogate pair and means nothing alone. A new log does the
    // reading, so the replacement is seen as it stands in the file.
    EXPECT_EQ(qm::ActivityLog(path, clock).events().last().title, QStringLiteral("Cut \uFFFD"));
}

// Without a path the log lives in memory only. An entry exactly a day old is still kept; one
// second more and it goes.
TEST_F(ActivityLogTest, PruningKeepsTwentyFourHoursAndAThousandEntries) {
    qm::ActivityLog log(std::nullopt, clock);
    log.record(Kind::Added, QStringLiteral("a day and a second old"));
    clock.advance(1s);
    log.record(Kind::Added, QStringLiteral("exactly a day old"));
    clock.advance(86400s);
    log.prune(clock.now());
    // The first entry is now 86,401 s old, the second exactly 86,400 s.
    ASSERT_EQ(log.events().size(), 1);
    EXPECT_EQ(log.events().first().title, QStringLiteral("exactly a day old"));

    // The entry left over is now 86,402 s old and past its day. The loop and "newest" make one
    // record more than kMaxEvents, so the oldest, "0", is pushed out and "1" becomes the first.
    clock.advance(2s);
    for (int i = 0; i < qm::ActivityLog::kMaxEvents; ++i)
        log.record(Kind::Stopped, QString::number(i));
    log.record(Kind::Finished, QStringLiteral("newest"));
    ASSERT_EQ(log.events().size(), qm::ActivityLog::kMaxEvents);
    EXPECT_EQ(log.events().first().title, QStringLiteral("1"));
    EXPECT_EQ(log.events().last().title, QStringLiteral("newest"));
}

TEST_F(ActivityLogTest, LoadingPrunesWithoutWritingAndABadFileStartsEmpty) {
    {
        qm::ActivityLog log(path, clock);
        log.record(Kind::Added, QStringLiteral("old"));
        clock.advance(2h);
        log.record(Kind::Added, QStringLiteral("new"));
    }
    // "old" is now 25 h old and "new" 23 h, so loading drops just the first.
    clock.advance(23h);
    qm::ActivityLog pruned(path, clock);
    ASSERT_EQ(pruned.events().size(), 1);
    EXPECT_EQ(fileArray().size(), 2) << "loading must not rewrite the file";
    pruned.record(Kind::Quality, QStringLiteral("re-picked"));
    // The file catches up at the next record: "old" goes and "re-picked" comes, which makes two
    // again.
    EXPECT_EQ(fileArray().size(), 2); // "new" and "re-picked"

    // A current date for the good entry, so that its age cannot be the reason it is missing after
    // loading.
    const QByteArray recent = QByteArray::number(qm::toStoreDate(clock.now()), 'f', 3);
    // One entry has a kind the log does not know, the other a date far out of range. Either one
    // makes the whole file count as unreadable, the good entry included.
    for (const QByteArray& badEntry :
         {QByteArray(R"({"id":"6F1C3B2A-0000-4000-8000-000000000001","at":0,"kind":"paused","title":"x"})"),
          QByteArray(
              R"({"id":"6F1C3B2A-0000-4000-8000-000000000001","at":1e300,"kind":"added","title":"x"})")}) {
        writeFile(R"([{"id":"6F1C3B2A-0000-4000-8000-000000000002","at":)" + recent +
                  R"(,"kind":"added","title":"good"},)" + badEntry + "]");
        qm::ActivityLog bad(path, clock);
        EXPECT_TRUE(bad.events().isEmpty()) << badEntry.constData();
        bad.record(Kind::Added, QStringLiteral("after"));
        // The new record replaces the bad file instead of being added to it.
        EXPECT_EQ(fileArray().size(), 1);
    }
}

// A folder in the file's place could never be replaced by a record: it is set aside at load. A record
// the disk cannot take is reported and written once there is room.
TEST_F(ActivityLogTest, AFolderInPlaceIsSetAsideAndAFailedWriteIsTriedAgain) {
    // The folder has something in it, so it cannot simply be removed as an empty one.
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
    qm::StoreHealth health(&clock);
    // Installed before the log is made, so that its failures are reported to this object. On
    // leaving the test the log is destroyed first.
    qm::ScopedSharedStoreHealth installed(health);
    qm::ActivityLog log(path, clock);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("activity.json.unreadable-*")}, QDir::Dirs).size(),
              1);
    log.record(Kind::Added, QStringLiteral("Popular movies"));
    EXPECT_EQ(fileArray().size(), 1);

    {
        // Makes writes fail as on a full disk: errno is set and -1 returned. The real calls are
        // back at the closing brace.
        qm::ScopedFileWriteCalls full(
            {[](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }, {}});
        log.record(Kind::Added, QStringLiteral("Top movies"));
    }
    // The failed write left the earlier file whole, with its one entry.
    EXPECT_EQ(fileArray().size(), 1);
    EXPECT_TRUE(health.isFailing(path));
    // Time alone brings the second attempt: "Top movies" reaches the disk without another record
    // being made, and the path stops counting as failing.
    clock.advance(5s);
    EXPECT_EQ(fileArray().size(), 2);
    EXPECT_FALSE(health.isFailing(path));
}

// The second call passes an equal list. Sessions are compared by value, so repeating the same
// state causes no signal.
TEST_F(ActivityLogTest, NowPlayingNotifiesOnlyOnARealChange) {
    qm::ActivityLog log(std::nullopt, clock);
    int changes = 0;
    QObject::connect(&log, &qm::ActivityLog::nowPlayingChanged, [&] { ++changes; });
    const QList<qm::ActivityLog::Playing> sessions{{QStringLiteral("s1"), QStringLiteral("Heat"),
                                                    std::nullopt, QStringLiteral("TV"), 1000, 60000, true}};
    log.setNowPlaying(sessions);
    log.setNowPlaying(sessions);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.nowPlaying(), sessions);
}

TEST(ActivityLogHelpers, DurationsAndPosterAddress) {
    // Parts of a second are dropped: 59,999 ms is 0:59. Hours appear from 3,600,000 ms on, and
    // minutes are then padded to two digits, so 6,000,000 ms, or 100 minutes, is 1:40:00.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0:00"},          {59999, "0:59"},        {61000, "1:01"},      {3599999, "59:59"},
        {3600000, "1:00:00"}, {36061000, "10:01:01"}, {6000000, "1:40:00"},
    };
    for (auto [ms, text] : cases)
        EXPECT_EQ(qm::formatDuration(ms), QString::fromLatin1(text)) << ms;

    const auto url = qm::posterThumbnailURL(QStringLiteral("tt0113277"));
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->toString().endsWith(QStringLiteral("/poster/small/tt0113277/img")));
    EXPECT_EQ(url->scheme(), QStringLiteral("https"));
    // An id with a space and a stray percent sign gives no address at all, rather than an escaped
    // one.
    EXPECT_FALSE(qm::posterThumbnailURL(QStringLiteral("tt 1%zz")).has_value());
}

} // namespace
