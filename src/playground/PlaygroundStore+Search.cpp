#include "platform/Clock.h"
#include "platform/Observable.h"
#include "playground/PlaygroundStore.h"
#include "resolve/StremioCatalogClient.h"

namespace qm {

namespace {

// A search result as a catalog item: its id, name, poster and the year its text begins with.
PlaygroundCatalogItem itemOf(const CatalogMeta& meta) {
    PlaygroundCatalogItem item;
    item.id = meta.id;
    item.name = meta.name;
    item.poster = meta.posterURL;
    item.yearValue = playground::yearOfText(meta.year);
    return item;
}

} // namespace

void PlaygroundStore::applySearch(const QString& text) {
    const QString q = text.trimmed();
    if (q.isEmpty()) {
        setSearchQuery(std::nullopt);
        setIsRemoteSearching(false);
        if (remoteSearchTask_) {
            remoteSearchTask_->cancel();
            setRemoteSearchTask(std::nullopt);
        }
        return;
    }
    setSearchQuery(q);
    setFocusedFilmID(bestLocalMatch(q));
    if (remoteSearchQuery_ == q) return; // already asked (or waiting to be) for this text
    setRemoteSearchQuery(q);
    setIsRemoteSearching(true);
    if (remoteSearchTask_) remoteSearchTask_->cancel();
    const QPointer<PlaygroundStore> self(this);
    setRemoteSearchTask(TaskHandle::start(
        [self, q](CancelToken token) { return remoteSearchBody(self, q, token); }, lifetime_));
}

QCoro::Task<void> PlaygroundStore::remoteSearchBody(QPointer<PlaygroundStore> self, QString query, CancelToken token) {
    if (!self) co_return;
    Clock* clock = &self->clock();
    // The debounce: a newer text cancels this wait.
    try {
        co_await clock->sleep(kSearchDebounce, token);
    } catch (const Cancelled&) {
    }
    if (token.isCancelled() || !self) co_return;
    co_await self->runRemoteSearch(query, token);
}

QCoro::Task<void> PlaygroundStore::runRemoteSearch(QString query, CancelToken token) {
    const QPointer<PlaygroundStore> self(this);
    if (token.isCancelled() || searchQuery_ != query) co_return;
    ++remoteSearchRun_;
    Q_EMIT remoteSearchRunChanged();
    const QUrl base = catalogSource().base;
    Clock* clock = &this->clock();
    const std::vector<CatalogMeta> results = co_await StremioCatalogClient::search(base, query, clock, token);
    // A newer text, a cleared field or the store's end: this answer is stale.
    if (!self || token.isCancelled() || searchQuery_ != query) co_return;
    if (results.empty()) {
        // Nothing came back (perhaps a failure): the same text may be asked again later.
        if (remoteSearchQuery_ == query) setRemoteSearchQuery(std::nullopt);
        setIsRemoteSearching(false);
        co_return;
    }
    std::vector<CatalogItem> items;
    for (const CatalogMeta& meta : results)
        if (meta.mediaType == catalogType_) items.push_back(itemOf(meta));
    if (items.empty()) {
        setIsRemoteSearching(false);
        co_return;
    }
    const size_t before = films_.size();
    std::vector<PlaygroundFilm> list = std::move(films_);
    films_.clear();
    mergeCatalogItems(items, std::nullopt, kSearchRankBase, list);
    films_ = std::move(list);
    filmsEdited(true); // a title met again was marked as rewritten by the merge
    if (films_.size() > before) {
        bumpFilmsVersion();
        saveSnapshot();
        setFocusedFilmID(bestLocalMatch(query));
    }
    setIsRemoteSearching(false);
}

} // namespace qm
