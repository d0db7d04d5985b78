#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace qm {

// What a store's load found at its file.
struct StoreFileLoad {
    std::optional<QByteArray> bytes; // the whole content, when there was a file to read
    bool setAside = false;           // something was there that could not be read, and was moved aside
};

// Reads a store file whole, from any thread, once the temporary files of saves cut short beside it are
// removed (call it when the store opens, before it saves). Nothing at the path: no bytes, nothing
// logged. Something there that cannot be read as a file (a folder, a file without read permission, a
// socket, more than `maxBytes`) would be replaced by the next save and lost: it is logged as "[store]
// <name> couldn't be opened: <why>" and set aside by quarantineUnreadable, so the next save writes a
// fresh file beside it.
StoreFileLoad loadStoreFile(const QString& path, Clock& clock = Clock::shared(),
                            qint64 maxBytes = kStoreFileLimit);

} // namespace qm
