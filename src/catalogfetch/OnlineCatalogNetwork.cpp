/*
 * Implements the catalog's network interface on top of the Stremio, Plex watchlist and Plex server
 * clients. Each method makes one client call with the shared clock_ and the caller's cancel token,
 * then copies the result into the interface's own types where they differ. The Plex calls run
 * through translatingPlexErrors(), and manifestCatalogs() translates its errors itself, so these
 * callers see CatalogFetchError. catalogPage() and meta() have no such step and let the client's
 * exceptions through unchanged.
 */
#include "catalogfetch/OnlineCatalogNetwork.h"

#include <limits>

#include "platform/Http.h"
#include "platform/Json.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "plex/PlexWatchlistClient.h"
#include "resolve/StremioCatalogClient.h"

namespace qm {

namespace {

// The Plex clients' failures as the store reads them; Cancelled passes through.
template <typename Work> auto translatingPlexErrors(Work work) -> decltype(work()) {
    // The wait has to happen inside the try block: the work's failure surfaces when its task is
    // awaited, so handing the task on unawaited would bypass these handlers.
    try {
        co_return co_await work();
    } catch (const PlexWatchlistClient::WatchlistError& e) {
        // Only the http case becomes a status failure; every other watchlist error is reported as
        // decode. The status value is passed along in both.
        const bool status = e.errorCase() == PlexWatchlistClient::WatchlistError::Case::http;
        throw CatalogFetchError(status ? CatalogFetchError::Case::status : CatalogFetchError::Case::decode,
                                e.description(), e.status());
    } catch (const PMSClient::PMSError& e) {
        // Unlike the watchlist errors, all server errors are reported as status failures, whatever
        // their case.
        throw CatalogFetchError(CatalogFetchError::Case::status, e.description(), e.status());
    } catch (const HttpError& e) {
        throw CatalogFetchError(CatalogTrouble::of(e));
    } catch (const json::JsonError& e) {
        throw CatalogFetchError(CatalogFetchError::Case::decode, e.message());
    }
}

} // namespace

QUrl OnlineCatalogNetwork::cinemetaBase() const {
    return StremioCatalogClient::cinemetaBase();
}

QCoro::Task<std::optional<QList<CatalogMeta>>>
OnlineCatalogNetwork::catalogPage(QUrl base, QString type, QString catalogId, std::optional<QString> genre,
                                  qint64 skip, CancelToken token) {
    // A skip past what one request can name reads no further page.
    if (skip > std::numeric_limits<int>::max()) co_return QList<CatalogMeta>();
    // The check above makes the narrowing to int harmless at the top end: a skip of 2147483648 has
    // already returned an empty page and does not wrap to a negative number.
    const auto page =
        co_await StremioCatalogClient::catalog(std::move(base), std::move(type), std::move(catalogId),
                                               std::move(genre), int(skip), clock_, std::move(token));
    // No page stays nullopt, so the caller can tell it from a page that was read and is empty.
    if (!page) co_return std::nullopt;
    co_return QList<CatalogMeta>(page->begin(), page->end());
}

QCoro::Task<QList<CatalogNetwork::ManifestCatalog>>
OnlineCatalogNetwork::manifestCatalogs(QUrl base, CancelToken token) {
    // Declared outside the try block because the entries are read after it.
    StremioCatalogClient::StremioManifest manifest;
    try {
        manifest = co_await StremioCatalogClient::manifest(std::move(base), clock_, std::move(token));
    } catch (const HttpError& e) {
        throw CatalogFetchError(CatalogTrouble::of(e));
    } catch (const json::JsonError& e) {
        throw CatalogFetchError(CatalogFetchError::Case::decode, e.message());
    }
    QList<ManifestCatalog> catalogs;
    // The genre options are worked out here from each entry's extra, so callers need not know the
    // manifest's layout.
    for (const auto& entry : manifest.catalogs)
        catalogs.append({entry.type, entry.id, StremioCatalogClient::genreOptions(entry.extra)});
    co_return catalogs;
}

QCoro::Task<std::optional<CatalogMeta>> OnlineCatalogNetwork::meta(QUrl base, QString type, QString id,
                                                                   CancelToken token) {
    // Not a coroutine itself: it hands back the client's task, and the arguments are moved
    // straight into that call.
    return StremioCatalogClient::meta(std::move(base), std::move(type), std::move(id), clock_,
                                      std::move(token));
}

QCoro::Task<QList<CatalogNetwork::WatchlistItem>>
OnlineCatalogNetwork::watchlist(QString token, QString clientId, qint64 limit,
                                std::shared_ptr<GuidCache> guidCache, CancelToken cancel) {
    // The client lives in this coroutine's frame, as do the parameters. The lambda below refers to
    // them by reference, which holds because the frame outlasts the awaited call.
    const PlexWatchlistClient client(std::move(token), std::move(clientId), clock_);
    // A named call: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    const auto fetch = [&] { return client.fetch(limit, guidCache, cancel); };
    const QList<PlexWatchlistClient::Item> items = co_await translatingPlexErrors(fetch);
    QList<WatchlistItem> out;
    out.reserve(items.size());
    // The fields are filled by position, so their order must match the declaration of
    // WatchlistItem.
    for (const auto& item : items)
        out.append({item.imdbId, item.title, item.year, item.posterURL, item.mediaType});
    co_return out;
}

QCoro::Task<QHash<QString, CatalogNetwork::PlexTitle>>
OnlineCatalogNetwork::filmLibraryTitles(AppConfig::PMSAccess server, CancelToken token) {
    const PMSClient client(server.baseURL, server.token, server.clientIdentifier, clock_);
    // Only the folder of the movie library is asked for, so titles from other kinds of library are
    // not part of the answer.
    const QString folder = libraryFolderPath(LibraryKind::movie);
    const auto list = [&] { return client.sectionItems(folder, token); };
    // As in watchlist(), the callable is a named local and its references to client, folder and
    // token stay valid until this wait ends.
    const QHash<QString, PMSClient::PosterData> items = co_await translatingPlexErrors(list);
    QHash<QString, PlexTitle> titles;
    // The server client's keys are kept as they are; only the values are reshaped.
    for (auto it = items.begin(); it != items.end(); ++it)
        titles.insert(it.key(), PlexTitle{it->thumb, it->title, it->year});
    co_return titles;
}

} // namespace qm
