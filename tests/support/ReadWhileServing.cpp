/*
 * Runs a blocking file read on a detached thread while the caller keeps spinning its event loop,
 * then hands over the bytes. The two threads meet only in a shared block, whose flag tells when
 * the result may be touched.
 */
#include "support/ReadWhileServing.h"

#include <QFile>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/RunTask.h"

namespace qm::test {

std::optional<QByteArray> readWhileServing(const QString& path, qint64 offset, qint64 length,
                                           std::chrono::milliseconds bound) {
    // Shared with the reading thread, which may outlive this call.
    struct Read {
        std::atomic<bool> ended = false;
        std::optional<QByteArray> bytes;
    };
    auto read = std::make_shared<Read>();
    // Everything is captured by value, since the caller's arguments may be gone before a stuck
    // read returns.
    std::thread([read, path, offset, length] {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            if (length < 0) {
                read->bytes = QByteArray::number(file.size());
            } else if (file.seek(offset)) {
                QByteArray bytes = file.read(length);
                // A short read leaves the result empty: 100 bytes asked for and 60 read gives
                // nothing.
                if (bytes.size() == length) read->bytes = std::move(bytes);
            }
        }
        // Release here and acquire in the waiting loop make the bytes visible before the flag, so
        // they need no lock.
        read->ended.store(true, std::memory_order_release);
    }).detach();
    if (!spinUntil([&] { return read->ended.load(std::memory_order_acquire); }, bound))
        throw std::runtime_error(QStringLiteral("a read of %1 (%2) did not end within %3 s")
                                     .arg(path,
                                          length < 0
                                              ? QStringLiteral("its size")
                                              : QStringLiteral("%1 bytes at %2").arg(length).arg(offset),
                                          QString::number(double(bound.count()) / 1000))
                                     .toStdString());
    return std::move(read->bytes);
}

} // namespace qm::test
