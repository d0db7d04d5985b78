#include "platform/Files.h"

#include "platform/HugePages.h"
#include "platform/JsonReader.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFiles, "qm.platform.files")

namespace qm {

namespace {

// The temporary file beside `name` that writeFileAtomically makes: "." + name + "." + mkostemp's six.
QByteArray temporaryPattern(const QByteArray& folder, const QByteArray& name) {
    return folder + "/." + name + ".XXXXXX";
}

bool isTemporaryOf(const char* entry, const QByteArray& name) {
    const std::size_t length = std::strlen(entry);
    const std::size_t prefix = std::size_t(name.size()) + 2; // "." name "."
    if (length != prefix + 6 || entry[0] != '.' || entry[prefix - 1] != '.' ||
        std::memcmp(entry + 1, name.constData(), std::size_t(name.size())) != 0)
        return false;
    return std::all_of(entry + prefix, entry + length, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::mutex callsMutex;
std::shared_ptr<const FileWriteCalls> installedCalls;

std::shared_ptr<const FileWriteCalls> writeCalls() {
    std::lock_guard lock(callsMutex);
    return installedCalls;
}

ssize_t callWrite(const FileWriteCalls* calls, int fd, const void* data, size_t size) {
    return calls && calls->write ? calls->write(fd, data, size) : ::write(fd, data, size);
}

int callFsync(const FileWriteCalls* calls, int fd) {
    return calls && calls->fsync ? calls->fsync(fd) : ::fsync(fd);
}

mode_t modeOf(QFileDevice::Permissions p) {
    const auto bits = unsigned(p.toInt());
    return mode_t(((bits >> 12) & 7) << 6 | ((bits >> 4) & 7) << 3 | (bits & 7));
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void fail(const QString& what, const QString& path, int error) {
    throw FileError((what + u' ' + path + QStringLiteral(": ") + errnoText(error)).toStdString());
}

// mkdir with the mode set explicitly afterwards, since the umask may have taken bits away.
void makeFolder(const QByteArray& native, mode_t mode) {
    if (::mkdir(native.constData(), mode) != 0) {
        if (errno == EEXIST) return; // made meanwhile by someone else: keep its mode
        fail(QStringLiteral("cannot create folder"), QFile::decodeName(native), errno);
    }
    ::chmod(native.constData(), mode);
}

// Creates the missing folders of `path`, parents owner-only, the last one with `mode`. True when the
// last one was created here.
bool makeMissingFolders(const QString& path, mode_t mode) {
    const QString clean = QFileInfo(path).absoluteFilePath();
    struct stat st {};
    if (::stat(QFile::encodeName(clean).constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(QStringLiteral("cannot create folder"), clean, ENOTDIR);
        return false;
    }
    const QString parent = QFileInfo(clean).path();
    if (parent != clean) makeMissingFolders(parent, modeOf(kPrivateFolder));
    makeFolder(QFile::encodeName(clean), mode);
    return true;
}

// A file descriptor closed (and, until released, its file removed) when the scope ends.
class TempFile {
  public:
    TempFile(int fd, QByteArray path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.isEmpty()) ::unlink(path_.constData());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const QByteArray& path() const { return path_; }
    // Closes the descriptor; false (with errno) when the close reports a failed write.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void keep() { path_.clear(); }

  private:
    int fd_;
    QByteArray path_;
};

void syncFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return; // the rename has landed; a folder we cannot open cannot be flushed either
    const int result = callFsync(writeCalls().get(), fd);
    const int error = errno;
    ::close(fd);
    // Some file systems cannot flush a folder (EINVAL); any other failure means the rename may not last.
    if (result != 0 && error != EINVAL) fail(QStringLiteral("cannot flush folder"), folder, error);
}

} // namespace

FileContent::FileContent(QByteArray bytes)
    : owners{std::move(bytes)}, pieces{QByteArrayView(owners.first())} {}

qsizetype FileContent::size() const {
    qsizetype total = 0;
    for (const QByteArrayView piece : pieces)
        total += piece.size();
    return total;
}

QByteArray FileContent::joined() const {
    QByteArray bytes;
    bytes.reserve(size());
    for (const QByteArrayView piece : pieces)
        bytes.append(piece);
    return bytes;
}

void writeFileAtomically(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions) {
    writeFileAtomically(path, FileContent(data), permissions);
}

void writeFileAtomically(const QString& path, const FileContent& content,
                         QFileDevice::Permissions permissions) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    makeMissingFolders(folder, modeOf(kPrivateFolder));
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    struct stat st {};
    if (::lstat(target.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        throw FileError(
            (QStringLiteral("cannot write ") + path + QStringLiteral(": a folder is in its place"))
                .toStdString());

    QByteArray pattern = temporaryPattern(QFile::encodeName(folder), QFile::encodeName(info.fileName()));
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("cannot write"), path, errno);
    TempFile temp(fd, pattern);
    if (::fchmod(fd, modeOf(permissions)) != 0) fail(QStringLiteral("cannot write"), path, errno);

    const auto calls = writeCalls();
    for (const QByteArrayView piece : content.pieces) {
        const char* next = piece.data();
        qsizetype left = piece.size();
        while (left > 0) {
            const ssize_t written = callWrite(calls.get(), fd, next, size_t(left));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) fail(QStringLiteral("cannot write"), path, errno);
            if (written == 0) fail(QStringLiteral("cannot write"), path, ENOSPC);
            next += written;
            left -= written;
        }
    }
    // A disk that delays allocation reports a full disk only here.
    if (callFsync(calls.get(), fd) != 0) fail(QStringLiteral("cannot write"), path, errno);
    if (!temp.close()) fail(QStringLiteral("cannot write"), path, errno);
    // rename() replaces a link at the target with the file itself; it never follows it.
    if (::rename(temp.path().constData(), target.constData()) != 0)
        fail(QStringLiteral("cannot write"), path, errno);
    temp.keep();
    syncFolder(folder);
}

namespace {

// Removes the plain files of `folder` that `isTemporary` picks; says in the system log what it removed.
int removeTemporaries(const QString& folder, const QString& of, const std::function<bool(const char*)>& isTemporary) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return 0; // no folder yet: nothing was left in it
    int removed = 0;
    qint64 bytes = 0;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporary(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(fd, entry->d_name, 0) != 0) continue;
        ++removed;
        bytes += st.st_size;
    }
    ::closedir(dir);
    if (removed > 0)
        qCInfo(lcFiles).noquote() << QStringLiteral("[store] removed %1 temporary file(s) of %2 (%3 bytes) "
                                                    "that interrupted saves left")
                                         .arg(removed)
                                         .arg(of)
                                         .arg(bytes);
    return removed;
}

} // namespace

int removeLeftoverTemporaries(const QString& path) {
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty()) return 0;
    return removeTemporaries(info.absolutePath(), info.fileName(),
                             [&name](const char* entry) { return isTemporaryOf(entry, name); });
}

