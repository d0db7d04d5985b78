#include "platform/ScratchFolder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The folder at `path` opened (never through a link) and locked by this caller; -1 when it is not a
// folder, or another holds it.
int openAndLock(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ScratchFolder::ScratchFolder(const QString& parent, const QString& prefix) {
    // A few rounds: a sweep of another copy that found a folder made here before its lock was taken
    // removes it, and then a fresh one is made.
    for (int round = 0; round < 3; ++round) {
        auto folder =
            std::make_unique<QTemporaryDir>(QDir(parent).filePath(prefix + QStringLiteral("XXXXXX")));
        if (!folder->isValid()) return;
        const int fd = openAndLock(folder->path());
        if (fd < 0) continue;
        // Locked here only while it is still the folder at its path.
        struct stat held {};
        struct stat atPath {};
        if (::fstat(fd, &held) == 0 && ::lstat(QFile::encodeName(folder->path()).constData(), &atPath) == 0 &&
            held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino) {
            folder_ = std::move(folder);
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

ScratchFolder::~ScratchFolder() {
    folder_.reset(); // removed while still held
    if (fd_ >= 0) ::close(fd_);
}

QString ScratchFolder::path() const {
    return folder_ ? folder_->path() : QString();
}

int ScratchFolder::removeStale(const QString& parent, const QString& prefix) {
    const QRegularExpression name(QStringLiteral("^") + QRegularExpression::escape(prefix) +
                                  QStringLiteral("[A-Za-z0-9]{6}$"));
    int removed = 0;
    const QDir folder(parent);
    for (const QString& entry :
         folder.entryList({prefix + u'*'}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden)) {
        if (!name.match(entry).hasMatch()) continue;
        const QString path = folder.filePath(entry);
        const int fd = openAndLock(path);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && QDir(path).removeRecursively()) ++removed;
        ::close(fd);
    }
    return removed;
}

} // namespace qm
