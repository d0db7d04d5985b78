#pragma once

#include <QString>

#include <memory>

namespace qm {
class ScopedFileWriteCalls;
}

namespace qm::test {

// A folder whose file system fills up on demand. Where this process may mount (root, as on the CI
// machine) a tmpfs of `capacity` bytes is mounted on it and `fill()` writes a filler file until the
// system answers ENOSPC; where it may not, `fill()` makes every file write of the process fail with
// ENOSPC through the injected write calls. Either way the test runs; `kind()` names the way (it is printed).
class FullDisk {
  public:
    FullDisk(QString folder, qint64 capacity);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    QString kind() const { return mounted_ ? QStringLiteral("tmpfs") : QStringLiteral("injected ENOSPC"); }
    void fill();
    // Frees the space again.
    void makeRoom();

  private:
    QString folder_;
    bool mounted_ = false;
    std::unique_ptr<ScopedFileWriteCalls> injected_;
};

// Denies this process reading the file while it lives: mode 000, and, for root (whose reads pass any mode),
// the process runs as "nobody" meanwhile, with the file and the folders from `root` down to it handed to
// nobody, so that, as for a user's own file, it can still be moved aside and its mode set.
class ScopedReadDenied {
  public:
    ScopedReadDenied(const QString& file, const QString& root);
    ~ScopedReadDenied();
    ScopedReadDenied(const ScopedReadDenied&) = delete;
    ScopedReadDenied& operator=(const ScopedReadDenied&) = delete;

  private:
    bool switchedUser_ = false;
};

// The file or folder marked immutable (chattr +i) while this lives, where the process may (root, on a
// file system that keeps the mark).
class ScopedImmutable {
  public:
    explicit ScopedImmutable(const QString& path);
    ~ScopedImmutable();
    ScopedImmutable(const ScopedImmutable&) = delete;
    ScopedImmutable& operator=(const ScopedImmutable&) = delete;
    bool set() const { return set_; }

  private:
    bool change(int on, int off);
    int fd_;
    bool set_ = false;
};

} // namespace qm::test
