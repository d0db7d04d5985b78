/*
 * Checks the program's log from the text handed to it down to the bytes on disk: secrets blanked,
 * control characters escaped, a time stamp added, files rotated by size and repeated lines folded
 * into a count. Lines are written some time after the call, so the tests either call
 * waitUntilWritten or let the LogFile go out of scope before they read the file. Time comes from a
 * virtual clock, which makes stamps and spells exact. The redaction test needs no file and calls
 * the static function directly.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <thread>

#include "core/LogFile.h"
#include "platform/Clock.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace {

using qm::LogFile;

// A missing file and an empty one both read as empty bytes, so tests that care about the
// difference ask QFile::exists.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A line whose entry (stamp, space, text, line feed) takes exactly `bytes` bytes.
QString lineOfEntrySize(int bytes, char fill) {
    // The stamp "yyyy-MM-dd HH:mm:ss" takes 19 bytes, the space and the line feed one each, which
    // makes 21. An entry of 50 bytes thus has 29 fill characters. The size must be at least 21 and
    // the fill plain ASCII, or bytes and characters no longer match.
    return QString(bytes - 21, QLatin1Char(fill));
}

// A query key counts in upper or lower case, but only after ? or &, and its value ends at the next
// &, space or quote. Secrets inside a path are found by what stands before them or by their shape:
// the segment of fifteen digits stays, the long encoded one goes.
TEST(LogRedaction, BlanksSecretsAndKeepsTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET http://pms:32400/library?X-Plex-Token=abc123&type=1 done",
         "GET http://pms:32400/library?X-Plex-Token=REDACTED&type=1 done"},
        {"u?x-plex-token=abc&TOKEN=def&ApiKey=ghi&api_key=jkl",
         "u?x-plex-token=REDACTED&TOKEN=REDACTED&ApiKey=REDACTED&api_key=REDACTED"},
        {"url=https://h/x?token=s3cr3t more words", "url=https://h/x?token=REDACTED more words"},
        {"body \"https://h/x?apikey=zz\" end", "body \"https://h/x?apikey=REDACTED\" end"},
        {"mytoken=abc (no ? or & before it)", "mytoken=abc (no ? or & before it)"},
        {"https://torrentio.strem.fun/realdebrid=ABCdef123/stream/movie/tt1.json",
         "https://torrentio.strem.fun/realdebrid=REDACTED/stream/movie/tt1.json"},
        {"addon RealDebrid/XYZ789|qualityfilter=4k", "addon RealDebrid/REDACTED|qualityfilter=4k"},
        {"link https://real-debrid.com/d/ABCDEF123456 ok", "link https://real-debrid.com/d/REDACTED ok"},
        {"https://comet.elfhosted.com/123456789012345/stream",
         "https://comet.elfhosted.com/123456789012345/stream"},
        {"https://comet.elfhosted.com/eyJkZWJyaWRTZXJ2aWNlIj0=/stream/movie/tt1.json",
         "https://comet.elfhosted.com/REDACTED/stream/movie/tt1.json"},
        {"plain line without secrets", "plain line without secrets"},
    };
    for (const auto& [input, expected] : cases) {
        const QString once = LogFile::redact(QString::fromUtf8(input));
        EXPECT_EQ(once, QString::fromUtf8(expected)) << input;
        // The replacement must not itself look like something to replace, so text that has already
        // been through redact comes out unchanged.
        EXPECT_EQ(LogFile::redact(once), once) << "redacting twice changes " << input;
    }
}

// The logs folder is not made here; LogFile has to create it. The clock belongs to the fixture and
// so outlives the LogFile objects that the tests hold by reference to it.
class LogFileTest : public ::testing::Test {
  protected:
    QString dir() const { return tmp.path() + QStringLiteral("/logs"); }
    QString current() const { return dir() + QStringLiteral("/quillmoor.log"); }
    QTemporaryDir tmp;
    qm::VirtualClock clock;
};

TEST_F(LogFileTest, StampsRedactsAndAppendsOneEntryPerLine) {
    // 15:04:05 local time, written in ASCII digits on a 24-hour clock whatever the default locale is.
    qm::VirtualClock afternoon(QDateTime(QDate(2026, 3, 9), QTime(15, 4, 5), Qt::LocalTime).toUTC());
    // The default locale belongs to the whole process, so the earlier one is kept and put back
    // before the checks. Otherwise the tests that follow would run under the Arabic one.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    {
        // The inner block ends the log's life before the file is read, and its destructor writes
        // what is still waiting.
        LogFile log(dir(), LogFile::kDefaultMaxBytes, afternoon);
        log.log(QStringLiteral("first ?token=abc"));
        // A name from outside with a line break cannot make an entry of its own.
        log.log(QStringLiteral("[picker] finalizing a.mkv\n2026-03-09 15:04:05 [resolve] forged"));
        // So can no other control character, on either entry point.
        log.log(QStringLiteral("x\r\x1b[2J\u0085\u2028y\ttab"),
                QDateTime(QDate(2026, 3, 9), QTime(15, 0), Qt::LocalTime));
    }
    QLocale::setDefault(previous);
    // Three calls give exactly three lines: the line feed inside the second text appears as a
    // backslash and an n. The third line has 15:00:00 because that call passed its own time.
    EXPECT_EQ(readAll(current()),
              QByteArray("2026-03-09 15:04:05 first ?token=REDACTED\n"
                         "2026-03-09 15:04:05 [picker] finalizing a.mkv\\n2026-03-09 15:04:05 [resolve] forged\n"
                         "2026-03-09 15:00:00 x\\r\\x1b[2J\\x85\\u2028y\\ttab\n"));
    EXPECT_EQ(qm::test::fileMode(current()), 0600);
}

TEST_F(LogFileTest, RotatesBeforeALineThatWouldCrossTheLimit) {
    LogFile log(dir(), 100, clock);
    log.log(lineOfEntrySize(50, 'a'));
    log.log(lineOfEntrySize(50, 'b')); // exactly 100: no rotation
    log.waitUntilWritten();
    EXPECT_EQ(readAll(current()).size(), 100);
    EXPECT_FALSE(QFile::exists(current() + QStringLiteral(".1")));

    log.log(lineOfEntrySize(50, 'c')); // 150 > 100: rotate first
    log.waitUntilWritten();
    EXPECT_TRUE(readAll(current() + QStringLiteral(".1")).contains("bbbb"));
    EXPECT_TRUE(readAll(current()).contains("cccc"));
    // Only the new line is in the current file; the 100 bytes before it moved to .1 as a whole.
    EXPECT_EQ(readAll(current()).size(), 50);

    // Rotating again and again keeps only the current file and the two before it.
    for (char c : {'d', 'e', 'f', 'g', 'h', 'i', 'j'})
        log.log(lineOfEntrySize(60, c));
    // A line longer than the limit goes whole into a fresh file.
    log.log(lineOfEntrySize(150, 'k'));
    log.waitUntilWritten();
    // Two entries of 60 make 120, over the limit of 100, so from d onwards a rotation comes before
    // every line. After k the current file holds k, .1 holds j and .2 holds i; the older ones are
    // gone.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("quillmoor.log"), QStringLiteral("quillmoor.log.1"),
                           QStringLiteral("quillmoor.log.2")}));
    EXPECT_EQ(readAll(current()).size(), 150);
    EXPECT_TRUE(readAll(current() + QStringLiteral(".1")).contains("jjjj"));
    EXPECT_TRUE(readAll(current() + QStringLiteral(".2")).contains("iiii"));
}

TEST_F(LogFileTest, ContinuesTheFileOfAnEarlierRunAndCountsItsLength) {
    QDir().mkpath(dir());
    QFile earlier(current());
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write(QByteArray(60, 'x'));
    earlier.close();

    // The 60 bytes already there count towards the limit. If counting began at zero, 40 + 30 would
    // fit and no rotation would happen.
    LogFile log(dir(), 100, clock);
    log.log(lineOfEntrySize(40, 'a')); // 60 + 40 = 100: appended
    log.log(lineOfEntrySize(30, 'b')); // 130 > 100: rotated first
    log.waitUntilWritten();
    const QByteArray previous = readAll(current() + QStringLiteral(".1"));
    EXPECT_TRUE(previous.startsWith(QByteArray(60, 'x')));
    EXPECT_EQ(previous.size(), 100);
    EXPECT_EQ(readAll(current()).size(), 30);
}

TEST_F(LogFileTest, AFileRemovedWhileTheProgramRunsIsMadeAgainAtTheNextLine) {
    LogFile log(dir(), LogFile::kDefaultMaxBytes, clock);
    log.log(QStringLiteral("before"));
    log.waitUntilWritten();
    // The folder goes too, not just the file, so the next line has to make both again, with the
    // file's mode still 0600.
    ASSERT_TRUE(QDir(dir()).removeRecursively());
    log.log(QStringLiteral("after"));
    log.waitUntilWritten();
    EXPECT_TRUE(readAll(current()).endsWith(" after\n"));
    EXPECT_EQ(qm::test::fileMode(current()), 0600);
}

TEST_F(LogFileTest, AnUncreatableFolderDropsLinesSilently) {
    QFile blocker(tmp.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The parent of the folder is a plain file, so creating the folder fails for any user. Waiting
    // must still return although nothing can be written.
    LogFile log(blocker.fileName() + QStringLiteral("/logs"), 100, clock);
    log.log(QStringLiteral("lost"));
    log.log(QStringLiteral("lost too"));
    log.waitUntilWritten();
    EXPECT_FALSE(QFile::exists(log.fileURL()));
}

// A failure logged at every retry is written once, and its count once its spell is over (here when the
// log goes); a line of another program's log keeps the time it carries instead of a second stamp.
TEST_F(LogFileTest, ARepeatedLineIsWrittenOnceWithItsCount) {
    // Builds the stamp as the log does, in local time with the C locale, so the expected text
    // holds in any time zone.
    const auto stamp = [](const QDateTime& at) {
        return QLocale::c().toString(at.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
    };
    const QDateTime start = clock.now();
    const QDateTime engineTime = start.addSecs(-3600);
    {
        LogFile log(dir(), LogFile::kDefaultMaxBytes, clock);
        // The failure comes at 0, 1, 2 and 3 seconds: the first is written and three are counted.
        // The clock stands at 4 seconds when the log goes, which is the stamp of the summary,
        // while "in 3 s" runs from the first to the last occurrence.
        for (int i = 0; i < 4; ++i) {
            log.log(QStringLiteral("[sync] pass failed: Connection refused"));
            log.waitUntilWritten();
            clock.advance(std::chrono::seconds(1));
        }
        // A different line in between does not end the spell; the summary still comes after it.
        log.log(QStringLiteral("[tv] serving 3 entries"), engineTime);
    }
    EXPECT_EQ(readAll(current()),
              stamp(start) + " [sync] pass failed: Connection refused\n" + stamp(engineTime) +
                  " [tv] serving 3 entries\n" + stamp(clock.now()) +
                  " [sync] pass failed: Connection refused (repeated 3 more times in 3 s)\n");
}

TEST_F(LogFileTest, LinesFromManyThreadsAreNeverSplitOrLost) {
    constexpr int threads = 4;
    constexpr int perThread = 300;
    {
        // The 1200 entries take at most 119 bytes each, 142,800 in all. They must fit under the
        // default limit, since a rotation would move lines out of the one file read below.
        LogFile log(dir(), LogFile::kDefaultMaxBytes, clock);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&log, t] {
                // Thread and line number make every text different, so none is folded away as a
                // repeat.
                for (int i = 0; i < perThread; ++i)
                    log.log(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) +
                            QString(80, QLatin1Char('z')));
            });
        // The threads use the log by reference and must end before it does.
        for (auto& w : workers)
            w.join();
    }
    const QList<QByteArray> lines = readAll(current()).split('\n');
    ASSERT_EQ(lines.size(),
              threads * perThread + 1); // the last piece is the empty text after the last line feed
    // Anchored at both ends, so a line cut short or run together with another fails. The order
    // between threads is left open.
    const QRegularExpression entry(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d thread \\d line \\d+ z{80}$"));
    for (int i = 0; i < threads * perThread; ++i)
        ASSERT_TRUE(entry.match(QString::fromUtf8(lines[i])).hasMatch()) << lines[i].toStdString();
}

} // namespace
