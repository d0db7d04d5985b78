// Windows of a real film cut by the real ffmpeg over HTTP, and the levels and speech onsets measured on
// them against the times at which the film's voice is known to speak.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/ChildProcess.h"
#include "platform/FFprobe.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/judge/Levels.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"
#include "support/SyntheticFilm.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::runTask;
using qm::test::startTask;

namespace {

// Each test gets a server of its own, so registered paths and the request count start afresh. The
// film comes from one static function and is only read here.
class AudioWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to cut
        // a film that could not be made.
        ASSERT_TRUE(film().ok()) << film().error.toStdString();
        server.on("GET", QStringLiteral("/film.mkv")).file(film().bytes, "video/x-matroska");
    }
    static const test::SyntheticFilm& film() { return test::syntheticFilm(); }
    QString filmUrl() const { return server.url(QStringLiteral("/film.mkv")).toString(); }

    // Cuts a window and returns the WAV file's bytes, removing the file.
    QByteArray cut(double startS, int durS) {
        // With no stream index given, the cut takes the film's first audio stream, `0:a:0`, as
        // TheCommandLine shows.
        const QString path =
            runTask(ASR::extractAudioWindow(filmUrl(), durS, std::nullopt, startS), test::kToolBound);
        // Cut into a folder only this user can enter, not the shared temporary folder itself.
        const QFileInfo folder(QFileInfo(path).absolutePath());
        EXPECT_NE(folder.absoluteFilePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        // The mask picks out the read and enter bits of group and others; a single one of them set
        // makes the result differ from the empty set.
        EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
                  QFile::Permissions());
        QFile file(path);
        // The ASSERT macros return without a value, so this function, which returns bytes, has to
        // use EXPECT and carry on.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The finished WAV belongs to the caller of extractAudioWindow, so each test that cuts one
        // must delete it.
        QFile::remove(path);
        return bytes;
    }

    test::FakeHttpServer server;
};

// Turns the outcome of a cut into text that can be compared. An unexpected success yields a marker
// that matches none of the expected messages, and its file is still removed. Exceptions that are
// not an ASR::Err pass through to the test.
QString failure(QCoro::Task<QString> task) {
    try {
        const QString path = runTask(std::move(task), test::kToolBound);
        QFile::remove(path);
    } catch (const ASR::Err& error) {
        return error.text();
    }
    return QStringLiteral("(no failure)");
}

} // namespace

TEST_F(AudioWindow, OnsetsAndLevelsFollowTheVoice) {
    const double from = 20;
    const int dur = 30;
    const std::vector<double> samples = ASR::pcmSamples(cut(from, dur));
    // Thirty seconds at 16,000 samples a second make 480,000; the cut may be off by 800 samples,
    // which is 50 ms.
    EXPECT_NEAR(double(samples.size()), dur * 16000.0, 16000 * 0.05);

    // These lines carry times counted from the window's start, as the onsets do, while
    // `film().lines` further down holds film seconds. Mixing the two would shift every comparison
    // by 20 s.
    const auto lines = film().linesIn(from, from + dur);
    const std::vector<double> onsets = Levels::speechOnsets(samples);
    // Every line that starts inside the window opens a run of speech where its voice begins, and every
    // run of speech lies within a line.
    for (const auto& line : lines) {
        // A line already being spoken when the window opens has a negative start, so its beginning
        // cannot be heard. It stays in `lines`, because the second loop must still accept an onset
        // that falls within it.
        if (line.startS < 0) continue;
        const bool heard = std::any_of(onsets.begin(), onsets.end(),
                                       [&](double o) { return std::abs(o - line.startS) <= 0.1; });
        EXPECT_TRUE(heard) << line.text.toStdString() << " at " << line.startS;
    }
    for (double onset : onsets) {
        const bool inside = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            // An onset may come up to 0.1 s before its line, the same tolerance as above, but must
            // come before the line's end.
            return onset >= line.startS - 0.1 && onset < line.endS;
        });
        EXPECT_TRUE(inside) << "onset at " << onset;
    }

    // A second of voice is loud; a quiet second is quiet, and the tone lifts the quiet from 30 s on.
    const std::vector<double> env = Levels::frameLevels(samples, 1000);
    // One level per 1000 ms frame gives 30 values. This has to be fatal, since the loop below
    // indexes `env` by second.
    ASSERT_EQ(env.size(), size_t(dur));
    double silent = 0, toned = 0;
    for (int s = 0; s < dur; ++s) {
        const double at = from + s;
        // Only a second lying wholly within one line counts as voiced. For a line from 22.4 to
        // 25.2 s, these are seconds 23 and 24; 22 and 25 are partly voice and are neither voiced
        // nor quiet, so no level is demanded of them.
        const bool voiced = std::any_of(film().lines.begin(), film().lines.end(),
                                        [&](const auto& l) { return l.startS <= at && l.endS >= at + 1; });
        // Quiet needs 50 ms free of voice on both sides too, so that the edge of a neighbouring
        // line cannot raise the level.
        const bool quiet = std::none_of(film().lines.begin(), film().lines.end(), [&](const auto& l) {
            return l.endS > at - 0.05 && l.startS < at + 1.05;
        });
        if (voiced) {
            EXPECT_GT(env[size_t(s)], 2.0) << "second " << at;
        }
        if (quiet) {
            EXPECT_LT(env[size_t(s)], 1.2) << "second " << at;
        }
        // Seconds touching the tone's start join neither group. With a tone from 30 s, second 28
        // is the last that can count as silent and 31 the first that can count as toned.
        if (quiet && at + 1 < film().toneFromS) silent = std::max(silent, env[size_t(s)]);
        if (quiet && at > film().toneFromS) toned = std::max(toned, env[size_t(s)]);
    }
    // Both maxima start at 0, so a window without a quiet second under the tone fails here instead
    // of passing unnoticed.
    EXPECT_GT(toned, silent + 0.3);
}

