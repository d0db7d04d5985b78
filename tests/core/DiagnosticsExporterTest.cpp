/*
 * Exercises the diagnostics export from the summary text up to the finished zip. A shared fixture
 * fills one set of sources inside a temporary folder; tests change it, call the exporter and read
 * the result back with the system's unzip, so zip and unzip must be installed. The checks cover
 * what the report says, that keys, tokens and link ids stay out of it, that the files are private
 * while being staged, and that the work folder is gone after success and failure alike.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include "core/DiagnosticsExporter.h"
#include "support/Printers.h"

using namespace std::chrono_literals;
namespace Diag = qm::DiagnosticsExporter;

namespace {

// Runs unzip and returns what it printed. The checks are EXPECT because ASSERT needs a function
// returning void, so after a failure the caller still gets whatever output there was. Tests pass
// -Z1 for a bare list of entry names, one per line, and -p for the contents of one entry.
QByteArray unzip(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("unzip"), args);
    EXPECT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

// Creates missing parent folders and replaces earlier content. A failed ASSERT leaves only this
// helper, not the test that called it. The bytes reach the disk when the QFile closes at the end
// of the scope, before the exporter reads them.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QDir(dir.path()).mkpath(QStringLiteral("logs"));
        QDir(dir.path()).mkpath(QStringLiteral("tmp"));
        sources.logsFolder = dir.filePath(QStringLiteral("logs"));
        sources.mountpoint = dir.filePath(QStringLiteral("Library"));
        sources.plexServerName = QStringLiteral("Living room");
        sources.pmsURLString = QStringLiteral("http://192.168.1.20:32400");
        sources.rdKeySet = true;
        sources.engine = {QStringLiteral("running"), std::nullopt, 42};
        // The first title carries a secret in each of its three addresses (SECRETID, LINKID,
        // KEY123) and was resolved 90 minutes before the clock's time. The second has no address,
        // size or time, so it brings out the placeholders of the summary.
        sources.titles = {
            {.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv"),
             .url = QStringLiteral("https://46.download.real-debrid.com/d/SECRETID/Heat.mkv"),
             .size = 1234,
             .rdLink = QStringLiteral("https://real-debrid.com/d/LINKID"),
             .resolveURL = QStringLiteral("https://addon.example/realdebrid=KEY123/resolve"),
             .source = QStringLiteral("stremio"),
             .resolvedAt = clock.now().addSecs(-90 * 60)},
            {.name = QStringLiteral("Alien (1979) {imdb-tt0078748}.mkv"),
             .url = QString(),
             .size = 0,
             .source = QStringLiteral("stremio")},
        };
    }

    QTemporaryDir dir;
    // Half a minute before midnight UTC: a time converted to a zone east of UTC would show the
    // next day in the summary's first line.
    qm::VirtualClock clock{QDateTime(QDate(2026, 3, 4), QTime(23, 59, 30), Qt::UTC)};
    Diag::Sources sources;
};

TEST_F(DiagnosticsTest, SummaryShowsHostsOnlyAndNoSecret) {
    const QStringList lines = Diag::summaryText(sources, clock.now()).split(QLatin1Char('\n'));
    // Nine lines of facts, a blank one, the library heading and one line for each of the two
    // titles make 13. A newline at the end of the text would add an empty fourteenth.
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines[0], QStringLiteral("Quillmoor diagnostics \u2014 2026-03-04 23:59:30 +0000"));
    EXPECT_EQ(lines[1], QStringLiteral("app version: %1 (?)").arg(QStringLiteral(QM_VERSION)));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Linux: "))) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("kernel ")));
    EXPECT_EQ(lines[3], QStringLiteral("engine state: running"));
    EXPECT_EQ(lines[4], QStringLiteral("last error: none"));
    EXPECT_EQ(lines[5], QStringLiteral("entries: 42"));
    EXPECT_EQ(lines[6], QStringLiteral("mountpoint: ") + sources.mountpoint);
    EXPECT_EQ(lines[7], QStringLiteral("plex server: Living room (192.168.1.20)"));
    EXPECT_EQ(lines[8], QStringLiteral("rd key set: yes"));
    EXPECT_EQ(lines[9], QString());
    EXPECT_EQ(lines[10], QStringLiteral("library (2 titles, URLs redacted to host):"));
    // The address is cut down to its host, which loses the path with SECRETID, and 90 minutes are
    // shown as 1.5h.
    EXPECT_EQ(
        lines[11],
        QStringLiteral("  Heat (1995) {imdb-tt0113277}.mkv \u00B7 1234 bytes \u00B7 "
                       "cdn=46.download.real-debrid.com \u00B7 resolved 1.5h ago \u00B7 source=stremio"));
    EXPECT_EQ(lines[12],
              QStringLiteral("  Alien (1979) {imdb-tt0078748}.mkv \u00B7 0 bytes \u00B7 cdn=- \u00B7 "
                             "resolved ? ago \u00B7 source=stremio"));
    const QString all = lines.join(QLatin1Char('\n'));
    for (const char* secret : {"SECRETID", "LINKID", "KEY123"})
        EXPECT_FALSE(all.contains(QLatin1String(secret)));

    sources.titles.clear();
    sources.rdKeySet = false;
    sources.pmsURLString = QStringLiteral("not a url");
    sources.engine.lastError = QStringLiteral("engine crashed");
    const QStringList empty = Diag::summaryText(sources, clock.now()).split(QLatin1Char('\n'));
    ASSERT_EQ(empty.size(), 11);
    EXPECT_EQ(empty[4], QStringLiteral("last error: engine crashed"));
    EXPECT_EQ(empty[7], QStringLiteral("plex server: Living room (no host)"));
    EXPECT_EQ(empty[8], QStringLiteral("rd key set: no"));
    EXPECT_EQ(empty[10], QStringLiteral("library (0 titles, URLs redacted to host):"));
}

TEST_F(DiagnosticsTest, SuggestedNameUsesTheUtcDate) {
    // Half past midnight on 5 March, one hour ahead of UTC, is 23:30 on 4 March in UTC, so the
    // file name carries the 4th. The fixed offset of 3600 seconds needs no time zone database on
    // the machine.
    const QDateTime lateInBerlin(QDate(2026, 3, 5), QTime(0, 30), QTimeZone(3600));
    EXPECT_EQ(Diag::suggestedFileName(lateInBerlin), QStringLiteral("Quillmoor-diagnostics-2026-03-04.zip"));
}

TEST_F(DiagnosticsTest, ArchiveHoldsOneFolderWithRedactedLogsAndReplacesTheDestination) {
    // One log has a token in the middle of a query and two bytes that cannot occur in UTF-8, so
    // both redaction and decoding have work to do.
    writeBytes(sources.logsFolder + QStringLiteral("/quillmoor.log"),
               "2026-03-04 10:00:00 GET http://pms/library?X-Plex-Token=abc123&x=1 done\n"
               "bad bytes: \xff\xfe end\n");
    writeBytes(sources.logsFolder + QStringLiteral("/quillmoor.log.1"),
               "older https://real-debrid.com/d/ABCDEF\n");
    QDir(sources.logsFolder).mkdir(QStringLiteral("sub")); // a folder is skipped
    const QString dest = dir.filePath(QStringLiteral("out.zip"));
    // This is not a zip file, so the listing below succeeds only if the export replaced it rather
    // than trying to add to it.
    writeBytes(dest, "old content");

    Diag::buildArchive(dest, sources, clock, {.tempFolder = dir.filePath(QStringLiteral("tmp"))});

    // Sorted, because the order of entries in the archive is not part of what is checked.
    QStringList entries =
        QString::fromUtf8(unzip({QStringLiteral("-Z1"), dest})).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    entries.sort();
    // The list is exact: entries ending in a slash are folders, and neither "sub" nor any stray
    // work file may show up.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Quillmoor-diagnostics/"),
                                    QStringLiteral("Quillmoor-diagnostics/logs/"),
                                    QStringLiteral("Quillmoor-diagnostics/logs/quillmoor.log"),
                                    QStringLiteral("Quillmoor-diagnostics/logs/quillmoor.log.1"),
                                    QStringLiteral("Quillmoor-diagnostics/summary.txt")}));
    const QString log = QString::fromUtf8(
        unzip({QStringLiteral("-p"), dest, QStringLiteral("Quillmoor-diagnostics/logs/quillmoor.log")}));
    // Only the token's value goes; the parameter's name and the rest of the line stay, so the log
    // remains readable.
    EXPECT_TRUE(log.contains(QStringLiteral("X-Plex-Token=REDACTED&x=1 done"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("abc123")));
    // Each of the two bad bytes reads as one U+FFFD, and the text on both sides must come through.
    EXPECT_TRUE(log.contains(QStringLiteral("bad bytes: \uFFFD\uFFFD end\n")));
    const QString older = QString::fromUtf8(
        unzip({QStringLiteral("-p"), dest, QStringLiteral("Quillmoor-diagnostics/logs/quillmoor.log.1")}));
    EXPECT_FALSE(older.contains(QStringLiteral("ABCDEF")));
    const QString summary = QString::fromUtf8(
        unzip({QStringLiteral("-p"), dest, QStringLiteral("Quillmoor-diagnostics/summary.txt")}));
    EXPECT_EQ(summary, Diag::summaryText(sources, clock.now()));
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("tmp"))).isEmpty()) << "the work folder is removed";
}

// The Real-Debrid key stands in every resolve_url of the engines' entries files (owner-only, as the engine
// needs it): the archive takes neither file, and no file it takes holds the key in any form an address
// carries it (Torrentio's path, an addon's "realdebrid=" option, Comet's configuration segment), wherever
// a log or the library holds such an address.
TEST_F(DiagnosticsTest, NoFileOfTheArchiveHoldsTheRealDebridKey) {
    const QString key = QStringLiteral("QMTESTKEYABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJ");
    // Base64 hides the key from a plain text search, so redaction has to recognise the whole
    // segment rather than look for the key itself.
    const QString comet = QString::fromLatin1(
        QByteArray(R"({"cachedOnly":true,"debridApiKey":")" + key.toLatin1() + R"(","debridService":"realdebrid"})")
            .toBase64());
    const QStringList addresses{
        QStringLiteral("https://torrentio.strem.fun/resolve/realdebrid/%1/0b80ec81/null/1/Heat.1995.mkv").arg(key),
        QStringLiteral("https://comet.elfhosted.com/%1/playback/28c27031/0/0/2/3").arg(comet),
        QStringLiteral("https://addon.example/providers=yts%7Cqualityfilter=480p|realdebrid=%1/stream/movie/tt1.json")
            .arg(key)};
    // Each address goes to three places: an entries file, a log line and the library's titles,
    // which feed the summary.
    QByteArray entries = "{\"entries\":[";
    QByteArray log;
    for (const QString& address : addresses) {
        entries += R"({"name":"Heat (1995) {imdb-tt0113277}.mkv","resolve_url":")" + address.toUtf8() + "\"},";
        log += "2026-03-04 10:00:00 [resolve] " + address.toUtf8() + " answered 404\n";
        sources.titles.append({.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv"),
                               .url = address,
                               .resolveURL = address,
                               .source = QStringLiteral("stremio")});
    }
    // Drops the comma after the last entry, so that the text is valid JSON.
    entries.chop(1);
    entries += "]}";
    // Both files lie in the fixture's folder but outside the logs folder, so the archive must not
    // pick them up.
    writeBytes(dir.filePath(QStringLiteral("entries.json")), entries);
    writeBytes(dir.filePath(QStringLiteral("tv/entries.json")), entries);
    writeBytes(sources.logsFolder + QStringLiteral("/quillmoor.log"), log);
    // The same JSON under a log's name is exported, and here the address ends at a quote instead
    // of a space, so redaction must cope with both.
    writeBytes(sources.logsFolder + QStringLiteral("/quillmoor.log.2"), entries); // text from elsewhere

    const QString dest = dir.filePath(QStringLiteral("out.zip"));
    Diag::buildArchive(dest, sources, clock, {.tempFolder = dir.filePath(QStringLiteral("tmp"))});
    const QStringList files =
        QString::fromUtf8(unzip({QStringLiteral("-Z1"), dest})).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Fatal, since the loop below would prove little if the logs had been left out. The "logs/"
    // folder entry does not match, as no dot stands before it.
    ASSERT_EQ(files.filter(QStringLiteral(".log")).size(), 2);
    EXPECT_TRUE(files.filter(QStringLiteral("entries")).isEmpty());
    for (const QString& file : files) {
        if (file.endsWith(u'/')) continue;
        SCOPED_TRACE(file.toStdString());
        const QByteArray content = unzip({QStringLiteral("-p"), dest, file});
        EXPECT_FALSE(content.contains(key.toLatin1())) << content.toStdString();
        // The first 16 base64 characters encode 12 bytes, {"cachedOnly, which come before the key.
        // Finding them would mean that the segment was left in at least partly, even if its end
        // had been cut.
        EXPECT_FALSE(content.contains(comet.left(16).toLatin1())) << content.toStdString();
    }
}

TEST_F(DiagnosticsTest, WorkFilesAreOwnerOnlyWhileTheArchiveIsMade) {
    writeBytes(sources.logsFolder + QStringLiteral("/quillmoor.log"), "line\n");
    // Stands in for zip: checks the staged tree's modes from inside the work folder, then zips.
    const QString checker = dir.filePath(QStringLiteral("checking-zip"));
    // The script relies on how the exporter calls zip: started in the work folder, with the staged
    // folder's name as fifth argument. A change to that call must be matched here. Each check has
    // its own exit code, and exec hands the same arguments on to the real zip, whose exit code
    // then becomes the script's.
    writeBytes(checker, "#!/bin/sh\n"
                        "[ \"$(stat -c %a .)\" = 700 ] || exit 3\n"
                        "[ \"$(stat -c %a \"$5\")\" = 700 ] || exit 4\n"
                        "[ \"$(stat -c %a \"$5/logs\")\" = 700 ] || exit 5\n"
                        "[ \"$(stat -c %a \"$5/summary.txt\")\" = 600 ] || exit 6\n"
                        "[ \"$(stat -c %a \"$5/logs/quillmoor.log\")\" = 600 ] || exit 7\n"
                        "exec zip \"$@\"\n");
    // Without the execute bit the script could not be started at all.
    QFile::setPermissions(checker, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString dest = dir.filePath(QStringLiteral("private.zip"));
    // A program that exits with a code other than 0 makes the export throw, so no exception means
    // that every mode matched.
    EXPECT_NO_THROW(Diag::buildArchive(
        dest, sources, clock, {.zipProgram = checker, .tempFolder = dir.filePath(QStringLiteral("tmp"))}));
    EXPECT_TRUE(QFile::exists(dest));
}

TEST_F(DiagnosticsTest, FailuresAreReportedAndLeaveNoWorkFolder) {
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    try {
        // "false" starts normally and exits with 1, which stands for a zip that ran but failed.
        Diag::buildArchive(dir.filePath(QStringLiteral("out.zip")), sources, clock,
                           {.zipProgram = QStringLiteral("false"), .tempFolder = tmp});
        ADD_FAILURE() << "expected a failure";
    } catch (const Diag::Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Compression failed."));
    }
    EXPECT_TRUE(QDir(tmp).isEmpty());

    // Here the program cannot even be started, a separate path that must end in the same error
    // type and the same cleanup.
    EXPECT_THROW(
        Diag::buildArchive(dir.filePath(QStringLiteral("out.zip")), sources, clock,
                           {.zipProgram = dir.filePath(QStringLiteral("no-such-zip")), .tempFolder = tmp}),
        Diag::Error);
    EXPECT_TRUE(QDir(tmp).isEmpty());

    // A destination without an extension gets exactly that name.
    sources.logsFolder = dir.filePath(QStringLiteral("missing-logs")); // an unlistable folder: empty logs
    const QString bare = dir.filePath(QStringLiteral("report"));
    Diag::buildArchive(bare, sources, clock, {.tempFolder = tmp});
    EXPECT_TRUE(QFile::exists(bare));
    // zip itself adds ".zip" to an archive name without an extension, so passing the destination
    // straight to it would create the wrong file.
    EXPECT_FALSE(QFile::exists(bare + QStringLiteral(".zip")));
    EXPECT_TRUE(unzip({QStringLiteral("-Z1"), bare}).contains("Quillmoor-diagnostics/logs/"));

    // A folder at the destination is never deleted: the export fails and the folder keeps its files.
    const QString folder = dir.filePath(QStringLiteral("precious"));
    writeBytes(folder + QStringLiteral("/keep.txt"), "keep");
    EXPECT_THROW(Diag::buildArchive(folder, sources, clock, {.tempFolder = tmp}), Diag::Error);
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/keep.txt")));
    EXPECT_TRUE(QDir(tmp).isEmpty());
}

} // namespace
