// The providers' replies, read leniently: every field optional but the file an entry stands for, an
// element that does not decode is dropped and the others remain. A search reply must still be the
// service's own: an object with its list ("data", "subtitles") of which, when it holds anything, at least
// one entry decodes; anything else (a portal's or a proxy's page, another shape, a list of entries in
// another form) is none, which the caller takes for a service that did not answer, not for one that has
// nothing. A Cinemeta reply that does not decode counts as empty.
#include "subtitles/sources/Providers.h"

#include <algorithm>

#include "core/TolerantJson.h"
#include "platform/Json.h"

namespace qm::Providers {

namespace {

using namespace json;

// An OpenSubtitles item: its attributes, whose fields must have their types, and a file to download
// (else the item is dropped).
std::optional<OSItem> osItem(const QJsonValue& value) {
    const auto attributes = optionalObject(toObject(value), QStringLiteral("attributes"));
    if (!attributes) return std::nullopt;
    const QJsonObject& a = *attributes;
    OSItem item;
    const auto files = lenientArray(a, QStringLiteral("files"), [](const QJsonValue& file) {
        return requireInteger(toObject(file), QStringLiteral("file_id"));
    });
    if (!files) return std::nullopt;
    const auto file = std::find_if(files->cbegin(), files->cend(), [](const auto& f) { return f.value.has_value(); });
    if (file == files->cend()) return std::nullopt;
    item.fileId = *file->value;
    item.release = optionalString(a, QStringLiteral("release"));
    item.language = optionalString(a, QStringLiteral("language"));
    item.downloadCount = optionalInteger(a, QStringLiteral("download_count"));
    item.moviehashMatch = optionalBool(a, QStringLiteral("moviehash_match"));
    item.hearingImpaired = optionalBool(a, QStringLiteral("hearing_impaired"));
    return item;
}

std::optional<QString> looseText(const QJsonObject& object, const QString& key) {
    const auto loose = optionalLooseText(object, key);
    return loose ? loose->text : std::nullopt;
}

} // namespace

std::optional<OSPage> OSPage::decode(const QByteArray& body) {
    try {
        const QJsonObject object = parseObject(body);
        OSPage page;
        page.totalCount = optionalInteger(object, QStringLiteral("total_count"));
        const auto items = lenientArray(object, QStringLiteral("data"), osItem);
        if (!items) return std::nullopt;
        for (const auto& item : *items)
            if (item.value && *item.value) page.data.append(**item.value);
        if (page.data.isEmpty() && !items->isEmpty()) return std::nullopt;
        return page;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

std::optional<QList<StremioSub>> decodeStremioSubs(const QByteArray& body) {
    try {
        const QJsonObject object = parseObject(body);
        QList<StremioSub> out;
        const auto entries = lenientArray(object, QStringLiteral("subtitles"), [](const QJsonValue& value) {
            const QJsonObject e = toObject(value);
            return StremioSub{optionalString(e, QStringLiteral("lang")), requireString(e, QStringLiteral("url")),
                              looseText(e, QStringLiteral("id"))};
        });
        if (!entries) return std::nullopt;
        for (const auto& entry : *entries)
            if (entry.value) out.append(*entry.value);
        if (out.isEmpty() && !entries->isEmpty()) return std::nullopt;
        return out;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

std::optional<QList<CinemetaMeta>> decodeCinemetaResults(const QByteArray& body) {
    try {
        const QJsonObject object = parseObject(body);
        QList<CinemetaMeta> out;
        const auto metas = lenientArray(object, QStringLiteral("metas"), [](const QJsonValue& value) {
            const QJsonObject m = toObject(value);
            return CinemetaMeta{
                looseText(m, QStringLiteral("id")), optionalString(m, QStringLiteral("imdb_id")),
                looseText(m, QStringLiteral("year")), optionalString(m, QStringLiteral("name"))};
        });
        if (metas)
            for (const auto& meta : *metas)
                if (meta.value) out.append(*meta.value);
        return out;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

} // namespace qm::Providers
