#include "core/LibraryTitle.h"

#include "core/KeyedAddress.h"
#include "core/ReleaseNames.h"
#include "platform/Json.h"
#include "platform/StoreDate.h"

#include <QJsonDocument>

namespace qm {

namespace {

std::optional<QDateTime> optionalDate(const QJsonObject& object, const QString& key) {
    const auto seconds = json::optionalDouble(object, key);
    if (!seconds) return std::nullopt;
    const auto date = fromStoreDate(*seconds);
    if (!date) throw json::JsonError(QStringLiteral("not a date"), key);
    return date;
}

template <typename T>
void putOptional(QJsonObject& object, const QString& key, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, QDateTime>) {
        object.insert(key, toStoreDate(*value));
    } else if constexpr (std::is_same_v<T, QStringList>) {
        object.insert(key, QJsonArray::fromStringList(*value));
    } else {
        object.insert(key, *value);
    }
}

} // namespace

QString subtitleStateText(SubtitleState state) {
    return state == SubtitleState::Synced ? QStringLiteral("synced") : QStringLiteral("auto");
}

std::optional<SubtitleState> subtitleStateFromText(const QString& text) {
    if (text == QLatin1String("auto")) return SubtitleState::Auto;
    if (text == QLatin1String("synced")) return SubtitleState::Synced;
    return std::nullopt;
}

QJsonObject AltStreamVersion::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("resolveURL"), resolveURL);
    o.insert(QStringLiteral("size"), size);
    putOptional(o, QStringLiteral("sizeVerified"), sizeVerified);
    putOptional(o, QStringLiteral("resolvedAt"), resolvedAt);
    return o;
}

AltStreamVersion AltStreamVersion::fromJson(const QJsonObject& o) {
    AltStreamVersion v;
    v.name = json::requireString(o, QStringLiteral("name"));
    v.resolveURL = json::requireString(o, QStringLiteral("resolveURL"));
    v.size = json::requireInteger(o, QStringLiteral("size"));
    v.sizeVerified = json::optionalBool(o, QStringLiteral("sizeVerified"));
    v.resolvedAt = optionalDate(o, QStringLiteral("resolvedAt"));
    return v;
}

bool LibraryTitle::keepsAltVersion() const {
    if (!altVersion) return true;
    // The same release twice is no companion.
    if (resolveURL && *resolveURL == altVersion->resolveURL) return false;
    if (!rdFilename) return true;
    return releaseResolution(*rdFilename) == QLatin1String("4K");
}

namespace {

// Every stream address of the title through `change`.
template <typename Change> LibraryTitle withAddresses(LibraryTitle t, Change change) {
    t.url = change(t.url);
    if (t.resolveURL) t.resolveURL = change(*t.resolveURL);
    if (t.mirrorURLs)
        for (QString& mirror : *t.mirrorURLs)
            mirror = change(mirror);
    if (t.altVersion) t.altVersion->resolveURL = change(t.altVersion->resolveURL);
    return t;
}

} // namespace

LibraryTitle LibraryTitle::withoutKeys() const {
    return withAddresses(*this, [](const QString& address) {
        const auto key = keyedAddress::embeddedKey(address);
        return key ? keyedAddress::withoutKey(address, *key) : address;
    });
}

LibraryTitle LibraryTitle::withKey(const QString& key) const {
    return withAddresses(*this,
                         [&key](const QString& address) { return keyedAddress::withKey(address, key); });
}

QJsonObject LibraryTitle::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("url"), url);
    o.insert(QStringLiteral("size"), size);
    putOptional(o, QStringLiteral("sizeVerified"), sizeVerified);
    putOptional(o, QStringLiteral("rdLink"), rdLink);
    putOptional(o, QStringLiteral("resolveURL"), resolveURL);
    o.insert(QStringLiteral("source"), source);
    putOptional(o, QStringLiteral("rdFilename"), rdFilename);
    putOptional(o, QStringLiteral("subtitlePath"), subtitlePath);
    putOptional(o, QStringLiteral("subtitleLang"), subtitleLang);
    putOptional(o, QStringLiteral("subtitleLang2"), subtitleLang2);
    if (subtitleState) o.insert(QStringLiteral("subtitleState"), subtitleStateText(*subtitleState));
    putOptional(o, QStringLiteral("resolvedAt"), resolvedAt);
    putOptional(o, QStringLiteral("seriesImdbId"), seriesImdbId);
    putOptional(o, QStringLiteral("season"), season);
    putOptional(o, QStringLiteral("episode"), episode);
    if (altVersion) o.insert(QStringLiteral("altVersion"), altVersion->toJson());
    putOptional(o, QStringLiteral("mirrorURLs"), mirrorURLs);
    return o;
}

LibraryTitle LibraryTitle::fromJson(const QJsonObject& o) {
    LibraryTitle t;
    t.name = json::requireString(o, QStringLiteral("name"));
    t.url = json::requireString(o, QStringLiteral("url"));
    t.size = json::requireInteger(o, QStringLiteral("size"));
    t.sizeVerified = json::optionalBool(o, QStringLiteral("sizeVerified"));
    t.rdLink = json::optionalString(o, QStringLiteral("rdLink"));
    t.resolveURL = json::optionalString(o, QStringLiteral("resolveURL"));
    t.source = json::requireString(o, QStringLiteral("source"));
    t.rdFilename = json::optionalString(o, QStringLiteral("rdFilename"));
    t.subtitlePath = json::optionalString(o, QStringLiteral("subtitlePath"));
    t.subtitleLang = json::optionalString(o, QStringLiteral("subtitleLang"));
    t.subtitleLang2 = json::optionalString(o, QStringLiteral("subtitleLang2"));
    if (auto state = json::optionalString(o, QStringLiteral("subtitleState"))) {
        t.subtitleState = subtitleStateFromText(*state);
        if (!t.subtitleState)
            throw json::JsonError(QStringLiteral("unknown subtitle state \"%1\"").arg(*state),
                                  QStringLiteral("subtitleState"));
    }
    t.resolvedAt = optionalDate(o, QStringLiteral("resolvedAt"));
    t.seriesImdbId = json::optionalString(o, QStringLiteral("seriesImdbId"));
    t.season = json::optionalInteger(o, QStringLiteral("season"));
    t.episode = json::optionalInteger(o, QStringLiteral("episode"));
    if (auto alt = json::optionalObject(o, QStringLiteral("altVersion"))) {
        try {
            t.altVersion = AltStreamVersion::fromJson(*alt);
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("altVersion"));
        }
    }
    if (auto mirrors = json::optionalArray(o, QStringLiteral("mirrorURLs"))) {
        try {
            t.mirrorURLs = json::decodeArray(*mirrors, [](const QJsonValue& v) { return json::toString(v); });
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("mirrorURLs"));
        }
    }
    return t;
}

QByteArray LibraryTitle::encodeList(const QList<LibraryTitle>& titles) {
    QJsonArray array;
    for (const auto& title : titles)
        array.append(title.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<LibraryTitle> LibraryTitle::decodeList(const QByteArray& bytes) {
    return json::decodeObjects(json::parseArray(bytes), &LibraryTitle::fromJson);
}

} // namespace qm
