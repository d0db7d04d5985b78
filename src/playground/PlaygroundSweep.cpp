/*
 * Reads the head pages and past-year lists of one type's public catalogs and folds them into one
 * deduplicated title list. `sweep` asks `sweepLanes` for the lanes, starts a `fetchLane` for each
 * in a task group and hands each result to `mergeLanePage` as it arrives. Page requests go through
 * `fetchPageRetrying`, directly or by way of `pageAt`. The lanes share no result state while they
 * fetch: the one `SweepState` belongs to the `sweep` coroutine, which merges one lane at a time.
 * Titles are placed in the order they are first met, so the order in which lanes finish affects
 * the ranking.
 */
#include "playground/PlaygroundSweep.h"

#include <map>

#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm::playground {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kPageSize = 50;
// 79 times 50, so a list read to its end takes at most 80 pages, at offsets 0 to 3950.
constexpr qint64 kLastYearPage = 3950;

Clock& clockOf(const CatalogSource& source) {
    return source.clock ? *source.clock : Clock::shared();
}

} // namespace

namespace {
// One page of a lane that reads its pages at once, with its offset.
QCoro::Task<std::pair<qint64, PlaygroundCatalogPage>> pageAt(CatalogSource source, QString catalog,
                                                             std::optional<QString> extra, QString catalogType,
                                                             qint64 offset, CancelToken token) {
    // The parameters are taken by value because the coroutine can outlive the call that made it; a
    // reference could dangle across this wait.
    PlaygroundCatalogPage page = co_await fetchPageRetrying(source, catalog, extra, catalogType, offset, token);
    co_return std::pair{offset, std::move(page)};
}
} // namespace

std::vector<SweepLane> sweepLanes(const QString& catalogType, const QDateTime& now) {
    std::vector<SweepLane> lanes;
    for (const QString& genre : genreTable())
        lanes.push_back({u"top"_s, genre, genreLabel(genre), 3});
    // A stamp holds year, month and day as one number: 20240315 / 10000 gives 2024.
    const QString thisYear = QString::number(todayStamp(now) / 10000);
    lanes.push_back({u"year"_s, thisYear, std::nullopt, 12});
    // This year has its own lane above, so it is left out here and not read twice.
    for (const QString& year : rotatingYears(catalogType, 6, now))
        if (year != thisYear) lanes.push_back({u"year"_s, year, std::nullopt, std::nullopt});
    return lanes;
}

QCoro::Task<PlaygroundCatalogPage> fetchPageRetrying(CatalogSource source, QString catalog,
                                                     std::optional<QString> extra, QString catalogType,
                                                     qint64 skip, CancelToken token) {
    static constexpr Millis pauses[] = {2s, 4s};
    // Attempts 0 and 1 may sleep for `pauses[0]` and `pauses[1]`; attempt 2 returns before the
    // index could pass the end of the array.
    for (int attempt = 0;; ++attempt) {
        PlaygroundCatalogPage page =
            co_await fetchCatalog(source.base, catalog, extra, catalogType, skip, source.clock, token);
        // Reported before the decision below, so a failure that a later attempt makes good is
        // heard of too.
        if (page.trouble && source.troubled) source.troubled(*page.trouble);
        if (page.ok && source.answered) source.answered();
        // Only a failure that may pass is worth another request: a refused connection or a name that is
        // not found answers the same a second later.
        if (page.ok || !page.trouble || !page.trouble->mayPass() || attempt == 2 || token.isCancelled())
            co_return page;
        try {
            co_await clockOf(source).sleep(pauses[attempt], token);
        } catch (const Cancelled&) {
            // A cancel during the pause hands back the failed page instead of throwing into the
            // lane.
            co_return page;
        }
    }
}

