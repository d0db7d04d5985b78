#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>

#include <iostream>
#include <memory>

#include "app/Startup.h"
#include "support/FileFaults.h"
#include "support/Printers.h"
#include "support/RunTask.h"

namespace {

using namespace std::chrono_literals;

// Lines of the running copy's log that say it was asked to come to the front.
int activations(const QTemporaryDir& home) {
    QFile log(home.filePath(QStringLiteral("data/Quillmoor/logs/quillmoor.log")));
    if (!log.open(QIODevice::ReadOnly)) return 0;
    return int(log.readAll().count("another copy was started; this one comes to the front"));
}

// The program itself, started twice at the same moment, round after round: never do both copies run.
// Normally the second asks the first to come to the front and ends with 0; in UI-test mode (one copy per
// user is not enforced there) the data folder's lock stops it, with 1.
TEST(Launch, TwoCopiesStartedAtOnceNeverBothRun) {
    struct Mode {
        const char* name;
        bool uiTest;
        int loserExit;
        const char* loserSays;
    };
    for (const Mode mode :
         {Mode{"one copy per user", false, 0, "already running"},
          Mode{"one writer per data folder", true, 1, "Another copy of Quillmoor is using"}}) {
        SCOPED_TRACE(mode.name);
        QTemporaryDir home;
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run"))));
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QM_UITEST_HOME"));
        if (mode.uiTest)
            env.insert(QStringLiteral("QM_UITEST_HOME"), home.filePath(QStringLiteral("uitest")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QM_NO_KEYRING"), QStringLiteral("1"));

        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            std::unique_ptr<QProcess> copies[2];
            for (auto& copy : copies) {
                copy = std::make_unique<QProcess>();
                copy->setProcessEnvironment(env);
                copy->start(QStringLiteral(QM_APP_BINARY), {});
            }
            const auto ended = [&] {
                return int(copies[0]->state() == QProcess::NotRunning) +
                       int(copies[1]->state() == QProcess::NotRunning);
            };
            ASSERT_TRUE(qm::test::spinUntil([&] { return ended() > 0; }, 30s)) << "both copies run";
            ASSERT_EQ(ended(), 1);
            QProcess& loser = copies[0]->state() == QProcess::NotRunning ? *copies[0] : *copies[1];
            QProcess& winner = &loser == copies[0].get() ? *copies[1] : *copies[0];
            EXPECT_EQ(loser.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(loser.exitCode(), mode.loserExit);
            const QByteArray said = loser.readAllStandardError();
            EXPECT_EQ(said.count(mode.loserSays), 1) << said.toStdString();
            if (!mode.uiTest) {
                // The copy that runs was asked to come to the front.
                EXPECT_TRUE(qm::test::spinUntil([&] { return activations(home) == round + 1; }, 30s));
            }
            winner.terminate(); // ends cleanly
            ASSERT_TRUE(winner.waitForFinished(30000));
            EXPECT_EQ(winner.exitCode(), 0);
        }
    }
}

// Without a display the program says so on stderr and ends with status 2, rather than running with no
// window (over SSH, `./scripts/setup.sh run` looked hung); so it does wherever Qt would abort: a DISPLAY
// that names a server that is not there (a stale one over SSH), a WAYLAND_DISPLAY where nothing answers,
// and a Wayland display this Qt has no platform for.
TEST(Launch, WithoutADisplayItSaysSoAndEnds) {
    // A display number no server of this machine listens on.
    int unused = 90;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused)) ||
           QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(unused)))
        ++unused;
    const QString stale = QStringLiteral(":%1").arg(unused);
    // A Wayland compositor's socket, answering, where this Qt has no Wayland platform to speak to it.
    QTemporaryDir runtime;
    QLocalServer compositor;
    ASSERT_TRUE(compositor.listen(runtime.filePath(QStringLiteral("wayland-7"))));
    const bool waylandPlatform =
        qm::app::DisplayProbes::ofSystem().platforms().contains(QStringLiteral("wayland"));
    struct Case {
        QString display;
        QString platform;
        QByteArray says;
        QString wayland = {};
    };
    for (const Case& c :
         {Case{{}, {}, "Quillmoor needs a display"},
          Case{stale, {}, "Quillmoor cannot reach the display that DISPLAY names (" + stale.toLatin1() + ")"},
          Case{stale, QStringLiteral("xcb"), "cannot reach the display that DISPLAY names"},
          Case{QStringLiteral("no display at all"), {}, "cannot reach the display that DISPLAY names"},
          Case{{},
               {},
               "The Wayland display that WAYLAND_DISPLAY names (wayland-gone): nothing answers there",
               QStringLiteral("wayland-gone")},
          Case{stale,
               {},
               "No X server answers at the display that DISPLAY names (" + stale.toLatin1() + ")",
               QStringLiteral("wayland-gone")},
          Case{{}, {}, "has no Wayland platform to show a window on it", QStringLiteral("wayland-7")}}) {
        SCOPED_TRACE(c.display.toStdString() + " " + c.platform.toStdString() + " " +
                     c.wayland.toStdString());
        if (c.wayland == u"wayland-7" && waylandPlatform) {
            std::cout
                << "[ note ] this Qt has a Wayland platform: a Wayland-only session is not a problem here\n";
            continue;
        }
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        if (!c.display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), c.display);
        if (!c.platform.isEmpty()) env.insert(QStringLiteral("QT_QPA_PLATFORM"), c.platform);
        if (!c.wayland.isEmpty()) env.insert(QStringLiteral("WAYLAND_DISPLAY"), c.wayland);
        env.insert(QStringLiteral("QM_UITEST_HOME"), home.filePath(QStringLiteral("uitest")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QM_APP_BINARY), {});
        ASSERT_TRUE(program.waitForFinished(30'000));
        const QByteArray said = program.readAllStandardError();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said.toStdString();
        EXPECT_EQ(program.exitCode(), 2) << said.toStdString();
        EXPECT_TRUE(said.contains(c.says)) << said.toStdString();
    }
}

