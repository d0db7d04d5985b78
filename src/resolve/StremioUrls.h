#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace qm::stremioUrls {

// Appends a relative path ("meta/series/tt1:1:2.json") below the base URL's path with one "/" between;
// the "/" inside stay separators, type and id go in as they are and the URL layer percent-encodes what a
// path does not allow.
QUrl appendPath(const QUrl& base, const QString& relative);

// Letters and digits (in the Unicode sense) and "-", ".", "_", "~" stay; everything else becomes the
// percent-encoding of its UTF-8 bytes.
QString encodeComponent(const QString& text);

QUrl manifest(const QUrl& base);
QUrl meta(const QUrl& base, const QString& type, const QString& id);
QUrl streams(const QUrl& base, const QString& type, const QString& id);

// base/catalog/type/catalogId[/genre=G&skip=N].json, joined as text (one trailing "/" of the base
// dropped); an empty genre still gives "genre="; skip below 1 gives no skip extra.
QUrl catalogPage(const QUrl& base, const QString& type, const QString& catalogId,
                 const std::optional<QString>& genre, int skip);

// base/catalog/type/top/search=query.json with the query trimmed and encoded, the base text whole.
QUrl search(const QUrl& base, const QString& type, const QString& query);

} // namespace qm::stremioUrls