TEST_F(AudioWindow, TheCommandLine) {
    const QStringList args = ASR::cutArguments(QStringLiteral("HTTPS://cdn.example/f.mkv?t=1"), 90, 120, 2,
                                               QStringLiteral("/tmp/_w90_abcdef.wav"));
    // The whole list is compared because order matters to ffmpeg: options apply to the file named
    // after them. `-ss` before `-i` seeks in the input, while `-t` after it limits what is
    // written.
    const QStringList expected{QStringLiteral("-v"),
                               QStringLiteral("error"),
                               QStringLiteral("-nostdin"),
                               QStringLiteral("-y"),
                               QStringLiteral("-user_agent"),
                               QStringLiteral("Mozilla/5.0 (Macintosh; cuemill/0.2)"),
                               QStringLiteral("-rw_timeout"),
                               QStringLiteral("30000000"),
                               QStringLiteral("-reconnect"),
                               QStringLiteral("1"),
                               QStringLiteral("-reconnect_streamed"),
                               QStringLiteral("1"),
                               QStringLiteral("-reconnect_delay_max"),
                               QStringLiteral("10"),
                               QStringLiteral("-protocol_whitelist"),
                               QStringLiteral("http,tcp"),
                               QStringLiteral("-ss"),
                               QStringLiteral("90.0"),
                               QStringLiteral("-i"),
                               QStringLiteral("HTTPS://cdn.example/f.mkv?t=1"),
                               QStringLiteral("-t"),
                               QStringLiteral("120"),
                               QStringLiteral("-vn"),
                               QStringLiteral("-map"),
                               QStringLiteral("0:2"),
                               QStringLiteral("-ac"),
                               QStringLiteral("1"),
                               QStringLiteral("-ar"),
                               QStringLiteral("16000"),
                               QStringLiteral("/tmp/_w90_abcdef.wav")};
    EXPECT_EQ(args, expected);
    const QStringList first = ASR::cutArguments(QStringLiteral("http://h/f"), 760.25, 120, std::nullopt, {});
    // Were the option absent, indexOf would give -1 and the lookup would read the first argument,
    // so the comparison fails without going out of range.
    EXPECT_EQ(first.at(first.indexOf(QStringLiteral("-ss")) + 1), QStringLiteral("760.25"));
    EXPECT_EQ(first.at(first.indexOf(QStringLiteral("-map")) + 1), QStringLiteral("0:a:0"));
}

// Only a web address ever reaches ffmpeg: a path, another protocol or an option-like text would have it
// read a local file, a list of files or take an option.
TEST_F(AudioWindow, OnlyWebAddressesAreCut) {
    for (const char* address : {"/etc/passwd", "file:///etc/passwd", "concat:/a.mkv|/b.mkv", "-i",
                                "rtmp://h/live", "subfile,,start,0,end,0,,:/etc/passwd", ""})
        EXPECT_EQ(failure(ASR::extractAudioWindow(QString::fromUtf8(address), 30, std::nullopt, 20)),
                  QStringLiteral("not an http or https address @ 20s"))
            << address;
}

