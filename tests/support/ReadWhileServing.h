#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace qm::test {

// Reads `length` bytes at `offset` of a file (its size, as text, when `length` < 0) on a thread of its
// own while this thread's event loop runs: a read through a mounted library folder waits on an engine
// that waits on servers this thread serves. Nothing when the file cannot be opened or holds fewer
// bytes. A read that has not ended within `bound` throws, naming the file, the range and the bound; its
// thread is left to end whenever the read does, as waiting for it could wait for good (a mount that
// never answers).
std::optional<QByteArray> readWhileServing(const QString& path, qint64 offset, qint64 length,
                                           std::chrono::milliseconds bound);

} // namespace qm::test
