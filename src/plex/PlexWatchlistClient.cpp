/*
 * Walks the paged Plex watchlist and turns its entries into a capped list without repeated IMDb
 * ids. fetch drives the work: it asks page for one slice at a time, filters and maps the entries,
 * and turns to metadata when neither the page nor the cache gives an IMDb id. Both page and
 * metadata only build an address; get sends the request and hands the body to decodePage. Errors
 * are not caught on the way up, so one failed request, a single lookup included, ends the whole
 * fetch without a partial list.
 */
#include "plex/PlexWatchlistClient.h"

#include <QSet>
#include <QUrlQuery>

#include "platform/Http.h"
#include "platform/WebUrl.h"
#include "plex/PlexDecoding.h"
#include "plex/PlexEndpoints.h"
#include "plex/PlexRequests.h"

namespace qm {

using namespace plexDecoding;

// The text is built once here because what() returns a bare pointer, which needs bytes that live
// as long as the exception. description() can already be called: case_ and status_ are set before
// the body runs.
PlexWatchlistClient::WatchlistError::WatchlistError(Case c, int status) : case_(c), status_(status) {
    text_ = description().toUtf8();
}

QString PlexWatchlistClient::WatchlistError::description() const {
    switch (case_) {
    case Case::http:
        return QStringLiteral("Plex Discover returned HTTP ") + QString::number(status_);
    case Case::decode:
        return QStringLiteral("Could not decode the Plex Watchlist response");
    }
    return {};
}

PlexWatchlistClient::PlexWatchlistClient(QString token, QString clientId, Clock* clock)
    : token_(std::move(token)), clientId_(std::move(clientId)), clock_(clock) {}

PlexWatchlistClient::Page PlexWatchlistClient::decodePage(const QByteArray& body) {
    try {
        const QJsonObject c = mediaContainer(body);
        Page page;
        page.totalSize = json::optionalInteger(c, key("totalSize"));
        page.metadata = optionalList(c, key("Metadata"), [](const QJsonObject& o) {
            Entry e;
            e.type = json::optionalString(o, key("type"));
            e.title = json::optionalString(o, key("title"));
            e.year = json::optionalInteger(o, key("year"));
            // The one entry field read as required: fetch uses it to spot repeated pages, as the
            // cache key and in the lookup address.
            e.ratingKey = json::requireString(o, key("ratingKey"));
            e.thumb = json::optionalString(o, key("thumb"));
            const auto guids = optionalList(
                o, key("Guid"), [](const QJsonObject& g) { return json::optionalString(g, key("id")); });
            // A missing "Guid" list becomes an empty one; to fetch both mean that the page gives
            // no id and the cache or a lookup must.
            e.guids = guids.value_or(QList<std::optional<QString>>{});
            return e;
        });
        return page;
    } catch (const json::JsonError&) {
        throw WatchlistError::decode();
    }
}

std::optional<QString> PlexWatchlistClient::imdbId(const QList<std::optional<QString>>& guids) {
    for (const auto& id : guids)
        if (id && id->startsWith(QLatin1String("imdb://"))) return id->mid(7);
    return std::nullopt;
}

QCoro::Task<PlexWatchlistClient::Page> PlexWatchlistClient::get(QUrl url, qint64 maxBytes,
                                                                CancelToken cancel) const {
    // The coroutine frame holds only a pointer to the client, which may be gone by the time a
    // reply arrives, so the work runs on a copy. The clock is copied as a pointer and must outlive
    // the request.
    const PlexWatchlistClient self = *this;
    HttpRequest request = plexRequests::bounded(std::move(url), "GET", kTimeout, maxBytes);
    request.header("Accept", "application/json");
    request.header("X-Plex-Token", self.token_.toUtf8());
    request.header("X-Plex-Client-Identifier", self.clientId_.toUtf8());
    request.header("X-Plex-Product", plexRequests::kProduct);
    HttpClient http(nullptr, self.clock_);
    const HttpResponse response = co_await http.send(std::move(request), std::move(cancel));
    if (!response.isSuccess()) throw WatchlistError::http(response.status);
    co_return decodePage(response.body);
}

namespace {

QUrl discoverAddress(const QString& path, const QList<std::pair<QString, QString>>& query) {
    return plexRequests::joinedAddress(plexEndpoints::discover(), path, query);
}

// An empty optional equals no string, so an entry without a type gets none, as does any type but
// these two; fetch then skips it.
std::optional<QString> mediaType(const std::optional<QString>& type) {
    if (type == QLatin1String("movie")) return QStringLiteral("movie");
    if (type == QLatin1String("show")) return QStringLiteral("series");
    return std::nullopt;
}

} // namespace

QCoro::Task<PlexWatchlistClient::Page> PlexWatchlistClient::page(qint64 start, int size,
                                                                 CancelToken cancel) const {
    const PlexWatchlistClient self = *this;
    const QUrl url = discoverAddress(QStringLiteral("/library/sections/watchlist/all"),
                                     {{QStringLiteral("includeGuids"), QStringLiteral("1")},
                                      {QStringLiteral("X-Plex-Container-Start"), QString::number(start)},
                                      {QStringLiteral("X-Plex-Container-Size"), QString::number(size)}});
    co_return co_await self.get(url, kPageCap, std::move(cancel));
}

QCoro::Task<std::optional<QString>> PlexWatchlistClient::metadata(QString ratingKey,
                                                                  CancelToken cancel) const {
    const PlexWatchlistClient self = *this;
    // One item's metadata comes from the metadata service, not the watchlist's host.
    const QUrl url =
        plexRequests::joinedAddress(plexEndpoints::metadataProvider(),
                                    QStringLiteral("/library/metadata/") + plexRequests::segment(ratingKey),
                                    {{QStringLiteral("includeGuids"), QStringLiteral("1")}});
    // The reply is decoded like a watchlist page. An empty one means "no id" rather than an error,
    // so fetch can go on to the next entry.
    const Page reply = co_await self.get(url, kMetadataCap, std::move(cancel));
    if (!reply.metadata || reply.metadata->isEmpty()) co_return std::nullopt;
    co_return imdbId(reply.metadata->first().guids);
}

QCoro::Task<QList<PlexWatchlistClient::Item>>
PlexWatchlistClient::fetch(qint64 limit, std::shared_ptr<GuidCache> guidCache, CancelToken cancel) const {
    const PlexWatchlistClient self = *this;
    QList<Item> items;
    if (limit <= 0) co_return items;
    if (!guidCache) guidCache = std::make_shared<GuidCache>();
    // seenIds holds the ids of kept items, seenKeys the keys of every entry read, skipped ones
    // too; the second serves only to recognise a repeated page.
    QSet<QString> seenIds;
    QSet<QString> seenKeys;
    qint64 start = 0;
    for (;;) {
        const Page reply = co_await self.page(start, kPageSize, cancel);
        const QList<Entry> entries = reply.metadata.value_or(QList<Entry>{});
        if (entries.isEmpty()) break;
        // A server that ignores the offset sends a page of keys already seen: nothing more to read.
        if (std::all_of(entries.cbegin(), entries.cend(),
                        [&](const Entry& e) { return seenKeys.contains(e.ratingKey); }))
            break;
        // Must come after the repeat check above, or each page would look already seen and even
        // the first would end the loop.
        for (const Entry& e : entries)
            seenKeys.insert(e.ratingKey);
        for (const Entry& e : entries) {
            // Tested before the lookup, so no request is spent on an entry that could not be kept.
            // This leaves only the inner loop; the same test below ends the paging.
            if (items.size() >= limit) break;
            const auto type = mediaType(e.type);
            if (!type) continue;
            std::optional<QString> id = imdbId(e.guids);
            if (!id && guidCache->contains(e.ratingKey)) id = guidCache->value(e.ratingKey);
            if (!id) {
                id = co_await self.metadata(e.ratingKey, cancel);
                // An entry without an id is dropped and not cached, so a later fetch asks for it
                // again.
                if (!id) continue;
                guidCache->insert(e.ratingKey, *id);
            }
            // Two entries with different rating keys can lead to the same IMDb id; the first one
            // stays.
            if (seenIds.contains(*id)) continue;
            seenIds.insert(*id);
            // Discover's posters are absolute addresses; anything else is no poster to keep.
            items.append(Item{*id, e.title.value_or(*id), e.year ? QString::number(*e.year) : QString(),
                              webUrlOrNone(e.thumb), *type});
        }
        // Advances by the entries received, not by kPageSize or the items kept, so a short page
        // leaves no gap. With a total of 120 the offsets are 0, 50 and 100, and the third page's
        // 20 entries bring start to 120, which ends the loop without another request.
        start += entries.size();
        if (reply.totalSize && start >= *reply.totalSize) break;
        if (items.size() >= limit) break;
    }
    co_return items;
}

} // namespace qm
