#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ScratchFolder.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::ScratchFolder;

namespace {

const QString kPrefix = QStringLiteral("quillmoor-audio-");

void put(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'a'));
}

} // namespace

// A run that was killed leaves its folder behind; the next start removes it. Never a folder of a copy
// that still runs (this one's, or one held by another process), another user's, a link, or another name.
TEST(ScratchFolder, FoldersOfStoppedRunsGoAndRunningOnesStay) {
    const QTemporaryDir parent;
    const QDir in(parent.path());
    std::optional<ScratchFolder> ours;
    ours.emplace(parent.path(), kPrefix);
    ASSERT_TRUE(ours->isValid());
    EXPECT_TRUE(QFileInfo(ours->path()).fileName().startsWith(kPrefix));
    EXPECT_EQ(QFileInfo(ours->path()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
              QFile::Permissions());
    put(QDir(ours->path()).filePath(QStringLiteral("_w20_abcdef.wav")));

    // Another copy, running in a process of its own, holds its folder as the class does. Only that process
    // holds the lock: `touch` gets no copy of the descriptor, or the lock would outlive a kill that comes
    // while touch is still ending.
    const QString running = in.filePath(kPrefix + QStringLiteral("Runs01"));
    const QString ready = in.filePath(QStringLiteral("ready"));
    ASSERT_TRUE(in.mkdir(running));
    QProcess holder;
    holder.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 9<\"$1\"; flock 9; touch \"$2\" 9<&-; exec sleep 600"),
                  QStringLiteral("sh"), running, ready});
    ASSERT_TRUE(qm::test::spinUntil([&] { return QFile::exists(ready); }, 30s)) << "flock is missing";

    const QString stopped = in.filePath(kPrefix + QStringLiteral("Gone01"));
    ASSERT_TRUE(in.mkpath(stopped + QStringLiteral("/inner")));
    put(stopped + QStringLiteral("/_w40_abcdef.wav"));
    put(stopped + QStringLiteral("/inner/piece"));
    // A link of that name leads elsewhere, and other names are not the program's.
    const QTemporaryDir elsewhere;
    put(QDir(elsewhere.path()).filePath(QStringLiteral("kept")));
    ASSERT_TRUE(QFile::link(elsewhere.path(), in.filePath(kPrefix + QStringLiteral("Link01"))));
    for (const QString& name : {kPrefix + QStringLiteral("TooLong1"), QStringLiteral("other-audio-Gone02")})
        ASSERT_TRUE(in.mkdir(name));
    QStringList kept{QFileInfo(ours->path()).fileName(), QFileInfo(running).fileName(),
                     kPrefix + QStringLiteral("Link01"), kPrefix + QStringLiteral("TooLong1"),
                     QStringLiteral("other-audio-Gone02")};
    // Another user's (where this process may hand it over) is that user's business.
    if (::geteuid() == 0) {
        const QString theirs = in.filePath(kPrefix + QStringLiteral("Them01"));
        ASSERT_TRUE(in.mkdir(theirs));
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        kept << QFileInfo(theirs).fileName();
    }
    kept.sort();

    EXPECT_EQ(ScratchFolder::removeStale(parent.path(), kPrefix), 1);
    QStringList left = in.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    left.sort();
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(QFile::exists(QDir(elsewhere.path()).filePath(QStringLiteral("kept"))));
    EXPECT_EQ(QDir(ours->path()).entryList(QDir::Files), QStringList{QStringLiteral("_w20_abcdef.wav")});

    // Once the other copy is killed and this one has ended, both folders are a stopped run's.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30'000));
    const QString oursPath = ours->path();
    ours.reset();
    EXPECT_FALSE(QFile::exists(oursPath)); // an ending copy removes its own
    EXPECT_EQ(ScratchFolder::removeStale(parent.path(), kPrefix), 1);
    EXPECT_FALSE(QFile::exists(running));
}
