#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// One file an engine serves, as written to its entries file.
struct EngineEntry {
    QString name;        // the file's path in the library folder
    QString url;         // the stream; empty for a companion or a subtitle sidecar
    qint64 size = 0;     // bytes; 0 for a sidecar
    qint64 mtime = 1;    // seconds since 1970
    QString rdLink;      // "rd_link", or empty
    QString resolveURL;  // "resolve_url", or empty
    QString local;       // a local file served instead of a stream (the subtitle sidecar), or empty
    bool hidden = false; // held back from Plex for now
    bool sizeVerified = false;
    bool lazy = false;                     // a film's companion version
    std::optional<QStringList> altSources; // "alt_sources": further resolve addresses; absent: key left out

    bool operator==(const EngineEntry&) const = default;

    // The entry's fields joined by U+001F (its alternative sources by U+001E); `lazy` is not part of it.
    QString fingerprintLine() const;
    // Compact JSON, keys in the order above.
    QByteArray toJson() const;
};

// The entries file: {"entries":[…]}, compact, keys in their fixed order.
QByteArray encodeEngineConfig(const QList<EngineEntry>& entries);

// The entries sorted by name (stable), one fingerprint line each, joined by line feeds.
QString configFingerprint(const QList<EngineEntry>& entries);
// The same over the entries Plex may see (not hidden).
QString visibleConfigFingerprint(const QList<EngineEntry>& entries);

} // namespace qm
