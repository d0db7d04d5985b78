#include "platform/Clock.h"
#include "platform/Observable.h"
#include "platform/Tasks.h"
#include "playground/PlaygroundPerf.h"
#include "playground/PlaygroundStore.h"

namespace qm {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// How long a lane whose page could not be read waits before it is asked again: 5 s, doubling with each
// failure in a row, at most 5 minutes.
Millis laneBackoffAfter(int failures) {
    const int doublings = std::clamp(failures - 1, 0, 6);
    return std::min<Millis>(Millis(5000) * (1 << doublings), Millis(300000));
}

QCoro::Task<PlaygroundStore::FillResult> fetchFillPage(playground::CatalogSource source, QString catalogType,
                                                       PlaygroundStore::FillRequest request, CancelToken token) {
    PlaygroundCatalogPage page = co_await playground::fetchCatalog(source.base, request.spec.catalog, request.spec.genre,
                                                                   catalogType, request.skip, source.clock, token);
    co_return PlaygroundStore::FillResult{std::move(request), std::move(page)};
}

} // namespace

std::optional<Millis> PlaygroundStore::laneBackoff(const QString& key) const {
    const auto at = laneRetryAt_.constFind(key);
    if (at == laneRetryAt_.cend()) return std::nullopt;
    const Millis now = clock().monotonic();
    if (*at <= now) return std::nullopt;
    return *at - now;
}

std::vector<PlaygroundStore::FillRequest> PlaygroundStore::nextFillRequests(qint64 limit) const {
    if (limit < 1) return {};
    std::vector<FillSpec> specs;
    for (const QString& genre : playground::genreTable()) {
        FillSpec spec{u"top"_s, genre, playground::genreLabel(genre)};
        const QString key = spec.key();
        if (exhaustedKeys_.contains(key) || laneBackoff(key)) continue;
        specs.push_back(std::move(spec));
    }
    std::stable_sort(specs.begin(), specs.end(), [&](const FillSpec& a, const FillSpec& b) {
        return nextSkip_.value(a.key(), 0) < nextSkip_.value(b.key(), 0);
    });
    std::vector<FillRequest> requests;
    for (const FillSpec& spec : specs) {
        if (qint64(requests.size()) >= limit) break;
        requests.push_back({spec, nextSkip_.value(spec.key(), 0)});
    }
    return requests;
}

void PlaygroundStore::claimFillRequests(const std::vector<FillRequest>& requests) {
    for (const FillRequest& request : requests) {
        const QString key = request.spec.key();
        nextSkip_.insert(key, std::max(request.skip + kPageSize, nextSkip_.value(key, 0)));
    }
    Q_EMIT nextSkipChanged();
}

bool PlaygroundStore::mergeFillResults(const std::vector<FillResult>& results, QHash<QString, int>& stale) {
    // The list is edited in place: nothing else runs between taking it out and putting it back.
    std::vector<PlaygroundFilm> list = std::move(films_);
    films_.clear();
    bool changed = false;
    for (const FillResult& result : results)
        changed = applyFillPage(result, list, stale) || changed;
    films_ = std::move(list);
    // A batch that brought nothing (pages that failed, titles already known as they are) leaves the
    // wall as it is: nothing is rebuilt.
    if (!changed) return false;
    filmsEdited(true); // a title met again was marked as rewritten by the merge
    bumpFilmsVersion();
    return true;
}

bool PlaygroundStore::applyFillPage(const FillResult& result, std::vector<PlaygroundFilm>& films,
                                    QHash<QString, int>& stale) {
    const QString key = result.request.spec.key();
    const qint64 skip = result.request.skip;
    if (!result.page.ok) {
        // A page that could not be read is not the lane's end: the claim goes back so the page is asked
        // again, after a wait that grows while the lane keeps failing.
        if (nextSkip_.value(key, 0) == skip + kPageSize) {
            nextSkip_.insert(key, skip);
            Q_EMIT nextSkipChanged();
        }
        const int failures = laneFailures_.value(key, 0) + 1;
        laneFailures_.insert(key, failures);
        laneRetryAt_.insert(key, clock().monotonic() + laneBackoffAfter(failures));
        return false;
    }
    laneFailures_.remove(key);
    laneRetryAt_.remove(key);
    // Counted as the catalog sent them: an entry that could not be read still took its place.
    const qint64 received = result.page.received;
    if (received == 0) {
        addExhausted(key);
        return false;
    }
    nextSkip_.insert(key, skip + received);
    Q_EMIT nextSkipChanged();
    if (received < kShortPage) addExhausted(key);
    const size_t before = films.size();
    bool changed = false;
    {
        PerfStageTimer timing(PlaygroundPerf::Stage::Merge);
        changed = mergeCatalogItems(result.page.items, result.request.spec.lane, skip + kFillRankBase, films);
    }
    int& count = stale[key];
    count = films.size() == before ? count + 1 : 0;
    if (count >= kStalePages) addExhausted(key);
    return changed;
}

