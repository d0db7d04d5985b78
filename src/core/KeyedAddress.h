#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace qm {

// The user's Real-Debrid key inside an addon address: the rest of the first "|"-separated piece of a
// path component that starts with "realdebrid=" and has something after it.
std::optional<QString> realDebridKey(const QUrl& url);

// Addon addresses that carry the Real-Debrid key are kept in plain files without it: every occurrence of
// the key's text is stored as kKeyMarker and put back, with the key of the moment, when the address is
// read. So no plain file holds the key, and a new key reaches every stored address at once. A path
// segment that is a base64 JSON configuration holding the key (Comet's addresses) is stored as
// kConfigMarker, the configuration with the key replaced by kKeyMarker in URL-safe base64, and "}".
namespace keyedAddress {

inline const QString kKeyMarker = QStringLiteral("{realdebrid-key}");
inline const QString kConfigMarker = QStringLiteral("{realdebrid-config:");

// The stored form: the key's text, and configuration segments holding it, replaced by markers (the
// address unchanged for an empty key).
QString withoutKey(const QString& address, const QString& key);
// The address again, with the markers replaced by the key.
QString withKey(const QString& stored, const QString& key);
// The Real-Debrid key an addon address carries, whatever key the user has now, read only where the
// addons put it: a "realdebrid=" piece of a configuration segment, the segment after "resolve/realdebrid"
// (Torrentio's debrid links), or the "debridApiKey" of a base64 JSON configuration segment (Comet's).
// Nothing when it carries none (a marker is none).
std::optional<QString> embeddedKey(const QString& address);
// Whether a stored form still carries a Real-Debrid key of its own ("realdebrid=" and a value other than
// the marker): such an address cannot be kept in a plain file at all.
bool holdsAKey(const QString& stored);

} // namespace keyedAddress

} // namespace qm
