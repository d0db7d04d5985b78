/*
 * Tests how a film is examined before subtitles are sought: its length, a hash of its first and
 * last 64 KiB, and the duration and languages that ffprobe reports. The network tests talk to a
 * local fake server whose recorded requests show what was really sent, or that nothing was.
 * ffprobe is run once for real on a generated film and otherwise replaced by a shell script, which
 * makes its command line and its failures visible. The replacement is installed through a
 * process-wide finder, so it has to be reset before the next test. Deadlines are tested on a
 * virtual clock that moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "SubtitleFixtures.h"
#include "SubtitleServicesScope.h"
#include "platform/ChildProcess.h"
#include "subtitles/sources/MediaTools.h"
#include "subtitles/sources/Probe.h"
#include "subtitles/sources/SubtitleLimits.h"
#include "support/ClockDriver.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using Reply = qm::test::FakeHttpServer::Reply;

namespace {

// 200,000 bytes whose OpenSubtitles hash, worked out apart from this program, is 60a0df1f5fa2cd40.
QByteArray patterned(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    // The mask keeps the low byte: index 0 gives 3, index 1 gives 10, and index 37 gives 262,
    // which wraps to 6.
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 7 + 3) & 0xFF);
    return data;
}

// A small Matroska file: video, an audio track without a language, an English one and French subtitles.
QByteArray makeFilm(const QTemporaryDir& dir) {
    const QString srt = dir.filePath(QStringLiteral("s.srt"));
    const QString mkv = dir.filePath(QStringLiteral("film.mkv"));
    QFile s(srt);
    // An empty array stands for failure at any step here, and the caller asserts on it before
    // going on.
    if (!s.open(QIODevice::WriteOnly)) return {};
    s.write("1\n00:00:00,500 --> 00:00:01,500\nBonjour\n");
    s.close();
    // Inputs are numbered in the order of their -i options, so 0 is the picture, 1 and 2 the tones
    // and 3 the subtitles, and the -map lines depend on that order. The generated sources have no
    // end of their own, and -t 2 is what stops the run. In the metadata options a:1 counts the
    // output's audio tracks from zero and so names the second one, which leaves the first without
    // a language.
    const QStringList args{QStringLiteral("-hide_banner"),
                           QStringLiteral("-loglevel"),
                           QStringLiteral("error"),
                           QStringLiteral("-y"),
                           QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("testsrc=size=160x120:rate=10"),
                           QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440"),
                           QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=660"),
                           QStringLiteral("-i"),
                           srt,
                           QStringLiteral("-t"),
                           QStringLiteral("2"),
                           QStringLiteral("-map"),
                           QStringLiteral("0:v"),
                           QStringLiteral("-map"),
                           QStringLiteral("1:a"),
                           QStringLiteral("-map"),
                           QStringLiteral("2:a"),
                           QStringLiteral("-map"),
                           QStringLiteral("3:s"),
                           QStringLiteral("-c:v"),
                           QStringLiteral("mpeg4"),
                           QStringLiteral("-c:a"),
                           QStringLiteral("aac"),
                           QStringLiteral("-c:s"),
                           QStringLiteral("srt"),
                           QStringLiteral("-metadata:s:a:1"),
                           QStringLiteral("language=eng"),
                           QStringLiteral("-metadata:s:s:0"),
                           QStringLiteral("language=fre"),
                           mkv};
    // The exit status is not looked at. Without ffmpeg no film file appears, the open below fails
    // and the result is empty.
    QProcess::execute(QStringLiteral("ffmpeg"), args);
    QFile f(mkv);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stands in for ffprobe: a shell script that writes its arguments to a file and then runs `body`.
struct StandInTool {
    // Must stay the first member: the two paths below are initialised from it, in order of
    // declaration. The folder and the script in it are deleted with this object.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("ffprobe"));
    QString argsFile = dir.filePath(QStringLiteral("args"));

    // Writes the script, makes it executable and has the finder return it for whatever tool is
    // asked for.
    explicit StandInTool(const QByteArray& body) {
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly)) return;
        // The arguments are saved one to a line before the body runs, so they are on record even
        // when the body exits with an error.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.toUtf8() + "'\n" + body + "\n");
        // Closing writes out the buffered text. Linux also refuses to run a file that is still
        // open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The path is captured by value, so the finder holds no reference into this object.
        setExecutableFinder([tool = path](const QString&) { return std::optional<QString>(tool); });
    }
    // Without this the finder would go on naming a script that is deleted along with its folder.
    ~StandInTool() { setExecutableFinder(nullptr); }
    // An empty list means the tool was not started. The text ends in a line break, which would
    // otherwise add an empty last argument.
    QStringList args() const {
        QFile f(argsFile);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
};

// The clock comes first because the server and the scope are both built on it, and members are
// destroyed in reverse order.
struct ProbeFixture : ::testing::Test {
    VirtualClock clock;
    test::FakeHttpServer server{&clock};
    test::SubtitleServicesScope scope{clock, {}, QString()};
    QString url(const QString& path) const { return server.url(path).toString(); }
};

} // namespace

TEST(MovieHashValue, SizesChunksAndSum) {
    const QByteArray zeros(65536, '\0');
    // The hash is the file size plus the 64-bit words of both chunks. Zero chunks add nothing,
    // which leaves the size alone: 131072 is 0x20000.
    EXPECT_EQ(movieHashValue(131072, zeros, zeros), QStringLiteral("0000000000020000"));
    // Two chunks of 65536 bytes make 131072 the smallest size accepted, and a chunk even one byte
    // short gives no hash.
    EXPECT_FALSE(movieHashValue(131071, zeros, zeros));
    EXPECT_FALSE(movieHashValue(131072, zeros.left(65535), zeros));
    EXPECT_FALSE(movieHashValue(131072, zeros, QByteArray()));
    const QByteArray film = patterned(200000);
    EXPECT_EQ(movieHashValue(film.size(), film.left(65536), film.right(65536)),
              QStringLiteral("60a0df1f5fa2cd40"));
    // The sum wraps at 64 bits: 16,384 words of all ones are 16,384 × (2^64 − 1), that is −16,384.
    const QByteArray ones(65536, '\xFF');
    // The size less the wrapped sum is 131072 − 16384 = 114688, which is 0x1c000.
    EXPECT_EQ(movieHashValue(131072, ones, ones), QStringLiteral("000000000001c000"));
}

TEST_F(ProbeFixture, SizeAndHashFromTwoRangeReads) {
    const QByteArray film = patterned(200000);
    // The route is registered for GET but answers the HEAD request below as well.
    server.on("GET", QStringLiteral("/film.mkv")).file(film, "video/x-matroska");
    EXPECT_EQ(runTask(Probe::head(url(QStringLiteral("/film.mkv")))), 200000);
    EXPECT_EQ(server.lastRequest().method, QByteArray("HEAD"));
    EXPECT_EQ(server.lastRequest().header("User-Agent"), QByteArray("cuemill/0.2"));

    // Drops the HEAD request, so that only the hash's own reads are left to be listed.
    server.clearRequests();
    EXPECT_EQ(runTask(Probe::movieHash(url(QStringLiteral("/film.mkv")), 200000)),
              QStringLiteral("60a0df1f5fa2cd40"));
    QStringList ranges;
    for (const auto& r : server.requests())
        ranges << QString::fromLatin1(r.header("Range"));
    // The order in which the two reads arrive is not part of what is tested, so they are sorted
    // before the comparison.
    ranges.sort();
    // Both ends of a range are inclusive. The last chunk starts at 200000 − 65536 = 134464 and
    // ends at 199999.
    EXPECT_EQ(ranges, (QStringList{QStringLiteral("bytes=0-65535"), QStringLiteral("bytes=134464-199999")}));

    // The smallest file hashed, and one byte less.
    server.on("GET", QStringLiteral("/small.mkv")).file(QByteArray(131072, '\0'));
    EXPECT_EQ(runTask(Probe::movieHash(url(QStringLiteral("/small.mkv")), 131072)),
              QStringLiteral("0000000000020000"));
    // Needed for the count below: a size under the minimum must be turned down before any request
    // goes out.
    server.clearRequests();
    EXPECT_FALSE(runTask(Probe::movieHash(url(QStringLiteral("/small.mkv")), 131071)));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ProbeFixture, ARangeReadTakesOnlyTheSpanAskedFor) {
    const QByteArray film = patterned(200000);
    // A server that ignores Range sends the film from its start: no hash, and not the whole film read.
    server.on("GET", QStringLiteral("/whole.mkv")).file(film).ignoreRange();
    EXPECT_FALSE(runTask(Probe::movieHash(url(QStringLiteral("/whole.mkv")), 200000)));
    EXPECT_FALSE(runTask(fetchRange(0, 65535, url(QStringLiteral("/whole.mkv")))));

    // Each answer fails one condition: status 206, a Content-Range naming the very span asked for,
    // and a body no longer than that span. In the chunked answer 11170 is hexadecimal for 70000,
    // so the excess shows only while the body is read, not in a length header.
    const struct {
        const char* name;
        Reply reply;
    } wrong[] = {
        {"another span",
         Reply::withStatus(206, film.mid(65536, 65536)).header("Content-Range", "bytes 65536-131071/200000")},
        {"no Content-Range", Reply::withStatus(206, film.left(65536))},
        {"more than asked",
         Reply::withStatus(206, film.left(70000)).header("Content-Range", "bytes 0-65535/200000")},
        {"more than asked, chunked", Reply::withStatus(206, "11170\r\n" + film.left(70000) + "\r\n0\r\n\r\n")
                                         .header("Content-Range", "bytes 0-65535/200000")
                                         .header("Transfer-Encoding", "chunked")
                                         .withoutLength()},
        {"not partial", Reply::withStatus(200, film.left(65536))},
        {"not satisfiable", Reply::withStatus(416).header("Content-Range", "bytes */200000")},
    };
    for (const auto& w : wrong) {
        server.on("GET", QStringLiteral("/odd.mkv")).reply(w.reply);
        EXPECT_FALSE(runTask(fetchRange(0, 65535, url(QStringLiteral("/odd.mkv"))))) << w.name;
    }
    // The span asked for, however its answer is framed.
    const struct {
        const char* name;
        Reply reply;
    } right[] = {
        {"length", Reply::withStatus(206, film.left(65536))},
        {"chunked", Reply::withStatus(206, "10000\r\n" + film.left(65536) + "\r\n0\r\n\r\n")
                        .header("Transfer-Encoding", "chunked")
                        .withoutLength()},
        {"until the close", Reply::withStatus(206, film.left(65536)).withoutLength()},
    };
    for (const auto& r : right) {
        // The star says that the server does not know the full size. HTTP allows it, and the read
        // must accept it because only the span matters.
        server.on("GET", QStringLiteral("/odd.mkv"))
            .reply(Reply(r.reply).header("Content-Range", "bytes 0-65535/*"));
        EXPECT_EQ(runTask(fetchRange(0, 65535, url(QStringLiteral("/odd.mkv")))), film.left(65536)) << r.name;
    }
}

