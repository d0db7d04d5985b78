/*
 * Builds, compares, hashes, names and serialises the source of a collection. Writing goes through
 * write(), whose text toJson() parses back into an object, and reading goes through
 * decodeSource(). The kind decides what counts: address, type, catalog id and genre are written,
 * compared and hashed for a Stremio catalog alone. A new payload field therefore belongs in
 * write(), operator== and qHash() alike.
 */
#include "core/CollectionSource.h"

#include "core/CatalogDecoders.h"
#include "core/JsonWriter.h"

#include <QJsonDocument>

namespace qm {

using namespace catalogjson;

CollectionSource CollectionSource::stremioCatalog(QString addonBaseURL, QString type, QString catalogId,
                                                  std::optional<QString> genre) {
    // The braces fill the fields in the order the struct declares them; swapping two of the
    // strings there would still compile and mix up their values.
    return {Kind::stremioCatalog, std::move(addonBaseURL), std::move(type), std::move(catalogId),
            std::move(genre)};
}

std::optional<QUrl> CollectionSource::addonURL() const {
    if (addonBaseURL.isEmpty()) return std::nullopt;
    // Strict mode turns away text with a stray space or percent sign instead of repairing it. The
    // check is one of syntax only, so text without a scheme can pass.
    QUrl url(addonBaseURL, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// write() puts these names into the JSON under "kind", so changing one changes the written form,
// while reordering the enumeration does not.
QString kindName(CollectionSource::Kind kind) {
    switch (kind) {
    case CollectionSource::Kind::stremioCatalog:
        return QStringLiteral("stremioCatalog");
    case CollectionSource::Kind::library:
        return QStringLiteral("library");
    case CollectionSource::Kind::manual:
        return QStringLiteral("manual");
    case CollectionSource::Kind::watchlist:
        return QStringLiteral("watchlist");
    }
    return {};
}

void CollectionSource::write(json::Writer& w) const {
    using namespace Qt::Literals::StringLiterals;
    w.beginObject();
    w.field("kind"_L1, kindName(kind));
    if (kind == Kind::stremioCatalog) {
        w.field("addonBaseURL"_L1, addonBaseURL);
        w.field("type"_L1, type);
        w.field("catalogId"_L1, catalogId);
        w.field("genre"_L1, genre);
    }
    w.endObject();
}

QJsonObject CollectionSource::toJson() const {
    json::Writer w;
    write(w);
    // Going through the text keeps write() the one place that lists the fields. The object sorts
    // its keys, so the written order is lost here.
    return QJsonDocument::fromJson(w.take()).object();
}

CollectionSource CollectionSource::fromJson(const QJsonValue& value, const QString& key) {
    return decodeSource(value, key);
}

bool operator==(const CollectionSource& a, const CollectionSource& b) {
    if (a.kind != b.kind) return false;
    // Payload left in a library, manual or watchlist source is ignored.
    if (a.kind != CollectionSource::Kind::stremioCatalog) return true;
    return a.addonBaseURL == b.addonBaseURL && a.type == b.type && a.catalogId == b.catalogId &&
           a.genre == b.genre;
}

size_t qHash(const CollectionSource& source, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, int(source.kind));
    // The same condition and fields as in operator==, because equal sources must have equal
    // hashes.
    if (source.kind == CollectionSource::Kind::stremioCatalog) {
        seed = combine(seed, source.addonBaseURL);
        seed = combine(seed, source.type);
        seed = combine(seed, source.catalogId);
        // The presence is hashed as well, as a missing genre and an empty one are unequal.
        seed = combine(seed, source.genre.has_value());
        if (source.genre) seed = combine(seed, *source.genre);
    }
    return seed;
}

namespace {
// Each whitespace-separated word: first letter upper case, the rest lower case.
QString capitalised(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool wordStart = true;
    for (QChar c : text) {
        if (c.isSpace()) {
            wordStart = true;
            out.append(c);
        } else {
            // Capitals inside a word are lowered too, and only white space starts a new word:
            // "sci-fi HITS" becomes "Sci-fi Hits".
            out.append(wordStart ? c.toUpper() : c.toLower());
            wordStart = false;
        }
    }
    return out;
}
} // namespace

QString collectionSourceTitle(const CollectionSource& source) {
    switch (source.kind) {
    case CollectionSource::Kind::library:
        return QStringLiteral("All titles");
    case CollectionSource::Kind::manual:
        return QStringLiteral("Manual");
    case CollectionSource::Kind::watchlist:
        return QStringLiteral("Plex Watchlist");
    case CollectionSource::Kind::stremioCatalog:
        break;
    }
    const bool series = source.type == QLatin1String("series");
    const QString noun = series ? QStringLiteral("shows") : QStringLiteral("movies");
    QString name;
    if (source.catalogId == QLatin1String("top"))
        name = QStringLiteral("Popular ") + noun;
    else if (source.catalogId == QLatin1String("year"))
        name = series ? QStringLiteral("New shows") : QStringLiteral("New releases");
    else if (source.catalogId == QLatin1String("imdbRating"))
        name = QStringLiteral("Top rated");
    else
        name = capitalised(source.catalogId);
    // The genre follows whichever name was chosen: type "series", id "top" and genre "Drama" give
    // "Popular shows · Drama".
    if (source.genre) name += QStringLiteral(" \u00B7 ") + *source.genre;
    return name;
}

} // namespace qm
