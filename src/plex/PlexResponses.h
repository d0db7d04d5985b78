#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The replies of the Plex Media Server that more than one operation reads. Every reply is an object
// whose "MediaContainer" must be an object; below it every field is optional (missing or null), but a
// present field must have its declared JSON type, or the whole document fails with json::JsonError.
// Keys are matched exactly as the server writes them; unknown keys are ignored.
namespace qm {

// GET "/": the server's identity.
struct RootResponse {
    struct Container {
        std::optional<QString> machineIdentifier;
        std::optional<QString> myPlexUsername;
    };
    Container mediaContainer;

    static RootResponse decode(const QByteArray& body);
};

// GET "/library/sections": the library sections and the folders each one scans.
struct SectionsResponse {
    struct Loc {
        std::optional<QString> path; // "path"
    };
    struct Dir {
        std::optional<QString> key;         // "key": the section key used in request paths
        std::optional<QString> type;        // "type": "movie", "show", …
        std::optional<QList<Loc>> location; // "Location"
    };
    struct Container {
        std::optional<QList<Dir>> directory; // "Directory"
    };
    Container mediaContainer;

    static SectionsResponse decode(const QByteArray& body);
};

// GET "/library/sections/<key>/all" (with or without a "type" query): the items of a section.
struct SectionItemsResponse {
    struct Part {
        std::optional<QString> file; // the file's full path as the server sees it
        friend bool operator==(const Part&, const Part&) = default;
    };
    struct MediaItem {
        std::optional<qint64> duration;  // ms; absent until the server has measured the file
        std::optional<QList<Part>> part; // "Part"
        friend bool operator==(const MediaItem&, const MediaItem&) = default;
    };
    struct Item {
        std::optional<QString> ratingKey;
        std::optional<QString> title;
        std::optional<qint64> year;
        std::optional<QString> thumb;                // the server path of the poster
        std::optional<QString> grandparentRatingKey; // an episode's show
        std::optional<qint64> viewOffset;            // ms
        std::optional<qint64> duration;              // ms
        std::optional<qint64> addedAt;               // seconds since 1970
        std::optional<QList<MediaItem>> media;       // "Media"
        friend bool operator==(const Item&, const Item&) = default;
    };
    struct Container {
        std::optional<QList<Item>> metadata; // "Metadata"
        std::optional<qint64> offset;        // a paged reply: where this page starts
        std::optional<qint64> totalSize;     // a paged reply: the whole list's count
    };
    Container mediaContainer;

    static SectionItemsResponse decode(const QByteArray& body);
};

} // namespace qm
