#pragma once

#include <QString>

#include "core/CatalogCollection.h"
#include "core/CatalogJson.h"
#include "core/CatalogMeta.h"
#include "core/CollectionSource.h"
#include "core/PlexArtworkPath.h"
#include "platform/JsonReader.h"

// The catalog records' decoders, written once for both readers: V is a QJsonValue (small files and
// callers) or a store file's json::Value read on demand (platform/JsonReader.h). Keys are asked in the
// order the records are written, the order the on-demand reader finds them fastest.
namespace qm::catalogjson {

using namespace Qt::Literals::StringLiterals;

// The top value of a store file read on demand; another kind fails in the catalog's words.
inline json::Array topArray(json::Reader& reader) {
    try {
        return reader.array();
    } catch (const json::JsonError& error) {
        if (error.isMalformed()) throw;
        throw CatalogRecordError(QString(), QStringLiteral("expected an array"));
    }
}

inline json::Object topObject(json::Reader& reader) {
    try {
        return reader.object();
    } catch (const json::JsonError& error) {
        if (error.isMalformed()) throw;
        throw CatalogRecordError(QString(), QStringLiteral("expected an object"));
    }
}

template <typename V> CollectionSource decodeSource(V&& value, const QString& key) {
    auto object = readObject(value, key);
    const auto at = [&key](QLatin1StringView name) { return key + u'.' + name; };
    const auto text = [&](QLatin1StringView name) -> std::optional<QString> {
        auto member = json::find(object, name);
        if (!member || json::isNull(*member)) return std::nullopt;
        return readString(*member, at(name));
    };
    const auto required = [&](QLatin1StringView name) {
        auto found = text(name);
        if (!found) throw CatalogRecordError(at(name), QStringLiteral("required key is missing"));
        return *found;
    };
    const QString kind = required("kind"_L1);
    if (kind == QLatin1String("stremioCatalog")) {
        QString addon = required("addonBaseURL"_L1);
        QString type = required("type"_L1);
        QString catalogId = required("catalogId"_L1);
        return CollectionSource::stremioCatalog(std::move(addon), std::move(type), std::move(catalogId),
                                                text("genre"_L1));
    }
    if (kind == QLatin1String("library")) return CollectionSource::library();
    if (kind == QLatin1String("manual")) return CollectionSource::manual();
    if (kind == QLatin1String("watchlist")) return CollectionSource::watchlist();
    throw CatalogRecordError(at("kind"_L1), QStringLiteral("Unknown kind"));
}

template <typename V> CatalogCollection decodeCollection(V&& value) {
    auto o = readObject(value, QStringLiteral("collection"));
    CatalogCollection c;
    c.id = requireKey(o, "id"_L1, readUuid);
    c.name = requireKey(o, "name"_L1, readString);
    c.source = requireKey(o, "source"_L1, [](auto& v, const QString& k) { return decodeSource(v, k); });
    c.itemImdbIds = requireKey(o, "itemImdbIds"_L1, readStringList);
    c.pinnedImdbIds = requireKey(o, "pinnedImdbIds"_L1, readStringSet);
    c.resolvePaused = optionalKey(o, "resolvePaused"_L1, readBool).value_or(false);
    c.maxItems = optionalKey(o, "maxItems"_L1, readInteger).value_or(CatalogCollection::kDefaultMaxItems);
    if (auto raw = optionalKey(o, "refreshInterval"_L1, readInteger)) {
        auto interval = catalogRefreshInterval(*raw);
        if (!interval)
            throw CatalogRecordError(QStringLiteral("refreshInterval"),
                                     QStringLiteral("invalid refresh interval %1").arg(*raw));
        c.refreshInterval = *interval;
    }
    c.lastSyncedAt = optionalKey(o, "lastSyncedAt"_L1, readDate);
    c.lastChangedAt = optionalKey(o, "lastChangedAt"_L1, readDate);
    c.lastPublishedAt = optionalKey(o, "lastPublishedAt"_L1, readDate);
    c.plexRatingKey = optionalKey(o, "plexRatingKey"_L1, readString);
    return c;
}

template <typename V> CatalogMeta decodeMeta(V&& value) {
    auto o = readObject(value, QStringLiteral("meta"));
    CatalogMeta m;
    m.id = requireKey(o, "id"_L1, readString); // the keys of a meta are written in alphabetical order
    m.mediaType = optionalKey(o, "mediaType"_L1, readString);
    m.name = requireKey(o, "name"_L1, readString);
    m.onlyInCinemasAt = optionalKey(o, "onlyInCinemasAt"_L1, readDate);
    // Only an http(s) address or a marked Plex artwork path: an unchecked address from an older build
    // is dropped (the poster is fetched again).
    if (const auto poster = optionalKey(o, "posterURL"_L1, readString)) m.posterURL = storedPoster(*poster);
    m.released = optionalKey(o, "released"_L1, readString);
    m.year = requireKey(o, "year"_L1, readString);
    return m;
}

} // namespace qm::catalogjson
