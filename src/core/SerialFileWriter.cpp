#include "core/SerialFileWriter.h"

#include "platform/Files.h"

namespace qm {

void SerialFileWriter::writeEncoded(QString path, std::function<QByteArray()> encode) {
    queue_.async([path = std::move(path), encode = std::move(encode)] {
        QByteArray bytes;
        try {
            bytes = encode();
        } catch (...) {
            return; // the file keeps its previous content; the next save writes the whole value again
        }
        try {
            writeFileAtomically(path, bytes);
        } catch (const FileError&) {
        }
    });
}

void SerialFileWriter::waitForPendingWrites() {
    queue_.waitForIdle();
}

} // namespace qm
