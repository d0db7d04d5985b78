/*
 * Parses addon replies into plain structs and maps the two catalog shapes to CatalogMeta. Each
 * decode turns the body into a root object and reads it key by key through helpers, which settle
 * whether a key may be absent and whether a bad value throws or is dropped. Errors from nested
 * values are rethrown through JsonError::within with the enclosing key. The decoders share no
 * state, and an exception discards the half-filled struct. makeCatalogMeta gives pages and single
 * titles the same fallbacks.
 */
#include "resolve/StremioReplies.h"

#include "platform/Json.h"
#include "platform/WebUrl.h"

namespace qm::stremio {

namespace {

using namespace qm::json;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// An absent key gives nothing, but a value of another type throws: a numeric "name" is not turned
// into text.
std::optional<QString> str(const QJsonObject& o, const char* name) {
    return optionalString(o, key(name));
}

// "year" as addons send it: text, or an integral number read as its decimal text (the addon SDK gives the
// field no type). Anything else is no year, so the reader falls back to "releaseInfo"; it never fails
// the reply.
std::optional<QString> lenientYear(const QJsonObject& o) {
    const QJsonValue year = o.value(key("year"));
    if (year.isString()) return year.toString();
    if (year.isDouble()) {
        const double value = year.toDouble();
        // The range is tested first because casting a double that does not fit qint64 is
        // undefined; 9.0e15 also lies below 2^53, so whole numbers within it are exact. 1999 gives
        // "1999", while 1999.5 is cut to 1999, compares unequal and gives no year.
        if (value >= -9.0e15 && value <= 9.0e15 && value == double(qint64(value)))
            return QString::number(qint64(value));
    }
    return std::nullopt;
}

// An optional link: a wrongly typed value still fails the reply; a link that is no web URL is dropped.
std::optional<QString> link(const QJsonObject& o, const char* name) {
    return webUrlOrNone(str(o, name));
}

// The return type is written out because nullopt and a vector cannot be deduced together. An
// absent array gives nullopt and an empty one an empty vector.
template <typename Decode>
auto optionalArrayOf(const QJsonObject& o, const char* name, Decode decode)
    -> std::optional<std::vector<std::decay_t<std::invoke_result_t<Decode, const QJsonObject&>>>> {
    const auto array = optionalArray(o, key(name));
    if (!array) return std::nullopt;
    try {
        const auto list = decodeObjects(*array, decode);
        return std::vector(list.begin(), list.end());
    } catch (const JsonError& error) {
        throw error.within(key(name));
    }
}

template <typename Decode> auto requiredArrayOf(const QJsonObject& o, const char* name, Decode decode) {
    const auto list = requireArrayOf(o, key(name), [&](const QJsonValue& v) { return decode(toObject(v)); });
    // The parentheses matter: with braces the deduction would make a vector holding the two
    // iterators.
    return std::vector(list.begin(), list.end());
}

template <typename Decode> auto within(const char* name, Decode decode) {
    try {
        return decode();
    } catch (const JsonError& error) {
        throw error.within(key(name));
    }
}

// year, releaseInfo, released and poster share one type, so swapped arguments still compile. A
// missing name becomes the id.
CatalogMeta makeCatalogMeta(const QString& id, const std::optional<QString>& name,
                            const std::optional<QString>& year, const std::optional<QString>& releaseInfo,
                            const std::optional<QString>& released, const std::optional<QString>& poster,
                            const QString& type) {
    CatalogMeta meta;
    meta.id = id;
    meta.name = name.value_or(id);
    meta.year = yearText(year, releaseInfo);
    meta.posterURL = poster;
    meta.released = released;
    meta.mediaType = type;
    return meta;
}

} // namespace

QString yearText(const std::optional<QString>& year, const std::optional<QString>& releaseInfo) {
    // An empty "year" text counts as present and hides releaseInfo; only an absent or unusable one
    // falls through.
    if (year) return *year;
    if (releaseInfo) return *releaseInfo;
    return {};
}

StremioManifest StremioManifest::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    StremioManifest manifest;
    manifest.catalogs = requiredArrayOf(root, "catalogs", [](const QJsonObject& o) {
        CatalogEntry entry;
        entry.type = requireString(o, key("type"));
        entry.id = requireString(o, key("id"));
        entry.extra = optionalArrayOf(o, "extra", [](const QJsonObject& e) {
            CatalogEntry::ExtraField field;
            field.name = requireString(e, key("name"));
            if (const auto options = optionalArray(e, key("options"))) {
                // Keys are added from the inside out: a number among the options throws here,
                // passes "options" and then "extra" in optionalArrayOf, and fails the whole
                // manifest.
                const auto list = within("options", [&] {
                    return decodeArray(*options, [](const QJsonValue& v) { return toString(v); });
                });
                field.options = QStringList(list.begin(), list.end());
            }
            return field;
        });
        return entry;
    });
    return manifest;
}

