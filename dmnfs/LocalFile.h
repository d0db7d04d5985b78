#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm::dmnfs {

// A file an entry names in `local` (a subtitle sidecar), open for reading. It opens only when the path
// lies inside `root` (the application's data folder) and every step below `root` is a plain folder or,
// at the end, a regular file: no link is followed, so an entry cannot make the export serve a file of
// the user's from anywhere else. Each use opens it afresh, so a file rewritten in place is read whole.
class LocalFile {
  public:
    LocalFile(const QString& root, const QString& path);
    ~LocalFile();
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    qint64 size() const { return size_; }
    // Up to `count` bytes from `offset`, never past the size the file had when it was opened; nothing
    // when the read fails.
    std::optional<QByteArray> read(qint64 offset, qint64 count) const;

  private:
    int fd_ = -1;
    qint64 size_ = 0;
};

} // namespace qm::dmnfs
