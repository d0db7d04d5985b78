/*
 * Maps a regular file read-only and ties the mapping to one owning object. Opening checks the
 * file's kind and length before mapping and sorts each failure into missing, unavailable or too
 * short. Moves hand the address over unchanged, so pointers into the mapping stay valid while the
 * new owner lives.
 */
#include "playground/MappedFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

std::optional<MappedFile> MappedFile::open(const QString& path, qint64 atLeast, Failure* failure) {
    const auto fail = [failure](Failure::Kind kind, QString reason) -> std::optional<MappedFile> {
        if (failure) *failure = {kind, std::move(reason)};
        return std::nullopt;
    };
    const auto systemError = [](const char* what, int error) {
        return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
    };
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return fail(error == ENOENT ? Failure::Kind::missing : Failure::Kind::unavailable, systemError("open", error));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // Saved before close, which may itself change errno; the mmap result below is treated the
        // same way.
        const int error = errno;
        ::close(fd);
        return fail(Failure::Kind::unavailable, systemError("fstat", error));
    }
    // Opening a directory for reading succeeds, so it has to be turned away here.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(Failure::Kind::unavailable, QStringLiteral("not a plain file"));
    }
    // The file must be strictly longer than atLeast: with 16, a file of 16 bytes is refused. A
    // length of 0 is refused whatever the limit, since mmap does not accept it.
    if (info.st_size <= atLeast || info.st_size == 0) {
        ::close(fd);
        return fail(Failure::Kind::tooShort, QStringLiteral("too short"));
    }
    void* mapped = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    const int mapError = errno;
    ::close(fd); // the mapping stays without the descriptor
    if (mapped == MAP_FAILED) return fail(Failure::Kind::unavailable, systemError("mmap", mapError));
    return MappedFile(static_cast<const uchar*>(mapped), info.st_size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The mapping held so far is released before the new one is taken over; without the self
        // check, that would unmap the very bytes being kept.
        if (data_) munmap(const_cast<uchar*>(data_), size_t(size_));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) munmap(const_cast<uchar*>(data_), size_t(size_));
}

} // namespace qm
