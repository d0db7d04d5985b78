#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "core/CatalogMeta.h"

// Reply formats of the Stremio addon protocol as this program reads them. Every decoder is strict: a
// missing required key, or any value of the wrong type, fails the whole reply with json::JsonError; no
// partial result is made. The one exception is "year", text or a number as addons send it (an integral
// number is read as its decimal text, anything else as no year). Links in replies are kept only when they
// are http or https URLs.
namespace qm::stremio {

// Shared derived values.
// "year" when present, else "releaseInfo" whole, else the empty text.
QString yearText(const std::optional<QString>& year, const std::optional<QString>& releaseInfo);

struct StremioManifest {
    struct CatalogEntry {
        struct ExtraField {
            QString name;
            std::optional<QStringList> options;
        };
        QString type;
        QString id;
        std::optional<std::vector<ExtraField>> extra;
    };
    std::vector<CatalogEntry> catalogs;

    static StremioManifest decode(const QByteArray& body);
};

// Catalog pages and searches.
struct CatalogResponse {
    struct MetaItem {
        QString id;
        std::optional<QString> name;
        std::optional<QString> year;
        std::optional<QString> releaseInfo;
        std::optional<QString> released;
        std::optional<QString> poster;
    };
    std::vector<MetaItem> metas;

    static CatalogResponse decode(const QByteArray& body);
    // Every item as a catalog record of the given content type, in reply order.
    std::vector<CatalogMeta> toCatalogMetas(const QString& type) const;
};

// One title's meta read as a catalog record.
struct SingleMetaResponse {
    struct MetaItem {
        QString id;
        std::optional<QString> name;
        std::optional<QString> yearText;
        std::optional<QString> releaseInfo;
        std::optional<QString> released;
        std::optional<QString> poster;
    };
    MetaItem meta;

    static SingleMetaResponse decode(const QByteArray& body);
    CatalogMeta toCatalogMeta(const QString& type) const;
};

// A title's meta read for its background image and trailers.
struct StillsMetaResponse {
    std::optional<QString> background;
    QStringList trailerIds; // "ytId" of each trailer that has one, in order

    static StillsMetaResponse decode(const QByteArray& body);
};

// A title's meta read by the resolver.
struct CinemetaResp {
    struct Meta {
        std::optional<QString> name;
        std::optional<QString> year;
        std::optional<QString> releaseInfo;
        std::optional<QString> released;
        std::optional<QString> runtime;
        std::optional<QString> country;
    };
    std::optional<Meta> meta;

    static CinemetaResp decode(const QByteArray& body);
};

// A show's meta with its episodes.
struct CinemetaSeriesResp {
    struct Video {
        std::optional<QString> id;
        std::optional<qint64> season;
        std::optional<qint64> episode;
        std::optional<qint64> number;
        std::optional<QString> name;
        std::optional<QString> title;
        std::optional<QString> released;
        std::optional<QString> firstAired;
        std::optional<QString> thumbnail;
        std::optional<QString> overview;
        std::optional<QString> description;
    };
    struct Meta {
        std::optional<QString> name;
        std::optional<QString> year;
        std::optional<QString> releaseInfo;
        std::optional<QString> runtime;
        std::optional<std::vector<Video>> videos;
    };
    std::optional<Meta> meta;

    static CinemetaSeriesResp decode(const QByteArray& body);
};

// Streams of one film or episode.
struct StremioStreamsResp {
    struct BH {
        std::optional<QString> filename;
        std::optional<qint64> videoSize;
        std::optional<QString> bingeGroup;
    };
    struct Stream {
        std::optional<QString> name;
        std::optional<QString> title;
        std::optional<QString> description;
        std::optional<QString> url;
        std::optional<qint64> fileIdx; // the file's place in its torrent (MediaFusion, torrent rows)
        std::optional<BH> behaviorHints;
    };
    std::vector<Stream> streams;

    static StremioStreamsResp decode(const QByteArray& body);
};

} // namespace qm::stremio