int removeLeftoverTemporariesIn(const QString& folder) {
    return removeTemporaries(folder, folder, [](const char* entry) {
        // "." name "." six letters or digits, with a name of at least one byte.
        const std::size_t length = std::strlen(entry);
        if (length < 9 || entry[0] != '.' || entry[length - 7] != '.') return false;
        return isTemporaryOf(entry, QByteArray(entry + 1, qsizetype(length - 8)));
    });
}

void ensureDirectory(const QString& path, QFileDevice::Permissions permissions) {
    const mode_t mode = modeOf(permissions);
    if (!makeMissingFolders(path, mode)) ::chmod(QFile::encodeName(path).constData(), mode);
}

FileRead readWholeFile(const QString& path, qint64 maxBytes) {
    FileRead result;
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so a pipe in the file's place cannot hang the caller.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return result;
        result.status = FileRead::Status::Unreadable;
        result.error = errnoText(errno);
        return result;
    }
    const auto unreadable = [&](const QString& why) {
        ::close(fd);
        result.status = FileRead::Status::Unreadable;
        result.error = why;
        result.bytes.clear();
        return result;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(errnoText(errno));
    if (S_ISDIR(st.st_mode)) return unreadable(QStringLiteral("a folder is in its place"));
    if (!S_ISREG(st.st_mode)) return unreadable(QStringLiteral("not a regular file"));
    const auto tooLarge = [&](qint64 size) {
        return unreadable(QStringLiteral("%1 bytes, more than any real one holds (at most %2)").arg(size).arg(maxBytes));
    };
    if (qint64(st.st_size) > maxBytes) return tooLarge(qint64(st.st_size));
    // Read straight into the result (large stores are close to 100 MB), with spare room after the
    // content so that the store reader parses the bytes in place. The file may grow or shrink meanwhile.
    qsizetype size = 0;
    const auto room = [&](qsizetype bytes) {
        result.bytes.reserve(bytes + json::kReadPadding);
        adviseHugePages(result.bytes.constData(), size_t(result.bytes.capacity()));
        result.bytes.resize(bytes);
    };
    // One byte more than the file holds: its end is then read without growing the buffer.
    room(std::max<qsizetype>(qsizetype(st.st_size) + 1, 4096));
    for (;;) {
        if (size == result.bytes.size()) room(size * 2);
        const ssize_t got = ::read(fd, result.bytes.data() + size, size_t(result.bytes.size() - size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unreadable(errnoText(errno));
        if (got == 0) break;
        size += qsizetype(got);
        if (size > maxBytes) return tooLarge(size); // it grew while being read
    }
    ::close(fd);
    result.bytes.resize(size); // keeps the spare room
    result.status = FileRead::Status::Read;
    return result;
}

std::optional<QString> setFileAside(const QString& path, const QString& tag) {
    const QByteArray source = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(source.constData(), &st) != 0) return std::nullopt;
    for (int n = 1; n < 1000; ++n) {
        const QString candidate = path + u'.' + tag + (n == 1 ? QString() : QStringLiteral("-%1").arg(n));
        const QByteArray destination = QFile::encodeName(candidate);
        // Never replaces an earlier copy, even one made at the same moment by another process.
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE) !=
            0) {
            if (errno == EEXIST) continue;
            if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
            // A file system without the no-replace rename: check, then move.
            struct stat taken {};
            if (::lstat(destination.constData(), &taken) == 0) continue;
            if (::rename(source.constData(), destination.constData()) != 0) return std::nullopt;
        }
        if (S_ISDIR(st.st_mode))
            ::chmod(destination.constData(), modeOf(kPrivateFolder));
        else if (!S_ISLNK(st.st_mode)) // chmod would follow a link to its target
            ::chmod(destination.constData(), modeOf(kPrivateFile));
        return candidate;
    }
    return std::nullopt;
}

QString asideStamp(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODate).replace(u':', u'-');
}

ScopedFileWriteCalls::ScopedFileWriteCalls(FileWriteCalls calls) {
    std::lock_guard lock(callsMutex);
    installedCalls = std::make_shared<const FileWriteCalls>(std::move(calls));
}

ScopedFileWriteCalls::~ScopedFileWriteCalls() {
    std::lock_guard lock(callsMutex);
    installedCalls.reset();
}

} // namespace qm
