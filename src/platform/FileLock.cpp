#include "platform/FileLock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"

Q_LOGGING_CATEGORY(lcFileLock, "qm.platform.lock")

namespace qm {

namespace {

[[noreturn]] void fail(const QString& path, int error, const QString& reason = {}) {
    throw FileLockError(path, error, reason.isEmpty() ? QString::fromLocal8Bit(std::strerror(error)) : reason);
}

// Something at the lock's path that no lock can be taken on (a folder, a link, a socket): left there,
// it would turn the lock off for every copy. Moved aside, a fresh lock file takes its place; when it
// cannot be moved, no lock can be had.
void setAsideWhatIsNoLockFile(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)) return;
    const auto aside =
        setFileAside(path, QStringLiteral("not-a-lock-") + asideStamp(QDateTime::currentDateTimeUtc()));
    if (!aside) {
        const int error = errno;
        fail(path, error,
             QStringLiteral("%1 is in its place and could not be moved aside (%2)")
                 .arg(S_ISDIR(st.st_mode) ? QStringLiteral("a folder") : QStringLiteral("something else"),
                      QString::fromLocal8Bit(std::strerror(error))));
    }
    qCWarning(lcFileLock).noquote() << QStringLiteral("%1 was no lock file; kept as %2").arg(path, *aside);
}

} // namespace

FileLockError::FileLockError(const QString& path, int error, const QString& reason)
    : FileError((QStringLiteral("cannot lock ") + path + QStringLiteral(": ") + reason).toStdString()),
      path_(path), error_(error), reason_(reason) {}

std::unique_ptr<FileLock> FileLock::tryLock(const QString& path) {
    // A folder made here is owner-only; an existing one keeps its mode.
    if (const QString folder = QFileInfo(path).absolutePath(); !QFileInfo::exists(folder))
        ensureDirectory(folder, kPrivateFolder);
    const QByteArray native = QFile::encodeName(path);
    // A few rounds: another copy may set aside or make the file between our steps.
    for (int round = 0; round < 3; ++round) {
        setAsideWhatIsNoLockFile(path);
        // O_NOFOLLOW: a link planted at the path cannot send the open elsewhere.
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == ELOOP || errno == EISDIR) continue; // something else was put there meanwhile
            fail(path, errno);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return nullptr;
            fail(path, error);
        }
        // The lock counts only while its file is the one at the path: a file moved away before we locked
        // it is locked by nobody else, and would let a second copy in.
        struct stat held {};
        struct stat atPath {};
        if (::fstat(fd, &held) == 0 && ::lstat(native.constData(), &atPath) == 0 &&
            held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino)
            return std::unique_ptr<FileLock>(new FileLock(path, fd));
        ::close(fd);
    }
    fail(path, EAGAIN);
}

FileLock::~FileLock() {
    ::close(fd_); // releases the lock
}

} // namespace qm
