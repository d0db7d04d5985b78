/*
 * Checks artwork paths against one pattern: fromStored() strips the marker and hands the rest to
 * fromServerPath(), and storedPoster() tries both forms.
 */
#include "core/PlexArtworkPath.h"

#include <QRegularExpression>

#include "platform/WebUrl.h"

namespace qm {

std::optional<PlexArtworkPath> PlexArtworkPath::fromServerPath(const QString& path) {
    // \A and \z tie the pattern to the whole text; $ would also accept a path followed by a line
    // break.
    static const QRegularExpression artwork(
        QStringLiteral(R"(\A/library/metadata/[0-9]+/(thumb|art)/[0-9]+\z)"));
    if (!artwork.match(path).hasMatch()) return std::nullopt;
    return PlexArtworkPath(path);
}

std::optional<PlexArtworkPath> PlexArtworkPath::fromStored(const QString& stored) {
    if (!stored.startsWith(kMarker)) return std::nullopt;
    return fromServerPath(stored.mid(kMarker.size()));
}

std::optional<QString> storedPoster(const QString& poster) {
    if (isWebUrl(poster) || PlexArtworkPath::fromStored(poster)) return poster;
    if (const auto unmarked = PlexArtworkPath::fromServerPath(poster)) return unmarked->stored();
    return std::nullopt;
}

} // namespace qm