TEST_F(ProbeFixture, LengthIsZeroWhenItCannotBeLearnt) {
    // A stated length of 0 gives the same result as an unknown one, so callers have a single value
    // to test for.
    server.on("HEAD", QStringLiteral("/nolength"))
        .reply(Reply::withStatus(200).header("Content-Length", "0"));
    EXPECT_EQ(runTask(Probe::head(url(QStringLiteral("/nolength")))), 0);
    // Another scheme, text that is no address and a port where no server is expected all end in 0
    // rather than an exception.
    for (const QString& address : {QStringLiteral("file:///etc/passwd"), QStringLiteral("not a url"),
                                   QStringLiteral("http://127.0.0.1:9/film.mkv")})
        EXPECT_EQ(runTask(Probe::head(address)), 0) << address.toStdString();
    // The size given, 1048576, is well above the minimum, so it is the scheme that rules this
    // address out.
    EXPECT_FALSE(runTask(Probe::movieHash(QStringLiteral("file:///dev/zero"), 1 << 20)));
    // The one request is the HEAD for /nolength.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST(ProbeInfo, ReadsTheReport) {
    const QString url = QStringLiteral("https://cdn.example/a/Film%20Name.mkv?token=abc");
    // The streams cover the odd cases: a language in capitals, a subtitle without tags, a stream
    // without a type and one of another type. The last two must leave no track, so "ita" appears
    // nowhere in the result.
    const QByteArray report = R"({"format": {"duration": "5400.250000", "size": "1"},
        "streams": [{"codec_type": "video"}, {"codec_type": "audio", "tags": {"language": "und"}},
                    {"codec_type": "audio", "tags": {"language": "ENG", "title": "Main"}},
                    {"codec_type": "subtitle", "tags": {"language": "fre"}}, {"codec_type": "subtitle"},
                    {"tags": {"language": "ita"}}, {"codec_type": "data"}]})";
    const Probe::Info full = Probe::info(report, url);
    EXPECT_DOUBLE_EQ(full.durationS, 5400.25);
    // 5400.25 s is exactly one hour and a half plus 250 ms, in the comma notation of SRT times.
    EXPECT_EQ(full.durationH, QStringLiteral("01:30:00,250"));
    EXPECT_EQ(full.audio, (QList<Probe::Track>{{QStringLiteral("und")}, {QStringLiteral("eng")}}));
    EXPECT_EQ(full.embeddedSubs, (QList<Probe::Track>{{QStringLiteral("fre")}, {QStringLiteral("und")}}));
    // The first audio track is "und", which says nothing, so the first one with a real language is
    // taken.
    EXPECT_EQ(full.probedSourceLang, QStringLiteral("eng"));
    // The report holds no hash, so the field stays unset here.
    EXPECT_EQ(full.movieHash, std::nullopt);
    // The name is the last part of the path, with %20 decoded and the query left off.
    EXPECT_EQ(full.fileName, QStringLiteral("Film Name.mkv"));

    // A report is taken whole or not at all: the second has a usable duration of 60, yet a numeric
    // language further down brings everything back to the defaults. The duration has to be a
    // string holding a finite number that is not negative, and 1e999 overflows to infinity. The
    // last report opens 8388608 arrays, which a parser following them all by recursion could not
    // survive.
    const struct {
        const char* name;
        QByteArray report;
    } empty[] = {
        {"no format", R"({"streams": []})"},
        {"a wrong type deep inside",
         R"({"format": {"duration": "60"}, "streams": [{"codec_type": "audio", "tags": {"language": 5}}]})"},
        {"duration as a number", R"({"format": {"duration": 60}})"},
        {"not a number", R"({"format": {"duration": "N/A"}})"},
        {"infinite", R"({"format": {"duration": "1e999"}})"},
        {"negative", R"({"format": {"duration": "-60"}})"},
        {"not JSON", "ffprobe: error"},
        {"huge", QByteArray(8 * 1024 * 1024, '[')},
    };
    for (const auto& e : empty) {
        const Probe::Info info = Probe::info(e.report, url);
        EXPECT_EQ(info.durationS, 0) << e.name;
        EXPECT_EQ(info.durationH, QStringLiteral("00:00:00,000")) << e.name;
        EXPECT_EQ(info.probedSourceLang, QStringLiteral("und")) << e.name;
        // The name comes from the address alone, so a useless report does not cost it.
        EXPECT_EQ(info.fileName, QStringLiteral("Film Name.mkv")) << e.name;
    }

    // A slash at the end is ignored, and with no path left the host serves as the name. A broken
    // escape such as %ZZ gives an empty name, while valid escapes are decoded as UTF-8, here to a
    // check mark.
    const std::pair<const char*, const char*> names[] = {{"https://h/x/", "x"},
                                                         {"https://h/", "h"},
                                                         {"?only", "only"},
                                                         {"", ""},
                                                         {"https://h/bad%ZZ.mkv", ""},
                                                         {"https://h/%E2%9C%93.mkv", "\xE2\x9C\x93.mkv"}};
    for (const auto& [address, name] : names)
        EXPECT_EQ(Probe::info("{}", QString::fromUtf8(address)).fileName, QString::fromUtf8(name)) << address;
}

