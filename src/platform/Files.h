#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QDateTime>
#include <QFileDevice>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace qm {

// Owner read/write only: every data file (it may hold a key, a token or a stream address with a key).
inline constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Owner only: the folders the program creates for itself, and every missing parent it creates.
inline constexpr QFileDevice::Permissions kPrivateFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes the whole file atomically: a temporary file beside it, written unbuffered, every write and the
// flush to disk checked, then renamed over the target, then the folder flushed too. Any failure (a full
// disk among them) throws FileError and leaves the old content in place. A symbolic link at the path is
// replaced by the new file, never written through; a folder at the path is refused. A missing folder is
// created owner-only.
void writeFileAtomically(const QString& path, const QByteArray& data,
                         QFileDevice::Permissions permissions = kPrivateFile);

// A file's content in pieces, written one after the other: a large store writes the text it keeps where
// it keeps it, rather than copying all of it into one buffer first. Each piece lies in one of `owners`,
// which keep it alive (a copy of the content shares them).
struct FileContent {
    QList<QByteArray> owners;
    QList<QByteArrayView> pieces;

    FileContent() = default;
    explicit FileContent(QByteArray bytes);
    qsizetype size() const;
    QByteArray joined() const;
};
void writeFileAtomically(const QString& path, const FileContent& content,
                         QFileDevice::Permissions permissions = kPrivateFile);

// Removes what interrupted saves of the file at `path` left beside it: the temporary files that
// writeFileAtomically names ".<name>.XXXXXX" (six letters or digits) in the same folder, plain files only
// (never a link or a folder), and nothing else. A store calls it when it opens, before any save of its
// own can be under way. Says in the system log what it removed; returns how many files.
int removeLeftoverTemporaries(const QString& path);
// The same for every file of a folder whose files are all written that way and are not known by name
// (the subtitle files, the cached transcripts): each ".<name>.XXXXXX" in it, plain files only.
int removeLeftoverTemporariesIn(const QString& folder);

// Creates the folder when missing, and sets its mode (e.g. 0711 or 0700) whatever the umask. Missing
// parents are created owner-only. Throws FileError when it cannot be created.
void ensureDirectory(const QString& path, QFileDevice::Permissions permissions);

// What reading a file whole found.
struct FileRead {
    enum class Status {
        Missing,   // nothing at the path (or a link to nothing)
        Read,      // `bytes` holds the whole content
        Unreadable // something is there but cannot be read as a file: a folder, no permission, a socket,
                   // or more bytes than any real file of its kind holds
    };
    Status status = Status::Missing;
    QByteArray bytes;
    QString error; // why, for Unreadable
};

// The most bytes a store file may hold: far above any real settings, secrets or list file (300 lists of
// 1,000 titles are a few MiB), and far below what holds a start for seconds. Bigger is damage (noise in
// a store's place), which is set aside unread like any other unreadable file.
inline constexpr qint64 kStoreFileLimit = qint64(64) << 20;
// The stores that grow with the library (library.json, resolve-cache.json, catalog-meta.json, the
// subtitle records): a library of tens of thousands of titles comes to a few hundred MiB at most.
inline constexpr qint64 kLargeStoreFileLimit = qint64(1) << 30;

// Reads a regular file whole (through a link). Never blocks on a pipe or device in the file's place. A
// file of more than `maxBytes` is Unreadable, told from its size before a byte of it is read.
FileRead readWholeFile(const QString& path, qint64 maxBytes = kStoreFileLimit);

// Moves whatever is at `path` (a file, a folder, a link) aside in the same folder as "<name>.<tag>",
// "<name>.<tag>-2", … (an existing copy is never replaced), and makes it owner-only: 0600 for a file,
// 0700 for a folder (a link keeps its own). Returns the new path, or nothing when the move failed.
std::optional<QString> setFileAside(const QString& path, const QString& tag);

// A time as it goes into the name of a set-aside copy: ISO 8601 in UTC with "-" for ":"
// (2026-05-01T09-30-12Z).
QString asideStamp(const QDateTime& time);

// The system calls a file write makes, replaceable so tests can fail them as a full disk does (write
// returning ENOSPC, or a flush to disk that reports it). Installed for the life of the scope; process-wide.
struct FileWriteCalls {
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd)> fsync;
};
class ScopedFileWriteCalls {
  public:
    explicit ScopedFileWriteCalls(FileWriteCalls calls);
    ~ScopedFileWriteCalls();
    ScopedFileWriteCalls(const ScopedFileWriteCalls&) = delete;
    ScopedFileWriteCalls& operator=(const ScopedFileWriteCalls&) = delete;
};

} // namespace qm