TEST_F(AudioWindow, FailuresSayWhereTheCutStopped) {
    // The start of 20.7 s appears as 20s in the message: the fraction is cut off, not rounded.
    const QString missing = failure(
        ASR::extractAudioWindow(server.url(QStringLiteral("/gone.mkv")).toString(), 30, std::nullopt, 20.7));
    EXPECT_TRUE(missing.startsWith(QStringLiteral("ffmpeg exit 1 @ 20s: "))) << missing.toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("404"))) << missing.toStdString();

    // A start that leaves nothing to cut is reported as an error, so callers never get a path to
    // an empty recording.
    EXPECT_EQ(failure(ASR::extractAudioWindow(filmUrl(), 30, std::nullopt, 100)),
              QStringLiteral("ffmpeg produced no audio @ 100s"));

    // The finder is shared by the whole process. While it finds nothing, the cut throws but
    // encodeMp3 just returns no value.
    setExecutableFinder([](const QString&) { return std::optional<QString>(); });
    EXPECT_EQ(failure(ASR::extractAudioWindow(filmUrl(), 30, std::nullopt, 20)),
              QStringLiteral("ffmpeg not found"));
    EXPECT_EQ(runTask(ASR::encodeMp3(QStringLiteral("/tmp/none.wav")), test::kToolBound), std::nullopt);
    // Null takes the replacement away again; later tests in this process need the real ffmpeg.
    setExecutableFinder(nullptr);
}

// Every media tool the program starts (the probe, the cut, the encoding) runs with PATH, the locale,
// TMPDIR and HOME alone: none of the program's keys, whatever their name, reaches its environment.
TEST_F(AudioWindow, MediaToolsRunWithoutTheProgramsKeys) {
    const QList<QByteArray> keys{"OPENROUTER_KEY",   "QUILLMOOR_CEREBRAS_API_KEY",
                                 "CEREBRAS_API_KEY", "OPENSUBTITLES_KEY",
                                 "DM_RD_KEY",        "SOME_OTHER_TOKEN"};
    const QList<QByteArray> kept{"LANG", "LC_ALL", "LC_TIME", "TMPDIR", "HOME", "PATH"};
    // Holds the values to put back at the end. A null value marks a variable that was not set, as
    // distinct from one set to empty text.
    QHash<QByteArray, QByteArray> before;
    for (const QByteArray& name : keys + kept)
        before.insert(name, qgetenv(name.constData()));
    for (const QByteArray& name : keys)
        qputenv(name.constData(), "secret-" + name);
    // All three are given a value so that the list of names expected at the end does not depend on
    // the machine's own locale settings.
    for (const QByteArray& name : {QByteArray("LANG"), QByteArray("LC_ALL"), QByteArray("LC_TIME")})
        qputenv(name.constData(), "C.UTF-8");
    const QTemporaryDir temp;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    if (qEnvironmentVariableIsEmpty("HOME")) qputenv("HOME", "/root");

    // Stands in for both tools: writes its environment beside itself, and a file the cut can take for audio.
    const QTemporaryDir dir;
    const QString tool = dir.filePath(QStringLiteral("tool"));
    {
        QFile script(tool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // `$$` is the process id, so each run leaves its own file. The empty loop leaves the last
        // argument in `last`: for a WAV or MP3 path the script writes 4000 zero bytes there,
        // otherwise it prints an empty JSON object for the probe.
        script.write(
            "#!/bin/sh\nenv > \"$0.env.$$\"\nfor last; do :; done\n"
            "case \"$last\" in *.wav|*.mp3) head -c 4000 /dev/zero > \"$last\";; *) echo '{}';; esac\n");
        // The script must be closed before it is run, as Linux refuses to execute a file still
        // open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    setExecutableFinder([tool](const QString&) { return std::optional<QString>(tool); });
    runTask(ffprobeReport(filmUrl(), Millis(60'000), CancelToken()), test::kToolBound);
    const QString wav = runTask(ASR::extractAudioWindow(filmUrl(), 10, std::nullopt, 0), test::kToolBound);
    EXPECT_TRUE(runTask(ASR::encodeMp3(wav), test::kToolBound).has_value());
    QFile::remove(wav);
    setExecutableFinder(nullptr);
    for (const QByteArray& name : keys + kept) {
        if (before.value(name).isNull())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), before.value(name));
    }

    // The results are read only after the environment and finder are restored, so a fatal failure
    // from here on leaves nothing changed for other tests.
    const QStringList runs = QDir(dir.path()).entryList({QStringLiteral("tool.env.*")}, QDir::Files);
    // One file each for the probe, the cut and the encoding; fewer would mean a tool was started
    // without going through the finder.
    ASSERT_EQ(runs.size(), 3);
    for (const QString& run : runs) {
        QFile file(dir.filePath(run));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QStringList names;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (const qsizetype equals = line.indexOf('='); equals > 0)
                names << QString::fromLatin1(line.left(equals));
        names.removeAll(QStringLiteral("PWD")); // the shell's own
        names.sort();
        EXPECT_EQ(names.join(u' '), QStringLiteral("HOME LANG LC_ALL LC_TIME PATH TMPDIR"));
    }
}

TEST_F(AudioWindow, AStalledStreamTimesOutAndACancelEndsTheCut) {
    server.on("GET", QStringLiteral("/stall.mkv"))
        .reply(test::FakeHttpServer::Reply::stall(test::FakeHttpServer::Reply::Behavior::StallAfterHeaders));
    const QString stalled = server.url(QStringLiteral("/stall.mkv")).toString();

    VirtualClock clock;
    auto timed = startTask(ASR::extractAudioWindow(stalled, 120, std::nullopt, 3600, CancelToken(), &clock));
    // Waiting for the request alone is not enough. The timeout must already be sleeping on the
    // virtual clock, or the advance would pass before it and the cut would never time out.
    ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() > 0 && clock.sleeperCount() > 0; },
                                test::kToolBound));
    clock.advance(300s);
    try {
        timed.result(test::kToolBound);
        ADD_FAILURE() << "the stalled cut succeeded";
    } catch (const ASR::Err& error) {
        EXPECT_TRUE(
            error.text().startsWith(QStringLiteral("ffmpeg timed out after 300s @ 3600s (stream stalled)")))
            << error.text().toStdString();
    }

    CancelToken token;
    auto cancelled = startTask(ASR::extractAudioWindow(stalled, 120, std::nullopt, 60, token, &clock));
    // The count still includes the first cut's request, hence more than 1. The clock is not
    // advanced again, so only the token can end this cut.
    ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() > 1; }, test::kToolBound));
    token.cancel();
    EXPECT_THROW(cancelled.result(test::kToolBound), Cancelled);
}

