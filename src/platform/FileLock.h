#pragma once

#include <QString>

#include <memory>

namespace qm {

// An exclusive lock on a file, held by this process for the life of the object (flock: released by the
// system when the process ends, however it ends, so a crash never leaves a stale lock). Two processes,
// or two FileLocks of one process, never hold the same file at once.
//
//   auto lock = FileLock::tryLock(dataFolder + QStringLiteral("/.quillmoor.lock"));
//   if (!lock) { /* another copy writes these stores: do not */ }
class FileLock {
  public:
    // The lock, or nothing when another holder has it. The file is made (0600, and its folder) when
    // missing. Something else at the path (a folder, a link) is set aside as "<name>.not-a-lock-<UTC
    // time>" and the lock taken on a fresh file, so no such thing can turn the lock off. Throws FileError
    // when it cannot be made or locked for another reason.
    static std::unique_ptr<FileLock> tryLock(const QString& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const QString& path() const { return path_; }

  private:
    FileLock(QString path, int fd) : path_(std::move(path)), fd_(fd) {}
    QString path_;
    int fd_;
};

} // namespace qm
