#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace qm {

namespace json {
class Writer;
}

// Where a collection's members come from. Only a Stremio catalog carries a payload; build values with
// the named constructors so the other cases never hold one.
struct CollectionSource {
    enum class Kind { stremioCatalog, library, manual, watchlist };

    Kind kind = Kind::manual;
    // stremioCatalog only: the addon's base URL (the part before "/catalog/"), "movie" or "series", the
    // catalog id ("top", "year", "imdbRating", ...) and an optional genre filter.
    QString addonBaseURL;
    QString type;
    QString catalogId;
    std::optional<QString> genre;

    static CollectionSource stremioCatalog(QString addonBaseURL, QString type, QString catalogId,
                                           std::optional<QString> genre = std::nullopt);
    static CollectionSource library() { return {Kind::library, {}, {}, {}, {}}; }
    static CollectionSource manual() { return {Kind::manual, {}, {}, {}, {}}; }
    static CollectionSource watchlist() { return {Kind::watchlist, {}, {}, {}, {}}; }

    bool isStremioCatalog() const { return kind == Kind::stremioCatalog; }
    // The addon base as a URL, or none when it does not parse as one (such a catalog is never synced).
    std::optional<QUrl> addonURL() const;

    QJsonObject toJson() const;
    void write(json::Writer& writer) const;
    // Throws CatalogRecordError ("Unknown kind" at "kind" for a kind it does not know).
    static CollectionSource fromJson(const QJsonValue& value, const QString& key = QStringLiteral("source"));

    friend bool operator==(const CollectionSource& a, const CollectionSource& b);
};

size_t qHash(const CollectionSource& source, size_t seed = 0);

QString kindName(CollectionSource::Kind kind);

// The default display name of a source ("Popular movies", "New shows", "Top rated · Drama", ...).
QString collectionSourceTitle(const CollectionSource& source);

} // namespace qm