CatalogResponse CatalogResponse::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    CatalogResponse response;
    // Only "id" is required, but one item without it fails the whole page and so uses up an
    // attempt in StremioCatalogClient::catalog.
    response.metas = requiredArrayOf(root, "metas", [](const QJsonObject& o) {
        MetaItem item;
        item.id = requireString(o, key("id"));
        item.name = str(o, "name");
        item.year = lenientYear(o);
        item.releaseInfo = str(o, "releaseInfo");
        item.released = str(o, "released");
        item.poster = link(o, "poster");
        return item;
    });
    return response;
}

std::vector<CatalogMeta> CatalogResponse::toCatalogMetas(const QString& type) const {
    std::vector<CatalogMeta> out;
    out.reserve(metas.size());
    for (const auto& m : metas)
        out.push_back(makeCatalogMeta(m.id, m.name, m.year, m.releaseInfo, m.released, m.poster, type));
    return out;
}

SingleMetaResponse SingleMetaResponse::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    SingleMetaResponse response;
    response.meta = within("meta", [&] {
        // A missing "meta" throws here, whereas CinemetaResp leaves its optional empty.
        const QJsonObject o = requireObject(root, key("meta"));
        MetaItem item;
        item.id = requireString(o, key("id"));
        item.name = str(o, "name");
        // The field holds "year" alone; makeCatalogMeta applies the fallback to releaseInfo later.
        item.yearText = lenientYear(o);
        item.releaseInfo = str(o, "releaseInfo");
        item.released = str(o, "released");
        item.poster = link(o, "poster");
        return item;
    });
    return response;
}

CatalogMeta SingleMetaResponse::toCatalogMeta(const QString& type) const {
    return makeCatalogMeta(meta.id, meta.name, meta.yearText, meta.releaseInfo, meta.released, meta.poster,
                           type);
}

StillsMetaResponse StillsMetaResponse::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    StillsMetaResponse response;
    within("meta", [&] {
        const QJsonObject meta = requireObject(root, key("meta"));
        response.background = link(meta, "background");
        // The elements are themselves optional: [{"ytId":"a"},{},{"ytId":"b"}] decodes to three
        // entries, and the loop keeps a and b. A "ytId" of another type fails the reply.
        const auto trailers =
            optionalArrayOf(meta, "trailerStreams", [](const QJsonObject& t) { return str(t, "ytId"); });
        if (trailers)
            for (const auto& id : *trailers)
                if (id) response.trailerIds << *id;
        return 0;
    });
    return response;
}

CinemetaResp CinemetaResp::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    CinemetaResp response;
    // A reply without "meta" is valid and leaves the optional empty, so the caller must test it.
    if (const auto meta = optionalObject(root, key("meta"))) {
        response.meta = within("meta", [&] {
            Meta m;
            m.name = str(*meta, "name");
            m.year = lenientYear(*meta);
            m.releaseInfo = str(*meta, "releaseInfo");
            m.released = str(*meta, "released");
            m.runtime = str(*meta, "runtime");
            m.country = str(*meta, "country");
            return m;
        });
    }
    return response;
}

CinemetaSeriesResp CinemetaSeriesResp::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    CinemetaSeriesResp response;
    if (const auto meta = optionalObject(root, key("meta"))) {
        response.meta = within("meta", [&] {
            Meta m;
            m.name = str(*meta, "name");
            m.year = lenientYear(*meta);
            m.releaseInfo = str(*meta, "releaseInfo");
            m.runtime = str(*meta, "runtime");
            m.videos = optionalArrayOf(*meta, "videos", [](const QJsonObject& o) {
                // No key of an episode is required. The pairs episode and number, name and title,
                // released and firstAired, overview and description are kept apart, and choosing
                // between them is left to whoever reads the struct.
                Video v;
                v.id = str(o, "id");
                v.season = optionalInteger(o, key("season"));
                v.episode = optionalInteger(o, key("episode"));
                v.number = optionalInteger(o, key("number"));
                v.name = str(o, "name");
                v.title = str(o, "title");
                v.released = str(o, "released");
                v.firstAired = str(o, "firstAired");
                v.thumbnail = link(o, "thumbnail");
                v.overview = str(o, "overview");
                v.description = str(o, "description");
                return v;
            });
            return m;
        });
    }
    return response;
}

StremioStreamsResp StremioStreamsResp::decode(const QByteArray& body) {
    const QJsonObject root = parseObject(body);
    StremioStreamsResp response;
    // The key is required though it may hold no rows: {"streams":[]} is an empty result, {} a
    // failure.
    response.streams = requiredArrayOf(root, "streams", [](const QJsonObject& o) {
        Stream s;
        s.name = str(o, "name");
        s.title = str(o, "title");
        s.description = str(o, "description");
        // A link that is no web URL leaves url empty but keeps the row, so url must be tested
        // before use.
        s.url = link(o, "url");
        s.fileIdx = optionalInteger(o, key("fileIdx"));
        if (const auto hints = optionalObject(o, key("behaviorHints"))) {
            // One wrongly typed hint fails the reply with all its streams, not just this row.
            s.behaviorHints = within("behaviorHints", [&] {
                BH bh;
                bh.filename = str(*hints, "filename");
                bh.videoSize = optionalInteger(*hints, key("videoSize"));
                bh.bingeGroup = str(*hints, "bingeGroup");
                return bh;
            });
        }
        return s;
    });
    return response;
}

} // namespace qm::stremio
