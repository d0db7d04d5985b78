#include "platform/FileLock.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Files.h"

namespace qm {

std::unique_ptr<FileLock> FileLock::tryLock(const QString& path) {
    const auto fail = [&](int error) {
        throw FileError((QStringLiteral("cannot lock ") + path + QStringLiteral(": ") +
                         QString::fromLocal8Bit(std::strerror(error)))
                            .toStdString());
    };
    // A folder made here is owner-only; an existing one keeps its mode.
    if (const QString folder = QFileInfo(path).absolutePath(); !QFileInfo::exists(folder))
        ensureDirectory(folder, kPrivateFolder);
    // O_NOFOLLOW: a link planted at the path cannot send the open elsewhere.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        fail(error);
    }
    return std::unique_ptr<FileLock>(new FileLock(path, fd));
}

FileLock::~FileLock() {
    ::close(fd_); // releases the lock
}

} // namespace qm
