#include "core/SerialFileWriter.h"

#include <atomic>
#include <exception>

#include "platform/Files.h"
#include "platform/StoreHealth.h"

namespace qm {

struct SerialFileWriter::State : std::enable_shared_from_this<State> {
    // Bumped by every save queued; a retry only writes while its save is still the newest.
    std::atomic<quint64> queued{0};
    SerialQueue queue; // after `queued`: destroyed first, so the jobs it waits for still find it

    // Runs on the queue.
    void write(const QString& path, const FileContent& content, quint64 save) {
        try {
            writeFileAtomically(path, content);
        } catch (const FileError& e) {
            StoreHealth::shared().reportFailure(
                path, QString::fromUtf8(e.what()), [weak = weak_from_this(), path, content, save] {
                    const auto self = weak.lock();
                    if (!self) return;
                    self->queue.async([state = self.get(), path, content, save] {
                        if (state->queued.load() == save) state->write(path, content, save);
                    });
                });
            return;
        }
        StoreHealth::shared().reportSaved(path);
    }
};

SerialFileWriter::SerialFileWriter() : state_(std::make_shared<State>()) {}

SerialFileWriter::~SerialFileWriter() = default;

void SerialFileWriter::writeEncoded(QString path, std::function<QByteArray()> encode) {
    writeContent(std::move(path), [encode = std::move(encode)] { return FileContent(encode()); });
}

void SerialFileWriter::writeContent(QString path, std::function<FileContent()> encode) {
    const quint64 save = ++state_->queued;
    state_->queue.async([state = state_.get(), path = std::move(path), encode = std::move(encode), save] {
        FileContent content;
        try {
            content = encode();
        } catch (const std::exception& e) {
            // Encoding again gives the same failure: no retry; the next save writes the whole value anew.
            StoreHealth::shared().reportFailure(path, QStringLiteral("cannot encode: ") +
                                                          QString::fromUtf8(e.what()));
            return;
        }
        state->write(path, content, save);
    });
}

void SerialFileWriter::waitForPendingWrites() {
    state_->queue.waitForIdle();
}

} // namespace qm
