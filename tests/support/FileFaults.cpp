/*
 * Puts real or simulated file faults in place for the life of an object: a full file system, a
 * file that cannot be read, an immutable path. The constructors try the real mechanism first and
 * record in a flag whether it took hold, and the destructors undo only what that flag confirms. A
 * full disk needs a separate fill() call, and makeRoom() ends that state before the object goes.
 */
#include "support/FileFaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"

namespace qm::test {

namespace {
constexpr uid_t kNobody = 65534;
}

FullDisk::FullDisk(QString folder, qint64 capacity) : folder_(std::move(folder)) {
    QDir().mkpath(folder_);
    const QByteArray options = "size=" + QByteArray::number(capacity) + ",mode=0700";
    // A refused mount is no error: mounted_ stays false and fill() takes the injected way. A
    // capacity of 65536 gives the options "size=65536,mode=0700".
    mounted_ = ::mount("tmpfs", QFile::encodeName(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                       options.constData()) == 0;
    std::cout << "[ full disk: " << kind().toStdString() << " ]" << std::endl;
}

FullDisk::~FullDisk() {
    injected_.reset();
    // MNT_DETACH lets the unmount succeed while a file on it is still open, where a plain one
    // would fail with EBUSY.
    if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
}

void FullDisk::fill() {
    if (!mounted_) {
        injected_ =
            std::make_unique<ScopedFileWriteCalls>(FileWriteCalls{[](int, const void*, size_t) -> ssize_t {
                                                                      errno = ENOSPC;
                                                                      return -1;
                                                                  },
                                                                  {}});
        return;
    }
    const QByteArray filler = QFile::encodeName(folder_ + QStringLiteral("/.filler"));
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char zeros[4096] = {};
    // A short write still counts as progress, so only a refused write ends the loop, and errno is
    // checked before another call can change it.
    while (::write(fd, zeros, sizeof zeros) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    // The last partial page as well, byte by byte.
    while (::write(fd, zeros, 1) > 0) {
    }
    ::close(fd);
}

void FullDisk::makeRoom() {
    injected_.reset();
    if (mounted_) QFile::remove(folder_ + QStringLiteral("/.filler"));
}

ScopedReadDenied::ScopedReadDenied(const QString& file, const QString& root) {
    const QByteArray path = QFile::encodeName(file);
    EXPECT_EQ(::chmod(path.constData(), 0), 0);
    if (::geteuid() != 0) return;
    // Owned by nobody, mode 000: even its owner cannot read it, yet may move it and set its mode.
    EXPECT_EQ(::chown(path.constData(), kNobody, kNobody), 0);
    // Hands over each folder up to and including root: for /t/a/f with root /t, first /t/a, then
    // /t. Reaching "/" ends the walk when root is not above the file.
    for (QString folder = QFileInfo(file).absolutePath();; folder = QFileInfo(folder).absolutePath()) {
        EXPECT_EQ(::chown(QFile::encodeName(folder).constData(), kNobody, kNobody), 0);
        if (QFileInfo(folder) == QFileInfo(root) || folder == QStringLiteral("/")) break;
    }
    // Process-wide: the C library moves every thread, so a load on a worker is denied too.
    switchedUser_ = ::seteuid(kNobody) == 0;
    EXPECT_TRUE(switchedUser_);
    // AT_EACCESS tests the effective user; without it the real user, still root, would be asked.
    EXPECT_EQ(::faccessat(AT_FDCWD, path.constData(), R_OK, AT_EACCESS), -1);
}

ScopedReadDenied::~ScopedReadDenied() {
    if (switchedUser_) {
        EXPECT_EQ(::seteuid(0), 0);
    }
}

ScopedImmutable::ScopedImmutable(const QString& path)
    : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY)) {
    set_ = fd_ >= 0 && change(FS_IMMUTABLE_FL, 0);
}

ScopedImmutable::~ScopedImmutable() {
    if (set_) {
        EXPECT_TRUE(change(0, FS_IMMUTABLE_FL));
    }
    if (fd_ >= 0) ::close(fd_);
}

bool ScopedImmutable::change(int on, int off) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    // Reading the flags first keeps the file's other attributes: 0x80000 with 0x10 switched on
    // becomes 0x80010.
    flags = (flags | on) & ~off;
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
}

} // namespace qm::test
