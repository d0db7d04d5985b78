#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace qm {

// The path of a poster or background on the user's Plex server, checked: "/library/metadata/<n>/thumb/<n>"
// or "/library/metadata/<n>/art/<n>" (digits only), and nothing else. Only such a path is ever loaded with
// the Plex token (PMSClient::artworkAddress and artworkRequest), so no text from outside can make an
// authenticated request of any other kind.
//
// Posters share one field with the addresses of outside images (CatalogMeta::posterURL). A Plex path is
// kept there marked ("plex-artwork:/library/metadata/12/thumb/1700000000"), so no stored value can be
// taken for the other kind: an outside poster is kept only when it is an http(s) address (storedPoster).
class PlexArtworkPath {
  public:
    static inline const QString kMarker = QStringLiteral("plex-artwork:");

    // The artwork path as the server lists it (an item's "thumb" or "art"); none for any other text.
    static std::optional<PlexArtworkPath> fromServerPath(const QString& path);
    // The marked form a store keeps; none for anything else.
    static std::optional<PlexArtworkPath> fromStored(const QString& stored);

    // "/library/metadata/…", to be appended to the server's address.
    const QString& path() const { return path_; }
    // The marked form, for a store.
    QString stored() const { return kMarker + path_; }

    friend bool operator==(const PlexArtworkPath&, const PlexArtworkPath&) = default;

  private:
    explicit PlexArtworkPath(QString path) : path_(std::move(path)) {}
    QString path_;
};

// What a poster read from a store file may be: an http(s) address, or a marked Plex artwork path. An
// unmarked artwork path (as older builds kept Plex posters) comes back marked; anything else is none.
std::optional<QString> storedPoster(const QString& poster);

} // namespace qm
