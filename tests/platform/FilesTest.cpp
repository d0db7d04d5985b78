/*
 * Checks on a real file system how files are saved, read, set aside, locked and cleaned up after.
 * The fixture gives each test a temporary folder of its own, and the tests build the awkward
 * situations in it: a full disk, failing system calls, links, folders, pipes and sockets where a
 * plain file belongs. After the call they look at the content, the file modes and what else lies
 * in the folder, since a save that fails must leave the old file and no temporary one.
 */
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileLock.h"
#include "platform/Files.h"
#include "support/FileFaults.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace {

// A file that can't be opened reads as empty, so a comparison proves something only when the
// expected content isn't empty.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes in place with plain Qt calls, so test data doesn't depend on the code under test. The
// ASSERT leaves only this helper: the calling test is marked as failed but runs on.
void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class Files : public ::testing::Test {
  protected:
    QString file(const QString& name) const { return tmp.path() + u'/' + name; }
    // Everything in the folder but the named files: temporary files left behind show up here.
    QStringList others(const QString& folder, const QStringList& expected) const {
        // Hidden is needed because the temporary files' names begin with a dot.
        QStringList all = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : expected)
            all.removeAll(name);
        return all;
    }
    QTemporaryDir tmp;
};

// The old content of a 1 KB and of a 1 MB file survives a save onto a full disk, which says so; the
// next save once there is room lands whole.
TEST_F(Files, ASaveOntoAFullDiskFailsAndKeepsTheOldFile) {
    const QString folder = file(QStringLiteral("small"));
    // 4 MiB holds the old and the new content side by side even in the larger round, about 2 MiB
    // together, so a save fails only while the disk is filled.
    qm::test::FullDisk disk(folder, 4 << 20);
    for (const qsizetype size : {qsizetype(1024), qsizetype(1 << 20)}) {
        SCOPED_TRACE(size);
        const QString path = folder + QStringLiteral("/library.json");
        // Another letter and another length, so a partly written or mixed file can't pass for the
        // old or the new one.
        const QByteArray old(size, 'o'), next(size + 100, 'n');
        qm::writeFileAtomically(path, old);
        disk.fill();
        // A try block rather than EXPECT_THROW, because the message has to name the system's
        // reason as well.
        try {
            qm::writeFileAtomically(path, next);
            ADD_FAILURE() << "a save onto a full disk reported success";
        } catch (const qm::FileError& e) {
            EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
        }
        EXPECT_EQ(readAll(path), old);
        EXPECT_EQ(others(folder, {QStringLiteral("library.json"), QStringLiteral(".filler")}), QStringList());
        disk.makeRoom();
        qm::writeFileAtomically(path, next);
        EXPECT_EQ(readAll(path), next);
    }
}

// Each step of the write that can meet a full disk: the write itself, a short write before it, and the
// flush of a file system that allocates late and says so only then.
TEST_F(Files, EveryWriteAndFlushErrorIsSurfaced) {
    struct Case {
        const char* name;
        qm::FileWriteCalls calls;
    };
    // Fails the way a system call does: the reason goes into errno and the result is -1.
    const auto failWith = [](int error) {
        return [error](int) {
            errno = error;
            return -1;
        };
    };
    const Case cases[] = {
        {"write fails", {[](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }, {}}},
        {"short write, then fails",
         {[calls = std::make_shared<int>(0)](int fd, const void* data, size_t size) -> ssize_t {
              // The first call really writes, but 100 bytes at most, so the save has to come back
              // for the rest and meets the error there. The counter is shared because
              // std::function copies the lambda, and copies must go on counting together.
              if ((*calls)++ == 0) return ::write(fd, data, std::min<size_t>(size, 100));
              return errno = ENOSPC, -1;
          },
          {}}},
        {"flush fails", {{}, failWith(ENOSPC)}},
    };
    for (const auto& tc : cases) {
        for (const qsizetype size : {qsizetype(1024), qsizetype(1 << 20)}) {
            SCOPED_TRACE(std::string(tc.name) + " " + std::to_string(size));
            const QString path = file(QStringLiteral("settings.json"));
            const QByteArray old(size, 'o');
            qm::writeFileAtomically(path, old);
            {
                // Installed only after the old content is saved, and gone at the end of the block,
                // so the next round's first save uses the real calls again.
                qm::ScopedFileWriteCalls faults(tc.calls);
                EXPECT_THROW(qm::writeFileAtomically(path, QByteArray(size, 'n')), qm::FileError);
            }
            EXPECT_EQ(readAll(path), old);
            EXPECT_EQ(others(tmp.path(), {QStringLiteral("settings.json")}), QStringList());
        }
    }
}

