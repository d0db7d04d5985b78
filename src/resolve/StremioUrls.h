#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace qm::stremioUrls {

// Appends path segments below the base URL's path with one "/" between. Each segment stays one segment
// whatever it holds (see urlPathSegment), so an IMDb id ("tt…", "tt…:season:episode") goes in as it is
// and an id from outside cannot reach another path of the addon. A segment that cannot be sent ("." or
// "..") gives an invalid URL, which fails the request.
QUrl appendPath(const QUrl& base, const QStringList& segments);

// Letters and digits (in the Unicode sense) and "-", ".", "_", "~" stay; everything else becomes the
// percent-encoding of its UTF-8 bytes.
QString encodeComponent(const QString& text);

QUrl manifest(const QUrl& base);
QUrl meta(const QUrl& base, const QString& type, const QString& id);
QUrl streams(const QUrl& base, const QString& type, const QString& id);

// base/catalog/type/catalogId[/genre=G&skip=N].json, joined as text (one trailing "/" of the base
// dropped); an empty genre still gives "genre="; skip below 1 gives no skip extra. A type or catalog id
// of "." or ".." gives an invalid URL.
QUrl catalogPage(const QUrl& base, const QString& type, const QString& catalogId,
                 const std::optional<QString>& genre, int skip);

// base/catalog/type/top/search=query.json with the query trimmed and encoded, joined like a catalog page.
QUrl search(const QUrl& base, const QString& type, const QString& query);

} // namespace qm::stremioUrls
