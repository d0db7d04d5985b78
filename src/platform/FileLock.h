#pragma once

#include <QString>

#include <memory>

#include "platform/Files.h"

namespace qm {

// Why a lock could not be taken (another holder aside): the system's error number, and the text of it.
class FileLockError : public FileError {
  public:
    FileLockError(const QString& path, int error, const QString& reason);
    const QString& path() const { return path_; }
    int error() const { return error_; }
    const QString& reason() const { return reason_; }

  private:
    QString path_;
    int error_;
    QString reason_;
};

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
    // time>" and the lock taken on a fresh file, so no such thing can turn the lock off. Throws
    // FileLockError when it cannot be made or locked for another reason (a file another user owns, a
    // read-only file system, a folder in its place that cannot be moved).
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
