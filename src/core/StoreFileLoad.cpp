/*
 * Turns the three outcomes of reading a store file into one result: a missing file leaves it at
 * its defaults, a read one fills bytes, an unreadable one sets setAside.
 */
#include "core/StoreFileLoad.h"

#include <QFileInfo>

#include "core/Logging.h"
#include "core/QuarantineUnreadable.h"
#include "platform/Files.h"

namespace qm {

StoreFileLoad loadStoreFile(const QString& path, Clock& clock, qint64 maxBytes) {
    removeLeftoverTemporaries(path);
    FileRead read = readWholeFile(path, maxBytes);
    StoreFileLoad result;
    switch (read.status) {
    case FileRead::Status::Missing:
        break;
    case FileRead::Status::Read:
        result.bytes = std::move(read.bytes);
        break;
    case FileRead::Status::Unreadable:
        // The reason is logged here because quarantineUnreadable() logs only the old and new
        // names.
        qCWarning(lcStore).noquote() << QStringLiteral("[store] %1 couldn't be opened: %2")
                                            .arg(QFileInfo(path).fileName(), read.error);
        quarantineUnreadable(path, clock);
        result.setAside = true;
        break;
    }
    return result;
}

} // namespace qm