TEST_F(Files, ALinkIsReplacedNeverWrittenThroughAndAFolderIsRefused) {
    const QString victim = file(QStringLiteral("passwd"));
    put(victim, "system file");
    // A mode other than the 0600 a save gives, so a save that went through the link would show in
    // the victim's mode as well as in its content.
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0644), 0);
    const QString link = file(QStringLiteral("library.json"));
    ASSERT_TRUE(QFile::link(victim, link));

    qm::writeFileAtomically(link, "[]");
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(link), QByteArray("[]"));
    EXPECT_EQ(qm::test::fileMode(link), 0600);
    EXPECT_EQ(readAll(victim), QByteArray("system file"));
    EXPECT_EQ(qm::test::fileMode(victim), 0644);

    const QString folder = file(QStringLiteral("catalog-meta.json"));
    // Something inside the folder makes a removal visible: the refused save must leave the folder
    // with its content.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inside")));
    EXPECT_THROW(qm::writeFileAtomically(folder, "{}"), qm::FileError);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/inside")));
}

TEST_F(Files, FoldersAreOwnerOnlyWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the modes below come from the code alone. The
    // umask belongs to the whole process, so it is put back before the checks.
    const mode_t previous = ::umask(0);
    // These flags add up to 0711 and apply to the last folder only; the parents created on the
    // way, a and a/b, get 0700.
    qm::ensureDirectory(file(QStringLiteral("a/b/data")), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                              QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                              QFileDevice::ExeOther);
    // The save creates its missing parent folders itself, also as 0700.
    qm::writeFileAtomically(file(QStringLiteral("c/d/settings.json")), "{}");
    ::umask(previous);
    EXPECT_EQ(qm::test::fileMode(file(QStringLiteral("a"))), 0700);
    EXPECT_EQ(qm::test::fileMode(file(QStringLiteral("a/b"))), 0700);
    EXPECT_EQ(qm::test::fileMode(file(QStringLiteral("a/b/data"))), 0711);
    EXPECT_EQ(qm::test::fileMode(file(QStringLiteral("c"))), 0700);
    EXPECT_EQ(qm::test::fileMode(file(QStringLiteral("c/d"))), 0700);
    EXPECT_EQ(qm::test::fileMode(file(QStringLiteral("c/d/settings.json"))), 0600);
}

TEST_F(Files, SetAsideCopiesAreOwnerOnlyAndNeverReplaceAnEarlierOne) {
    const QString path = file(QStringLiteral("settings.json"));
    const QString tag = QStringLiteral("corrupt-2026-05-01T09-30-12Z");
    put(path, "first");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    EXPECT_EQ(qm::setFileAside(path, tag), path + u'.' + tag);
    put(path, "second");
    // The tag is already taken by the first copy, so the second one gets "-2" and both contents
    // survive.
    EXPECT_EQ(qm::setFileAside(path, tag), path + u'.' + tag + QStringLiteral("-2"));
    EXPECT_EQ(readAll(path + u'.' + tag), QByteArray("first"));
    EXPECT_EQ(readAll(path + u'.' + tag + QStringLiteral("-2")), QByteArray("second"));
    EXPECT_EQ(qm::test::fileMode(path + u'.' + tag), 0600);
    EXPECT_FALSE(QFileInfo::exists(path));

    // A folder can be set aside too. It loses the rights of group and others but keeps the owner's
    // search right: 0777 becomes 0700, where a file becomes 0600.
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);
    EXPECT_EQ(qm::setFileAside(path, QStringLiteral("x")), path + QStringLiteral(".x"));
    EXPECT_EQ(qm::test::fileMode(path + QStringLiteral(".x")), 0700);
    EXPECT_EQ(qm::setFileAside(path, QStringLiteral("y")), std::nullopt); // nothing left to move
}