QCoro::Task<LaneResult> fetchLane(SweepLane lane, QString catalogType, CatalogSource source, CancelToken token) {
    LaneResult result;
    result.lane = lane;
    const std::optional<QString> extra = lane.extra;
    if (lane.pages) {
        TaskGroup<std::pair<qint64, PlaygroundCatalogPage>> group(int(std::max<qint64>(*lane.pages, 1)), token);
        for (qint64 p = 0; p < *lane.pages; ++p) {
            const qint64 offset = p * kPageSize;
            group.add([source, catalog = lane.catalog, extra, catalogType, offset](CancelToken t) {
                return pageAt(source, catalog, extra, catalogType, offset, t);
            });
        }
        // Pages finish in any order; keyed by offset, they can be walked below in the catalog's
        // order.
        std::map<qint64, PlaygroundCatalogPage> pages;
        while (auto done = co_await group.next())
            pages[done->first] = std::move(done->second);
        // True while every page so far was full. With 50, 20 and 50 entries received, `nextSkip`
        // becomes 50, then 70, and stays 70: the third page's items are still added, but the lane
        // continues from the gap.
        bool full = true;
        for (qint64 p = 0; p < *lane.pages; ++p) {
            const qint64 offset = p * kPageSize;
            const auto found = pages.find(offset);
            const PlaygroundCatalogPage empty;
            const PlaygroundCatalogPage& page = found == pages.end() ? empty : found->second;
            if (full) {
                // Counted as the catalog sent it: an entry that could not be read still took its place.
                result.nextSkip = offset + page.received;
                full = page.received >= kPageSize;
            }
            result.items.insert(result.items.end(), page.items.begin(), page.items.end());
        }
        co_return result;
    }
    for (qint64 offset = 0; offset <= kLastYearPage; offset += kPageSize) {
        PlaygroundCatalogPage page =
            co_await fetchPageRetrying(source, lane.catalog, extra, catalogType, offset, token);
        // Tests what the catalog sent, not what could be read: a page of 50 unreadable entries
        // adds no items yet does not end the list.
        if (page.received == 0) break;
        result.items.insert(result.items.end(), std::make_move_iterator(page.items.begin()),
                            std::make_move_iterator(page.items.end()));
    }
    result.nextSkip = 0;
    co_return result;
}

void mergeLanePage(SweepState& state, const LaneResult& lane, const QString& catalogType) {
    if (lane.lane.catalog == "top"_L1) state.nextSkip.insert(laneKey(lane.lane.extra), lane.nextSkip);
    // The lanes read a few pages at a time are the heads; a past year's list read to its end is not.
    const bool head = lane.lane.pages.has_value();
    for (const PlaygroundCatalogItem& item : lane.items) {
        if (!isWallWorthy(item)) continue;
        // Done before the lookup, so a title first met in a past year's list still joins the heads
        // when a head lane brings it again.
        if (head) state.heads.insert(item.id);
        GenreSet genres = itemGenres(item, lane.lane.lane);
        const auto known = state.byId.find(item.id);
        if (known != state.byId.end()) {
            // The known film is rebuilt from its merged fields, while `order` is left alone, so
            // the title keeps its first place.
            PlaygroundFilm::Fields f = metAgain(*known, item, genres);
            f.mediaType = catalogType;
            *known = PlaygroundFilm(std::move(f));
            continue;
        }
        // Pushed before the film is made, so that `order.size()` counts the new title too: the
        // first one gets 1.
        state.order.push_back(item.id);
        state.byId.insert(item.id, filmFromItem(item, std::move(genres), qint64(state.order.size()), catalogType));
    }
}

QCoro::Task<SweepResult> sweep(QString catalogType, CatalogSource source, CancelToken token) {
    const std::vector<SweepLane> lanes = sweepLanes(catalogType, clockOf(source).now());
    SweepState state;
    {
        TaskGroup<LaneResult> group(int(lanes.size()), token);
        for (const SweepLane& lane : lanes)
            group.add([lane, catalogType, source](CancelToken t) { return fetchLane(lane, catalogType, source, t); });
        while (auto done = co_await group.next())
            mergeLanePage(state, *done, catalogType);
    }
    SweepResult result;
    result.films.reserve(state.order.size());
    // `order` gives the sequence that a `QHash` does not keep; each id in it was entered in `byId`
    // in the same step.
    for (const QString& id : state.order)
        result.films.push_back(state.byId.value(id));
    result.nextSkip = std::move(state.nextSkip);
    result.heads = std::move(state.heads);
    co_return result;
}

} // namespace qm::playground
