#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm::dmnfs {

// The size the application records for a stream of unmeasured length; never a verified size.
inline constexpr qint64 kPlaceholderSize = 1610612736;

// One served file as the application writes it in entries.json.
struct Entry {
    QString name; // relative path; folders are created for it
    QString url;
    qint64 size = 0;
    qint64 mtime = 1;
    QString rdLink;
    QString resolveUrl;
    QString local;
    bool hidden = false;
    bool sizeVerified = false;
    bool lazy = false;
    QStringList altSources; // resolve_url of each alternative source, in order

    // Identifies the bytes of the file: two entries with the same identity serve the same content, so
    // a new stream address for the same release keeps its cache.
    QByteArray contentIdentity() const;
};

struct EntriesFile {
    QList<Entry> entries;
    QStringList problems; // one line per entry that was skipped, for the log
};

// Splits a name into its path components; empty when the name is not a safe relative path (empty
// components, "." or "..", a component longer than 255 bytes, control characters).
QStringList pathComponents(const QString& name);

// Parses the whole file. Throws std::runtime_error (with a message fit for the log) when the file is
// not an object with an "entries" array; a bad single entry is skipped and listed in `problems`.
EntriesFile parseEntries(const QByteArray& json);

} // namespace qm::dmnfs