// A save killed between its temporary file and the rename leaves the temporary file: only those of the
// named file, beside it, plain files, go; nothing that merely looks like one.
TEST_F(Files, LeftoverTemporariesOfAFileAndNothingElseAreRemoved) {
    const QString store = file(QStringLiteral("library.json"));
    put(store, "[]");
    const QString outside = file(QStringLiteral("outside"));
    put(outside, "kept");
    // This folder and the link below have names of exactly the right form, so only their kind can
    // save them from removal.
    ASSERT_TRUE(QDir().mkpath(file(QStringLiteral(".library.json.DiR123"))));
    ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("sub"))));
    ASSERT_TRUE(QFile::link(outside, file(QStringLiteral(".library.json.LnK123"))));
    const QStringList removed{QStringLiteral(".library.json.Ab3xZ9"), QStringLiteral(".library.json.000000")};
    // Each name misses the form, a dot, the file's name, a dot and six letters or digits, in one
    // way: five characters, seven, a dash among them, another file's name, no leading dot,
    // something after it. The last has the form but lies in a subfolder.
    const QStringList kept{
        QStringLiteral(".library.json.Ab3xZ"),     QStringLiteral(".library.json.Ab3xZ9x"),
        QStringLiteral(".library.json.Ab-xZ9"),    QStringLiteral(".catalog.json.Ab3xZ9"),
        QStringLiteral("library.json.Ab3xZ9"),     QStringLiteral(".library.json.Ab3xZ9.x"),
        QStringLiteral("sub/.library.json.Ab3xZ9")};
    for (const QString& name : removed + kept)
        put(file(name), QByteArray(1000, 'x'));

    EXPECT_EQ(qm::removeLeftoverTemporaries(store), 2);
    for (const QString& name : removed)
        EXPECT_FALSE(QFileInfo::exists(file(name))) << name.toStdString();
    for (const QString& name : kept + QStringList{QStringLiteral("library.json"), QStringLiteral("outside"),
                                                  QStringLiteral(".library.json.DiR123")})
        EXPECT_TRUE(QFileInfo::exists(file(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo(file(QStringLiteral(".library.json.LnK123"))).isSymLink());
    EXPECT_EQ(qm::removeLeftoverTemporaries(file(QStringLiteral("missing/library.json"))), 0);

    // A folder whose files are all saved that way (subtitles, transcripts): any file's temporaries go.
    EXPECT_EQ(qm::removeLeftoverTemporariesIn(tmp.path()), 1); // .catalog.json.Ab3xZ9
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral(".catalog.json.Ab3xZ9"))));
    // Leaves out index 3, .catalog.json.Ab3xZ9, which has just been removed; the others must
    // survive the wider sweep as well.
    for (const QString& name : kept.mid(0, 3) + kept.mid(4) + QStringList{QStringLiteral(".library.json.DiR123")})
        EXPECT_TRUE(QFileInfo::exists(file(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo(file(QStringLiteral(".library.json.LnK123"))).isSymLink());
    EXPECT_EQ(qm::removeLeftoverTemporariesIn(file(QStringLiteral("missing"))), 0);
}

// A folder or a link in the lock file's place can take no lock: left there, every copy would run
// unlocked. It is set aside, the lock is taken, and a second holder is still refused.
TEST_F(Files, SomethingElseAtALockPathIsSetAsideAndTheLockStillHolds) {
    const QString target = file(QStringLiteral("target"));
    put(target, "untouched");
    const std::pair<const char*, std::function<bool(const QString&)>> cases[] = {
        {"folder", [](const QString& p) { return QDir().mkpath(p + QStringLiteral("/inside")); }},
        {"link", [&](const QString& p) { return QFile::link(target, p); }},
        {"dangling link", [&](const QString& p) { return QFile::link(file(QStringLiteral("gone")), p); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        const QString path = file(QString::fromLatin1(what).replace(u' ', u'-') + QStringLiteral(".lock"));
        ASSERT_TRUE(make(path));
        // Held until the end of the round: the second attempt below is refused only while this
        // lock is alive.
        const auto lock = qm::FileLock::tryLock(path);
        ASSERT_TRUE(lock);
        EXPECT_FALSE(qm::FileLock::tryLock(path)); // another copy
        const QFileInfo info(path);
        // isFile() follows links, so a link to a plain file would pass without the second check.
        EXPECT_TRUE(info.isFile() && !info.isSymLink());
        // The System filter is needed to list the dangling link, which QDir otherwise leaves out.
        // Exactly one match means the obstacle was moved once and not deleted.
        EXPECT_EQ(QDir(tmp.path())
                      .entryList({QFileInfo(path).fileName() + QStringLiteral(".not-a-lock-*")},
                                 QDir::AllEntries | QDir::System)
                      .size(),
                  1);
    }
    EXPECT_EQ(readAll(target), QByteArray("untouched"));
}

TEST_F(Files, ReadingFindsWhatIsInTheFilesPlace) {
    put(file(QStringLiteral("file")), "bytes");
    ASSERT_TRUE(QDir().mkpath(file(QStringLiteral("folder"))));
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
    // that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(file(QStringLiteral("pipe"))).constData(), 0600), 0);
    QLocalServer socket;
    ASSERT_TRUE(socket.listen(file(QStringLiteral("socket"))));
    ASSERT_TRUE(QFile::link(file(QStringLiteral("gone")), file(QStringLiteral("dangling"))));

    using Status = qm::FileRead::Status;
    const std::pair<const char*, Status> cases[] = {
        {"file", Status::Read},         {"missing", Status::Missing}, {"dangling", Status::Missing},
        {"folder", Status::Unreadable}, {"pipe", Status::Unreadable}, {"socket", Status::Unreadable},
    };
    for (const auto& [name, status] : cases) {
        SCOPED_TRACE(name);
        const qm::FileRead read = qm::readWholeFile(file(QString::fromLatin1(name)));
        EXPECT_EQ(read.status, status);
        // Only Unreadable carries an error text; a missing file, or a link to nowhere, is an
        // ordinary result without one.
        EXPECT_EQ(read.error.isEmpty(), status != Status::Unreadable) << read.error.toStdString();
    }
    EXPECT_EQ(qm::readWholeFile(file(QStringLiteral("file"))).bytes, QByteArray("bytes"));

    // A file larger than its kind can be is refused from its size, unread: at the bound it reads, one
    // byte over it does not, and 300 MB of noise in a store's place costs nothing to refuse.
    EXPECT_EQ(qm::readWholeFile(file(QStringLiteral("file")), 5).bytes, QByteArray("bytes"));
    // The file holds five bytes, so a bound of 4 is one too few, and the message begins with the
    // actual size.
    const qm::FileRead over = qm::readWholeFile(file(QStringLiteral("file")), 4);
    EXPECT_EQ(over.status, Status::Unreadable);
    EXPECT_TRUE(over.bytes.isEmpty());
    EXPECT_TRUE(over.error.startsWith(QStringLiteral("5 bytes, more than"))) << over.error.toStdString();
    QFile noise(file(QStringLiteral("noise")));
    ASSERT_TRUE(noise.open(QIODevice::WriteOnly) && noise.resize(300'000'000)); // sparse: no disk used
    // No bound is passed here, so the refusal comes from the default one.
    EXPECT_EQ(qm::readWholeFile(noise.fileName()).status, Status::Unreadable);
}

} // namespace
