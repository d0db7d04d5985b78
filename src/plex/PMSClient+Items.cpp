// Items of the media server: a folder section's item list and the views made of it (file index, poster
// data, shows and episodes, items still to be measured), one item's playback data and the play sessions.
#include "plex/PMSClient.h"

#include "core/ImdbIds.h"
#include "core/TolerantJson.h"
#include "plex/PlexDecoding.h"
#include "plex/PlexRequests.h"

namespace qm {

using namespace plexDecoding;
using plexRequests::segment;
using Item = SectionItemsResponse::Item;

namespace {

// sectionList fetches each page from this one path; what gets listed is narrowed by the query
// alone.
QString allPath(const QString& section) {
    return QStringLiteral("/library/sections/") + segment(section) + QStringLiteral("/all");
}

// Every present "file" of an item's parts, media in order and parts in order within each medium.
QStringList partFiles(const Item& item) {
    // A missing media or part list counts as empty, so an item without files gives an empty list;
    // a caller has to check for that before it takes the first entry.
    QStringList files;
    for (const auto& media : item.media.value_or(QList<SectionItemsResponse::MediaItem>{}))
        for (const auto& part : media.part.value_or(QList<SectionItemsResponse::Part>{}))
            if (part.file) files.append(*part.file);
    return files;
}

// The items of a show section by type ("2" shows, "4" episodes); empty for any other section.
QCoro::Task<QList<Item>> showSectionItems(PMSClient self, QString path, QString type, CancelToken cancel) {
    // The client is a parameter taken by value, so the coroutine keeps its own copy across the
    // suspensions and the callers can simply pass *this.
    const auto section = co_await self.sectionKey(path, cancel);
    if (!section || section->type != QLatin1String("show")) co_return QList<Item>{};
    PMSClient::Query query;
    query.append({QStringLiteral("type"), type});
    co_return co_await self.sectionList(section->key, std::move(query), std::move(cancel));
}

// The item and session replies: only the keys each one reads, strictly.
struct PartFile {
    std::optional<QString> file;
};

// Keeps one inner list per medium, empty when that medium has no "Part"; without "Media" the outer
// list is empty.
QList<QList<PartFile>> decodeMediaParts(const QJsonObject& entry) {
    QList<QList<PartFile>> out;
    const auto media = optionalList(entry, key("Media"), [](const QJsonObject& m) {
        return optionalList(
                   m, key("Part"),
                   [](const QJsonObject& p) { return PartFile{json::optionalString(p, key("file"))}; })
            .value_or(QList<PartFile>{});
    });
    return media.value_or(out);
}

// Handed to optionalList by sessions(), once for each playing entry. An absent key leaves its
// field unset, while a wrongly typed one raises a JsonError that ends the decoding of the whole
// reply.
PMSClient::PlaySession decodeSession(const QJsonObject& o) {
    PMSClient::PlaySession s;
    s.sessionKey = json::optionalString(o, key("sessionKey"));
    // Only the session fallback reads it, so an id written as a number (some builds do) still counts.
    if (const auto rk = optionalLooseText(o, key("ratingKey"))) s.ratingKey = rk->text;
    s.title = json::optionalString(o, key("title"));
    s.viewOffsetMs = json::optionalInteger(o, key("viewOffset"));
    s.durationMs = json::optionalInteger(o, key("duration"));
    for (const auto& parts : decodeMediaParts(o)) {
        for (const auto& part : parts) {
            // The first file present wins: media of [none, "a"] and ["b"] give "a".
            if (part.file && !s.file) s.file = part.file;
        }
    }
    if (const auto player = json::optionalObject(o, key("Player"))) {
        try {
            s.playerState = json::optionalString(*player, key("state"));
            s.playerProduct = json::optionalString(*player, key("product"));
            s.playerTitle = json::optionalString(*player, key("title"));
        } catch (const json::JsonError& error) {
            // The error is passed on with the key of the object it arose in, since the inner reads
            // know only their own key.
            throw error.within(key("Player"));
        }
    }
    if (const auto transcode = json::optionalObject(o, key("TranscodeSession"))) {
        try {
            s.transcodeSpeed = json::optionalDouble(*transcode, key("speed"));
            s.transcodeThrottled = json::optionalBool(*transcode, key("throttled"));
            s.transcodeProtocol = json::optionalString(*transcode, key("protocol"));
            s.transcodeVideoDecision = json::optionalString(*transcode, key("videoDecision"));
        } catch (const json::JsonError& error) {
            throw error.within(key("TranscodeSession"));
        }
    }
    return s;
}

} // namespace

// Fetches a section's list page by page and gives it whole or throws, so callers may take an
// item's absence from the result as its absence from the section. The one exception is a first
// page that does not decode, which gives an empty list.
QCoro::Task<QList<Item>> PMSClient::sectionList(QString sectionKey, Query query, CancelToken cancel) const {
    // The copy lives in the coroutine's frame: after the first suspension the object this was
    // called on may be gone. The other coroutines here do the same.
    const PMSClient self = *this;
    if (self.token_.isEmpty()) throw PMSError::noToken();
    const QUrl url = self.address(allPath(sectionKey), query);
    HttpClient http(nullptr, self.clock_);
    QList<Item> items;
    for (;;) {
        // The next page starts after the items received, not at a multiple of the page size: if
        // the first page brings 180 items, the second is asked for from 180, whatever kListPage
        // is.
        const qint64 start = items.size();
        HttpRequest request = plexRequests::bounded(url, "GET", kReadTimeout, kItemListCap);
        plexRequests::addServerHeaders(request, self.token_, self.clientIdentifier_);
        request.header("X-Plex-Container-Start", QByteArray::number(start));
        request.header("X-Plex-Container-Size", QByteArray::number(kListPage));
        // The request is moved away here, so each round builds a new one; the cancel token is
        // copied because later rounds need it again.
        const HttpResponse response = co_await http.send(std::move(request), cancel);
        if (!response.isSuccess()) throw PMSError::badStatus(response.status);
        SectionItemsResponse page;
        try {
            // On a later page a decoding failure has to throw: items are already held by then, and
            // returning them, or none, would pass for the complete list.
            page = SectionItemsResponse::decode(response.body);
        } catch (const json::JsonError&) {
            if (start == 0) co_return QList<Item>{}; // read as no items at all
            throw PMSError::incompleteList();
        }
        const QList<Item> got = page.mediaContainer.metadata.value_or(QList<Item>{});
        // The count is read anew from each page, so a list that grows between two requests is
        // followed to its new end.
        const auto total = page.mediaContainer.totalSize;
        // Unpaged: the server gave its list whole.
        if (!total) {
            // Without a count, only a first page can be taken as the whole list; on a later one
            // there is no telling whether more would follow.
            if (start == 0) co_return got;
            throw PMSError::incompleteList();
        }
        // A page that is not the one asked for, or an empty one before the count is reached, is a list
        // cut short: a shortened list would pass items that are there for gone ones.
        if (page.mediaContainer.offset.value_or(start) != start) throw PMSError::incompleteList();
        // A page that names no offset passes as the one asked for. With 180 items held and a count
        // of 250, a page of 70 ends the loop on the next line.
        items += got;
        if (items.size() >= *total) co_return items;
        // Without this the same start would be asked for again without end. A section with a count
        // of 0 has already returned above.
        if (got.isEmpty()) throw PMSError::incompleteList();
    }
}

QCoro::Task<QList<Item>> PMSClient::allItems(QString path, CancelToken cancel) const {
    const PMSClient self = *this;
    const auto section = co_await self.sectionKey(path, cancel);
    if (!section) co_return QList<Item>{};
    Query query;
    // A show section would otherwise list its shows, which carry no files; type 4 asks for the
    // episodes. Other sections are listed without a type.
    if (section->type == QLatin1String("show")) query.append({QStringLiteral("type"), QStringLiteral("4")});
    co_return co_await self.sectionList(section->key, std::move(query), std::move(cancel));
}

// Keyed by file name without its folders, so a file is found even when the server sees the library
// under another path than the caller. An item with several files is entered under each of them.
QCoro::Task<PMSClient::FileIndex> PMSClient::fileIndex(QString path, CancelToken cancel) const {
    const PMSClient self = *this;
    const QList<Item> items = co_await self.allItems(std::move(path), std::move(cancel));
    FileIndex index;
    for (const Item& item : items)
        for (const QString& file : partFiles(item))
            index.insert(lastPathComponent(file), item);
    co_return index;
}

// Gives the error's text when the refresh request fails, and nothing both when it succeeds and
// when the file has no item or its item no ratingKey. Failures while the index is being fetched
// are thrown, as that happens outside the try.
QCoro::Task<std::optional<QString>> PMSClient::refreshItem(QString file, QString path,
                                                           CancelToken cancel) const {
    const PMSClient self = *this;
    const FileIndex index = co_await self.fileIndex(std::move(path), cancel);
    const auto it = index.constFind(lastPathComponent(file));
    if (it == index.cend() || !it->ratingKey) co_return std::nullopt;
    try {
        co_await self.put(QStringLiteral("/library/metadata/") + segment(*it->ratingKey) +
                              QStringLiteral("/refresh"),
                          {}, std::move(cancel));
    } catch (const Cancelled&) {
        // Cancelling has to reach the caller as such; in the handler below it would turn into an
        // ordinary error text.
        throw;
    } catch (const std::exception& error) {
        co_return plexRequests::errorDescription(error);
    }
    co_return std::nullopt;
}

// Gives the keys of items added before `since` that have at least one medium without a duration.
// An item with no media at all is left out, as any_of over an empty list is false.
QCoro::Task<QStringList> PMSClient::recentItems(QString path, QDateTime since, CancelToken cancel) const {
    const PMSClient self = *this;
    const QList<Item> items = co_await self.allItems(std::move(path), std::move(cancel));
    // "addedAt" counts whole seconds, so the cutoff keeps its fraction: at 1000.5 an item of 1000
    // passes and one of 1001 does not. An item added exactly at the cutoff is left out.
    const double cutoff = double(since.toMSecsSinceEpoch()) / 1000.0;
    QStringList keys;
    for (const Item& item : items) {
        if (!item.ratingKey || !item.addedAt || !(double(*item.addedAt) < cutoff)) continue;
        const auto media = item.media.value_or(QList<SectionItemsResponse::MediaItem>{});
        if (std::any_of(media.cbegin(), media.cend(), [](const auto& m) { return !m.duration.has_value(); }))
            keys.append(*item.ratingKey);
    }
    co_return keys;
}

QCoro::Task<QHash<QString, PMSClient::PosterData>> PMSClient::sectionItems(QString path,
                                                                           CancelToken cancel) const {
    const PMSClient self = *this;
    QHash<QString, PosterData> posters;
    const auto section = co_await self.sectionKey(path, cancel);
    if (!section) co_return posters;
    // No type is given, so unlike in allItems a show section is not narrowed to its episodes here.
    const QList<Item> items = co_await self.sectionList(section->key, {}, std::move(cancel));
    for (const Item& item : items) {
        const QStringList files = partFiles(item);
        if (files.isEmpty()) continue;
        // Only the first file counts: a tag on a later part does not name the item.
        const auto match = imdbTagRegex().match(files.first());
        if (!match.hasMatch()) continue;
        const QString id = match.captured(0);
        // Without a title the id stands in for it, and without a year the text is empty. When two
        // items carry the same id, the later one in the list replaces the earlier.
        posters.insert(id, PosterData{item.thumb, item.title.value_or(id),
                                      item.year ? QString::number(*item.year) : QString()});
    }
    co_return posters;
}

QCoro::Task<QSet<QString>> PMSClient::shows(QString path, CancelToken cancel) const {
    // *this is copied into the helper's parameter before anything suspends, so no copy of the
    // client is needed here.
    const QList<Item> items =
        co_await showSectionItems(*this, std::move(path), QStringLiteral("2"), std::move(cancel));
    QSet<QString> keys;
    for (const Item& item : items)
        if (item.ratingKey) keys.insert(*item.ratingKey);
    co_return keys;
}

// Maps each episode's key to its show's key: the season is the parent, the show the grandparent.
// An episode lacking either key is left out.
QCoro::Task<QHash<QString, QString>> PMSClient::episodes(QString path, CancelToken cancel) const {
    const QList<Item> items =
        co_await showSectionItems(*this, std::move(path), QStringLiteral("4"), std::move(cancel));
    QHash<QString, QString> shows;
    for (const Item& item : items)
        if (item.ratingKey && item.grandparentRatingKey)
            shows.insert(*item.ratingKey, *item.grandparentRatingKey);
    co_return shows;
}

QCoro::Task<std::optional<PMSClient::PlaybackItem>> PMSClient::item(QString ratingKey,
                                                                    CancelToken cancel) const {
    const PMSClient self = *this;
    const QByteArray body = co_await self.request(QStringLiteral("/library/metadata/") + segment(ratingKey),
                                                  "GET", {}, kReadTimeout, kSmallReplyCap, std::move(cancel));
    co_return orEmpty([&]() -> std::optional<PlaybackItem> {
        // All entries are decoded before the search begins, so a wrongly typed field in a later
        // entry spoils the reply even when the first one has a file.
        const auto entries = optionalList(mediaContainer(body), key("Metadata"), [](const QJsonObject& o) {
            return std::tuple(json::optionalInteger(o, key("viewOffset")),
                              json::optionalInteger(o, key("duration")), decodeMediaParts(o));
        });
        // The first file that is not empty decides, and position and duration come from the entry
        // it belongs to. Both may be unset while the file is known.
        for (const auto& [viewOffset, duration, media] : entries.value_or(decltype(entries)::value_type{}))
            for (const auto& parts : media)
                for (const auto& part : parts)
                    if (part.file && !part.file->isEmpty())
                        return PlaybackItem{*part.file, viewOffset, duration};
        return std::nullopt;
    });
}

QCoro::Task<QList<PMSClient::PlaySession>> PMSClient::sessions(CancelToken cancel) const {
    const PMSClient self = *this;
    const QByteArray body = co_await self.request(QStringLiteral("/status/sessions"), "GET", {}, kReadTimeout,
                                                  kSmallReplyCap, std::move(cancel));
    // One session that does not decode makes the whole reply read as no sessions, not as a list
    // with that one missing.
    co_return orEmpty([&] {
        return optionalList(mediaContainer(body), key("Metadata"), decodeSession)
            .value_or(QList<PlaySession>{});
    });
}

} // namespace qm