bool PlaygroundStore::mergeCatalogItems(const std::vector<CatalogItem>& items, const std::optional<QString>& label,
                                        qint64 rankBase, std::vector<PlaygroundFilm>& films) {
    bool indexed = false;
    bool updated = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const CatalogItem& item = items[i];
        if (!playground::isWallWorthy(item)) continue;
        GenreSet genres = playground::itemGenres(item, label);
        const qint64 rank = rankBase + qint64(i);
        if (const std::optional<qint64> known = filmIndex_.find(item.id, films)) {
            PlaygroundFilm& old = films[size_t(*known)];
            PlaygroundFilm::Fields f = playground::metAgain(old, item, genres);
            f.rank = std::min(f.rank, rank);
            if (f.rating == old.rating() && f.runtime == old.runtime() && f.genres == old.genres() &&
                f.rank == old.rank() && f.stamp == old.stamp())
                continue; // met again as it is
            old = PlaygroundFilm(std::move(f));
            updated = true;
            filmsRewritten_ = true;
            continue;
        }
        films.push_back(playground::filmFromItem(item, std::move(genres), rank, catalogType_));
        filmIndex_.insert(qint64(films.size()) - 1, films);
        indexed = true;
    }
    if (indexed) Q_EMIT filmIndexChanged();
    return indexed || updated;
}

void PlaygroundStore::endFill(qint64 generation) {
    if (fillGeneration_ == generation) setMosaicFilling(false);
}

void PlaygroundStore::rebuildFilmIndex() {
    filmIndex_.rebuild();
    Q_EMIT filmIndexChanged();
}

QCoro::Task<void> PlaygroundStore::fillLoop(CancelToken token) {
    return fillBody(QPointer<PlaygroundStore>(this), token);
}

QCoro::Task<void> PlaygroundStore::fillBody(QPointer<PlaygroundStore> self, CancelToken callerToken) {
    if (!self) co_return;
    // Ends with the caller's cancel or with the store.
    CancelToken token = self->lifetime_.child();
    const auto relay = callerToken.onCancel([token]() mutable { token.cancel(); });
    Clock* clock = &self->clock();

    const qint64 generation = ++self->fillGeneration_;
    Q_EMIT self->fillGenerationChanged();
    self->setMosaicFilling(true);
    QHash<QString, int> stale;
    qint64 budget = kFillBudget;

    auto current = [&] { return self && self->fillGeneration_ == generation; };
    for (;;) {
        if (token.isCancelled()) break;
        if (!current()) co_return;
        if (qint64(self->films_.size()) >= kFillFilmCap) break;
        const std::vector<FillRequest> requests = self->nextFillRequests(std::min(budget, kFillBatch));
        if (requests.empty()) {
            // Lanes that failed wait out their back-off; with none of those left, every lane is spent.
            std::optional<Millis> wait;
            for (const QString& genre : playground::genreTable()) {
                const QString key = playground::laneKey(genre);
                if (self->exhaustedKeys_.contains(key)) continue;
                if (const auto backoff = self->laneBackoff(key)) wait = wait ? std::min(*wait, *backoff) : *backoff;
            }
            if (!wait) break;
            try {
                co_await clock->sleep(*wait, token);
            } catch (const Cancelled&) {
                break;
            }
            continue;
        }
        self->claimFillRequests(requests);

        std::vector<FillResult> results;
        {
            TaskGroup<FillResult> group(int(kFillBatch), token);
            const playground::CatalogSource source = self->catalogSource();
            const QString catalogType = self->catalogType_;
            for (const FillRequest& request : requests)
                group.add([source, catalogType, request](CancelToken t) {
                    return fetchFillPage(source, catalogType, request, t);
                });
            while (auto done = co_await group.next())
                results.push_back(std::move(*done));
        }
        std::sort(results.begin(), results.end(), [](const FillResult& a, const FillResult& b) {
            const QString ka = a.request.spec.key(), kb = b.request.spec.key();
            if (ka != kb) return ka < kb;
            return a.request.skip < b.request.skip;
        });
        if (!current() || token.isCancelled()) break;

        self->mergeFillResults(results, stale);
        // Only what changed is written: a batch of failed pages leaves the file as it is.
        if (current() && self->snapshotUnsaved()) self->saveSnapshot();
        if (token.isCancelled()) break;
        budget -= qint64(requests.size());
        if (!current() || budget < 1) break;
    }
    if (!self) co_return;
    if (self->fillGeneration_ == generation && self->snapshotUnsaved()) self->saveSnapshot();
    self->endFill(generation);
}

} // namespace qm