TEST_F(ProbeFixture, FFprobeReadsARealFileOverHttp) {
    QTemporaryDir dir;
    const QByteArray film = makeFilm(dir);
    ASSERT_FALSE(film.isEmpty()) << "ffmpeg did not make the test film";
    server.on("GET", QStringLiteral("/Film Name.mkv")).file(film, "video/x-matroska");
    // The route above is registered under the decoded name, while the address carries the escape
    // and a query, as a real link would.
    const QString address = url(QStringLiteral("/Film%20Name.mkv")) + QStringLiteral("?token=abc");

    // This starts a real process, so it gets a longer limit of 60 s.
    const QByteArray report = runTask(Probe::ffprobe(address), std::chrono::seconds(60));
    const Probe::Info info = Probe::info(report, address);
    // Only a range is checked, because encoded audio and video frames need not end exactly at the
    // 2 s asked for.
    EXPECT_GT(info.durationS, 1.0);
    EXPECT_LT(info.durationS, 3.0);
    EXPECT_EQ(info.audio, (QList<Probe::Track>{{QStringLiteral("und")}, {QStringLiteral("eng")}}));
    EXPECT_EQ(info.embeddedSubs, QList<Probe::Track>{{QStringLiteral("fre")}});
    EXPECT_EQ(info.probedSourceLang, QStringLiteral("eng"));
    EXPECT_EQ(info.fileName, QStringLiteral("Film Name.mkv"));
    // The media request carries the browser-like name from the stream input options, unlike the
    // plain one sent with the HEAD request.
    EXPECT_EQ(server.lastRequest().header("User-Agent"), QByteArray("Mozilla/5.0 (Macintosh; cuemill/0.2)"));
}

