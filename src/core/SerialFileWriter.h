#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "core/JsonEncode.h"
#include "core/SerialQueue.h"
#include "platform/Files.h"

namespace qm {

// One chain of atomic writes per store file: saves of one file never overlap and land in call order; the
// file always holds one complete content, the last one written. Saves of different writers run
// independently.
//
//   class LibraryStore { SerialFileWriter writer_; … };
//   writer_.writeJSON(titles_, supportFileURL(QStringLiteral("library.json")));  // returns at once
//
// The value is copied at the call (later changes of the store do not reach this save) and encoded and
// written on a background thread, into a temporary file moved over the target (mode 0600). A value that
// cannot be encoded, or a failed write, leaves the file as it was and does not block later saves. Every
// outcome is reported to StoreHealth::shared(): a failed write is tried again on its back-off with the
// same bytes until it lands, unless a newer save of this writer has been queued meanwhile.
// Main thread only. Destroying the writer waits for its pending saves.
class SerialFileWriter {
  public:
    SerialFileWriter();
    ~SerialFileWriter();
    SerialFileWriter(const SerialFileWriter&) = delete;
    SerialFileWriter& operator=(const SerialFileWriter&) = delete;

    // T is a Qt JSON value or has a `QJsonValue toJson(const T&)` found by argument-dependent lookup.
    template <typename T> void writeJSON(T value, QString path) {
        writeEncoded(std::move(path),
                     [snapshot = std::move(value)] { return encodeJsonCompact(jsonOf(snapshot)); });
    }

    // The primitive under writeJSON: `encode` runs on the background thread, after the previous save of
    // this writer has finished; when it throws, nothing is written.
    void writeEncoded(QString path, std::function<QByteArray()> encode);
    // The same for content in pieces (a large store's kept text, written where it is).
    void writeContent(QString path, std::function<FileContent()> encode);

    // Blocks until every save started so far has finished (tests).
    void waitForPendingWrites();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace qm