// A data folder whose lock cannot be taken ends the start with 1, saying why once on stderr (and in a
// window where one is seen: not on the offscreen platform this runs on).
TEST(Launch, ALockThatCannotBeTakenIsSaidOnce) {
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("uitest"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString lock = data + QStringLiteral("/.quillmoor.lock");
    {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const qm::test::ScopedImmutable immutable(lock);
    if (!immutable.set()) GTEST_SKIP() << "this process cannot mark a file immutable here";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_UITEST_HOME"), data);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QM_NO_KEYRING"), QStringLiteral("1"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QM_APP_BINARY), {});
    ASSERT_TRUE(program.waitForFinished(30'000));
    const QByteArray said = program.readAllStandardError();
    EXPECT_EQ(program.exitCode(), 1) << said.toStdString();
    EXPECT_EQ(said.count("Quillmoor can't lock its data folder: " + QFile::encodeName(lock)), 1)
        << said.toStdString();
}

// The README's lines that stop the engines, run as a user would paste them, where no series engine ever
// started (no "Library TV", no tv/dmnfs.pid) and the films folder is not mounted: they end the engine the
// pid file names and say nothing of what is not there.
TEST(Readme, StopLinesEndTheEnginesAndPassOverWhatIsNotThere) {
    QFile readme(QStringLiteral(QM_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(u'\n');
    qsizetype at = 0;
    while (at < lines.size() && !lines[at].contains(QStringLiteral("To stop them")))
        ++at;
    while (at < lines.size() && !lines[at].startsWith(QStringLiteral("    ")))
        ++at;
    QStringList block;
    for (; at < lines.size() && lines[at].startsWith(QStringLiteral("    ")); ++at)
        block << lines[at].mid(4);
    ASSERT_FALSE(block.isEmpty()) << "the README has no stop lines";

    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral(".local/share/Quillmoor"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/Library")));
    QProcess engine; // stands in for the films engine
    engine.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(engine.waitForStarted());
    {
        QFile pid(data + QStringLiteral("/dmnfs.pid"));
        ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
        pid.write(QByteArray::number(engine.processId()));
    }
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    shell.setProcessEnvironment(env);
    shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), block.join(u'\n')});
    ASSERT_TRUE(shell.waitForFinished(30'000));
    EXPECT_EQ(shell.readAllStandardError(), QByteArray()) << block.join(u'\n').toStdString();
    EXPECT_TRUE(engine.waitForFinished(30'000)) << "the engine the pid file names was not ended";
}

} // namespace