TEST_F(ProbeFixture, FFprobeCommandLineAndFailures) {
    {
        StandInTool tool("echo '{\"format\": {\"duration\": \"12.5\"}}'");
        const QString address = QStringLiteral("https://cdn.example/realdebrid=K3Y0123456789/-film.mkv");
        EXPECT_EQ(Probe::info(runTask(Probe::ffprobe(address)), address).durationS, 12.5);
        // The tool reads the stream through a loopback address of this process: the stream's own address,
        // and the key in it, are not on its command line.
        const QStringList args = tool.args();
        // Were -i missing, indexOf would give −1 and this would pick the first argument, which
        // then fails the address checks below.
        const QString loopback = args.value(args.indexOf(QStringLiteral("-i")) + 1);
        EXPECT_TRUE(loopback.startsWith(QStringLiteral("http://127.0.0.1:"))) << loopback.toStdString();
        EXPECT_TRUE(loopback.endsWith(QStringLiteral("/stream.mkv"))) << loopback.toStdString();
        EXPECT_FALSE(args.join(u' ').contains(QStringLiteral("K3Y0123456789")));
        QStringList expected{QStringLiteral("-v"), QStringLiteral("error")};
        expected << ASR::httpInputArgs(loopback);
        // The tool may open only http and the tcp beneath it. The loopback address is plain http,
        // so https is not needed even for an https stream.
        expected << QStringLiteral("-protocol_whitelist") << QStringLiteral("http,tcp")
                 << QStringLiteral("-print_format") << QStringLiteral("json")
                 << QStringLiteral("-show_streams") << QStringLiteral("-show_format") << QStringLiteral("-i")
                 << loopback;
        EXPECT_EQ(args, expected);

        // Only web addresses reach the tool.
        for (const QString& other :
             {QStringLiteral("/etc/passwd"), QStringLiteral("-i"), QStringLiteral("file:///x.mkv"),
              QStringLiteral("concat:http://a|http://b")}) {
            // The run above left this file behind. Removing it first means that its presence
            // afterwards would show the tool had been started.
            QFile::remove(tool.argsFile);
            try {
                runTask(Probe::ffprobe(other));
                // Reached only if nothing was thrown, since a refused address has to raise an
                // error. The "-i" entry matters because the tool would read it as an option.
                ADD_FAILURE() << other.toStdString();
            } catch (const Probe::Err& e) {
                EXPECT_EQ(e.errorCase(), Probe::Err::Case::failed);
            }
            EXPECT_FALSE(QFile::exists(tool.argsFile)) << other.toStdString();
        }
    }
    {
        // The spaces around the message are there to be trimmed from the description.
        StandInTool tool("echo '  Server returned 403 Forbidden (access denied)  ' >&2; exit 1");
        try {
            runTask(Probe::ffprobe(QStringLiteral("https://cdn.example/film.mkv")));
            ADD_FAILURE();
        } catch (const Probe::Err& e) {
            EXPECT_EQ(e.description(),
                      QStringLiteral("ffprobe failed: Server returned 403 Forbidden (access denied)"));
        }
    }
    // A failure is never told without its reason: the tool's last error line, its loopback address left
    // out, else how it ended.
    {
        // The loop leaves the last argument, the loopback address, in a shell variable, and the
        // script prints it before the message as ffprobe does. The description must come from the
        // second line, without that prefix.
        StandInTool tool("echo '[matroska @ 0x1] EBML header parsing failed' >&2; "
                         "for a in \"$@\"; do last=$a; done; echo \"$last: Invalid data found when processing input\" >&2; "
                         "exit 1");
        try {
            runTask(Probe::ffprobe(QStringLiteral("https://cdn.example/film.mkv")));
            ADD_FAILURE();
        } catch (const Probe::Err& e) {
            EXPECT_EQ(e.description(), QStringLiteral("ffprobe failed: Invalid data found when processing input"));
        }
    }
    {
        // With nothing on the error output, the exit status is all there is to report.
        StandInTool tool("exit 1");
        try {
            runTask(Probe::ffprobe(QStringLiteral("https://cdn.example/film.mkv")));
            ADD_FAILURE();
        } catch (const Probe::Err& e) {
            EXPECT_EQ(e.description(), QStringLiteral("ffprobe failed: it ended with status 1 and said nothing"));
        }
    }
    {
        // The script raises no error of its own, so the exception has to come from the nine
        // million bytes it prints.
        StandInTool tool("head -c 9000000 /dev/zero");
        EXPECT_THROW(runTask(Probe::ffprobe(QStringLiteral("https://cdn.example/film.mkv"))), Probe::Err);
    }
    // A finder without a result means that the tool is not installed. This has its own error case,
    // so callers can tell it from a failed run.
    setExecutableFinder([](const QString&) { return std::optional<QString>(); });
    try {
        runTask(Probe::ffprobe(QStringLiteral("https://cdn.example/film.mkv")));
        ADD_FAILURE();
    } catch (const Probe::Err& e) {
        EXPECT_EQ(e.errorCase(), Probe::Err::Case::noFFprobe);
        EXPECT_EQ(e.description(), QStringLiteral("ffprobe not found"));
    }
    setExecutableFinder(nullptr);
}