TEST_F(AudioWindow, TheUploadIsASmallMp3) {
    const QString wav = runTask(ASR::extractAudioWindow(filmUrl(), 10, std::nullopt, 0), test::kToolBound);
    const auto mp3 = runTask(ASR::encodeMp3(wav), test::kToolBound);
    ASSERT_TRUE(mp3.has_value());
    // 32 kbit/s: about 4 KB a second, against the WAV's 32 KB.
    EXPECT_GT(mp3->size(), 10 * 3000);
    // Ten seconds at about 4 KB each come to some 40,000 bytes, between the bounds of 30,000 and
    // 60,000.
    EXPECT_LT(mp3->size(), 10 * 6000);
    // encodeMp3 hands back the bytes and leaves no MP3 beside the WAV, whereas the WAV itself is
    // left for the caller to remove.
    EXPECT_FALSE(QFileInfo::exists(
        QFileInfo(wav).dir().filePath(QFileInfo(wav).completeBaseName() + QStringLiteral(".mp3"))));
    QFile::remove(wav);
}

TEST(PcmSamples, ReadTheDataChunk) {
    // Copies the bytes as they lie in memory, which is little-endian only on a little-endian
    // machine.
    auto le16 = [](qint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    EXPECT_TRUE(ASR::pcmSamples(QByteArray(44, 0)).empty());

    // Not a RIFF file: the first 44 bytes are skipped; an odd last byte is ignored.
    const QByteArray plain = QByteArray(44, 'x') + le16(16384) + le16(-32768) + QByteArray(1, '\x7f');
    // Samples are divided by 32768, so 16384 becomes 0.5 and -32768 becomes -1.0. These are exact
    // in binary, which allows comparing with plain equality.
    EXPECT_EQ(ASR::pcmSamples(plain), (std::vector<double>{0.5, -1.0}));

    // ffmpeg's header carries a LIST chunk before the samples: none of its bytes is a sample.
    QByteArray riff = "RIFF" + le32(0) + "WAVE";
    riff += "fmt " + le32(16) + QByteArray(16, '\0');
    // The samples begin at byte 78 here: 12 of RIFF header, 24 of `fmt `, 34 of LIST and 8 of
    // `data` header. Skipping a fixed 44 bytes would land on the first 'L' and read 17 false
    // samples before the two real ones.
    riff += "LIST" + le32(26) + QByteArray(26, 'L');
    riff += "data" + le32(4) + le16(8192) + le16(-8192);
    EXPECT_EQ(ASR::pcmSamples(riff), (std::vector<double>{0.25, -0.25}));
}
