#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

#include "platform/Cancel.h"
#include "playground/PlaygroundLanes.h"

namespace qm {

// A sweep reads the heads of the public catalogs of one type in one go: three pages of each genre's
// popularity list, twelve of this year's list and, a page after another, the whole lists of the day's
// rotating past years. It makes one deduplicated, ranked title list and the offset at which each genre
// list continues. It reads and writes no store.
namespace playground {

struct SweepLane {
    QString catalog;              // "top" or "year"
    QString extra;                // the genre for "top", the year for "year"
    std::optional<QString> lane;  // the label added to the titles' genres ("top" lanes)
    std::optional<qint64> pages;  // pages of 50 read at once; none: the list to its end, one at a time
};

struct LaneResult {
    SweepLane lane;
    std::vector<PlaygroundCatalogItem> items;
    qint64 nextSkip = 0;
};

struct SweepResult {
    std::vector<PlaygroundFilm> films;
    QHash<QString, qint64> nextSkip; // "top:" lanes only
    QSet<QString> heads;             // ids met in the heads: a genre's pages or this year's
};

// The sweep's working state while lanes come in.
struct SweepState {
    std::vector<QString> order;
    QHash<QString, PlaygroundFilm> byId;
    QHash<QString, qint64> nextSkip;
    QSet<QString> heads;
};

// Each genre (3 pages), this year (12 pages), then the day's rotating years but this one (to the end).
std::vector<SweepLane> sweepLanes(const QString& catalogType, const QDateTime& now);

// One catalog page, asked again after 2 s and after 4 s more when its failure may pass (a time-out, a
// server error), so a passing failure does not read as the catalog's end; a refused connection, a name
// not found or an unreadable answer is not asked again. Every failure goes to the source's `troubled`.
QCoro::Task<PlaygroundCatalogPage> fetchPageRetrying(CatalogSource source, QString catalog,
                                                     std::optional<QString> extra, QString catalogType,
                                                     qint64 skip, CancelToken token);

// A lane's items in offset order and where the lane continues: with a page count, the pages at once and
// the offset after the last page of a full run; without, the pages one after another until one is empty
// or the page at 3950 has been read (next offset 0).
QCoro::Task<LaneResult> fetchLane(SweepLane lane, QString catalogType, CatalogSource source, CancelToken token);

// Folds one lane into the sweep: a "top" lane's next offset, then its items (a title met again keeps its
// name, poster and rank and gains genres, a rating or runtime it lacked and a later stamp).
void mergeLanePage(SweepState& state, const LaneResult& lane, const QString& catalogType);

// Every lane at once, merged as they finish.
QCoro::Task<SweepResult> sweep(QString catalogType, CatalogSource source, CancelToken token);

} // namespace playground

} // namespace qm