TEST_F(ProbeFixture, ReadsEndAtTheirDeadline) {
    const struct {
        const char* name;
        Millis deadline;
        Reply reply;
        // The function object must outlive the task it starts: a coroutine made from a lambda
        // reads its captures from the lambda itself, not from a copy in its own frame. Keeping it
        // in this array ensures that.
        std::function<QCoro::Task<bool>()> run;
    } cases[] = {
        // A HEAD has nothing after its headers: the server stays silent instead.
        {"length", subtitleLimits::probeHead, Reply::stall(),
         [this]() -> QCoro::Task<bool> {
             const QString address = url(QStringLiteral("/slow.mkv"));
             const qint64 length = co_await Probe::head(address);
             co_return length > 0;
         }},
        // The headers come halfway and then nothing: an idle limit would start counting again there.
        {"range", subtitleLimits::rangeRead,
         Reply::withStatus(206)
             .header("Content-Range", "bytes 0-65535/200000")
             .as(Reply::Behavior::StallAfterHeaders)
             .after(subtitleLimits::rangeRead / 2),
         [this]() -> QCoro::Task<bool> {
             const QString address = url(QStringLiteral("/slow.mkv"));
             const auto bytes = co_await fetchRange(0, 65535, address);
             co_return bytes.has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", QStringLiteral("/slow.mkv")).reply(c.reply);
        // The server counts requests across both rounds, so each round waits for one more than it
        // started with.
        const int before = server.requestCount();
        // Taken before the task starts. The virtual clock stands still in between, so the deadline
        // falls exactly at this time plus the limit.
        const Millis start = clock.monotonic();
        auto task = test::startTask(c.run());
        ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() == before + 1; }));
        // The clock may move only once the limit is waiting on it. Advanced earlier, the limit
        // could start counting from the later time and end too late.
        ASSERT_TRUE(test::limitSleepsUntil(clock, start + c.deadline));
        // One millisecond short of the deadline the read must still be waiting. For the range case
        // this step also passes the halfway point where the headers arrive, and an idle limit
        // restarted there would run to one and a half times the deadline.
        clock.advance(c.deadline - 1ms);
        // This waits 50 ms of real time, giving a task that gave up too early the chance to show
        // it.
        EXPECT_FALSE(test::spinUntil([&] { return task.done(); }, 50ms)) << "gave up before its deadline";
        clock.advance(1ms);
        ASSERT_TRUE(test::spinUntil([&] { return task.done(); })) << "still waiting at its deadline";
        // Running out of time looks like any other failure: a length of 0 or no bytes, not an
        // exception.
        EXPECT_FALSE(task.result());
    }
}
