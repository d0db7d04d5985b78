/*
 * Opens one regular file below a root folder and reads ranges of it through the descriptor it
 * keeps. The constructor walks down from the root a step at a time; any failure leaves the object
 * closed, and read() then returns nothing.
 */
#include "LocalFile.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace qm::dmnfs {

LocalFile::LocalFile(const QString& root, const QString& path) {
    const QString base = QDir::cleanPath(root);
    const QString clean = QDir::cleanPath(path);
    // The added slash keeps siblings out: with root /data, the path /data2/x does not match.
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !clean.startsWith(base + QLatin1Char('/'))) return;
    const QStringList steps = clean.mid(base.size() + 1).split(QLatin1Char('/'));
    int dir = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (qsizetype i = 0; dir >= 0 && i < steps.size(); ++i) {
        const QByteArray step = QFile::encodeName(steps[i]);
        const bool last = i == steps.size() - 1;
        // O_NONBLOCK: opening a FIFO someone placed there must not hang the engine; it is refused below.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        // O_NOFOLLOW guards only the last component of a path, so each step is opened singly,
        // relative to the folder already held.
        const int next = ::openat(dir, step.constData(), flags);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return;
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(dir);
        return;
    }
    fd_ = dir;
    size_ = st.st_size;
}

LocalFile::~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<QByteArray> LocalFile::read(qint64 offset, qint64 count) const {
    if (fd_ < 0 || offset < 0) return std::nullopt;
    // With size 100, offset 90 and count 20 this gives 10; an offset past the end gives an empty
    // result, not a failure.
    count = std::clamp<qint64>(size_ - offset, 0, count);
    QByteArray out(count, Qt::Uninitialized);
    qint64 got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd_, out.data() + got, size_t(count - got), off_t(offset + got));
        if (n < 0) return std::nullopt;
        if (n == 0) break; // the file shrank since it was opened
        got += n;
    }
    out.truncate(got);
    return out;
}

} // namespace qm::dmnfs
