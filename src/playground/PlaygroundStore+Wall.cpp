/*
 * Turns the store's titles into what the wall shows: those released up to today, in order of
 * stamp, narrowed by the search text and by the watchlist or in-Plex filter. Titles go from films_
 * into WallColumns, which keeps a sorted order and one text of all folded names; buildWall walks
 * that order and tests each position against a search mask and a filter mask. The wall and its
 * chapters are then kept as memos. Masks, order and text all speak of positions in films_, so they
 * hold only while filmsEpoch_ is the one they were made for. Focus moves, the best match and the
 * date label build on these.
 */
#include <QStringMatcher>

#include <algorithm>
#include <limits>

#include "platform/Clock.h"
#include "platform/Observable.h"
#include "playground/PlaygroundPerf.h"
#include "playground/PlaygroundStore.h"

namespace qm {

using namespace Qt::StringLiterals;

namespace {

// Months outside 1 to 12, such as the 0 of a stamp without a month, give an empty text. Both
// results are statics, so the reference stays valid.
const QString& monthName(qint64 month) {
    static const QString names[12] = {u"Jan"_s, u"Feb"_s, u"Mar"_s, u"Apr"_s, u"May"_s, u"Jun"_s,
                                      u"Jul"_s, u"Aug"_s, u"Sep"_s, u"Oct"_s, u"Nov"_s, u"Dec"_s};
    static const QString none;
    return month >= 1 && month <= 12 ? names[month - 1] : none;
}

template <typename T> bool memoHolds(const std::optional<PlaygroundStore::Memo<T>>& memo, const QString& key,
                                     const QSet<QString>& watchlist, const QSet<QString>& inPlex, quint64 epoch) {
    return memo && memo->key == key && memo->watchlist == watchlist && memo->inPlex == inPlex &&
           memo->epoch == epoch;
}

} // namespace

qint64 PlaygroundStore::todayStamp() const {
    return playground::todayStamp(clock().now());
}

// Today's stamp is part of the key because buildWall cuts the wall at today: when the day changes,
// the memos lapse though no title did.
QString PlaygroundStore::wallMemoKey() const {
    // The watchlist and in-Plex sets are not hashed into it: the memos compare them whole, which takes no
    // time when the caller holds the same set, where hashing 20,000 in-Plex ids took tens of
    // milliseconds on every call (every keystroke, every tick of the wall).
    return QString::number(filmsVersion_) + u'|' + searchQuery_.value_or(u"-"_s) + u'|' +
           wallFilter::rawValue(wallFilter_) + u'|' + QString::number(todayStamp());
}

namespace {
// Names end with a noncharacter that no search text holds, so no match runs from one name into the next.
constexpr char16_t kNameEnd = 0xFFFF;
} // namespace

// Needs the first `count` titles to be unchanged and at their old positions; only those after them
// are read. With 3 titles held and 2 added, positions 3 and 4 are sorted and then merged into the
// 3 before them. The position settles equal stamps and ranks, so the order comes out the same
// however it was grown.
void PlaygroundStore::WallColumns::grow(const std::vector<PlaygroundFilm>& films) {
    const size_t from = count;
    const auto before = [](const Key& a, const Key& b) {
        if (a.stamp != b.stamp) return a.stamp < b.stamp;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.position < b.position;
    };
    const auto key = [&](size_t p) {
        const qint64 stamp = films[p].stamp();
        // Clamped, since a plain narrowing could wrap a huge stamp round and sort it to the wrong
        // end.
        return Key{qint32(std::clamp<qint64>(stamp, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max())),
                   qint32(p), films[p].rank()};
    };
    // The titles added are sorted on their own and merged in; a first filling is sorted in place.
    const auto middle = std::ptrdiff_t(order.size());
    order.reserve(films.size());
    for (size_t p = from; p < films.size(); ++p)
        order.push_back(key(p));
    std::sort(order.begin() + middle, order.end(), before);
    if (middle > 0) std::inplace_merge(order.begin(), order.begin() + middle, order.end(), before);
    // The text grows only once it exists; until a search or a Seed asks for it, nothing is folded.
    if (hasText) addText(films, from);
    count = films.size();
    // The hits have one entry for each title of before, so they no longer fit the list.
    hitsOf.reset();
}

void PlaygroundStore::WallColumns::addText(const std::vector<PlaygroundFilm>& films, size_t from) {
    hasText = true;
    // A start's titles, rows 0, 1, … of a table that holds their folded names as the search reads them.
    const auto& table = films.empty() ? textTable : films.front().table();
    const std::optional<PlaygroundFilmRows::FoldedNames> held =
        from == 0 && table ? table->foldedNames() : std::nullopt;
    // A borrowed text is usable only if title p is row p throughout, because searchHits takes a
    // place in `starts` for a position in films_.
    if (held && held->starts.size() == films.size() &&
        std::all_of(films.begin(), films.end(), [&, row = quint32(0)](const PlaygroundFilm& film) mutable {
            return film.table() == table && film.row() == row++;
        })) {
        // The characters are not copied: the text points into the table, and textTable keeps the
        // table alive as long as it does.
        text = QString::fromRawData(reinterpret_cast<const QChar*>(held->text.data()), held->text.size());
        textTable = table;
        starts.assign(held->starts.begin(), held->starts.end());
        return;
    }
    // The copy must come before the reset, which may free the characters the text still points to.
    if (textTable) {
        text = QString(text.constData(), text.size()); // from here on a text of its own
        textTable.reset();
    }
    starts.reserve(films.size());
    // The names "up" and "alien" take 3 and 6 characters with their ends, so their starts are 0
    // and 3.
    for (size_t p = from; p < films.size(); ++p) {
        starts.push_back(quint32(text.size()));
        films[p].appendFoldedName(text);
        text.append(QChar(kNameEnd));
    }
}

// Does the sorting, folding and indexing ahead, on whichever thread makes the Seed. placeSeed
// later stamps the columns with the store's epoch, so that wallColumns takes them as they are.
PlaygroundStore::Seed::Seed(std::vector<PlaygroundFilm> titles)
    : films(std::move(titles)), columns(std::make_unique<WallColumns>()) {
    columns->grow(films);
    columns->addText(films, 0);
    index.build(films);
}

PlaygroundStore::WallColumns& PlaygroundStore::wallColumns() {
    if (!columns_) columns_ = std::make_unique<WallColumns>();
    if (columns_->epoch == filmsEpoch_) return *columns_;
    // Titles only added since: the columns grow by them; otherwise they are made again.
    if (filmsRewritten_ || columns_->count > films_.size()) columns_ = std::make_unique<WallColumns>();
    filmsRewritten_ = false;
    columns_->grow(films_);
    columns_->epoch = filmsEpoch_;
    return *columns_;
}

// One byte for each position in films_, 1 where the folded name contains the folded text. Only the
// last text's hits are kept, and the reference lasts until the next search or change of titles.
// The columns are brought up to date first, as that is what drops hits of an older list.
const std::vector<quint8>& PlaygroundStore::searchHits(const QString& text) {
    WallColumns& c = wallColumns();
    if (c.hitsOf == text) return c.hits;
    if (!c.hasText) c.addText(films_, 0);
    c.hitsOf = text;
    std::vector<quint8>& hits = c.hits;
    hits.assign(films_.size(), 0);
    const QString needle = text.toCaseFolded();
    if (needle.isEmpty()) {
        std::fill(hits.begin(), hits.end(), quint8(1));
        return hits;
    }
    if (needle.contains(QChar(kNameEnd))) return hits;
    // One scan over all names; after a hit the scan goes on at the next name.
    const QStringMatcher matcher(needle, Qt::CaseSensitive);
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = matcher.indexIn(c.text, from);
        if (at < 0) break;
        // The name hit is the last one starting at or before `at`. With starts 0 and 3, a match at
        // 3 or 4 finds no later start and gives position 1; a match at 0 gives position 0 and goes
        // on from 3.
        const auto next = std::upper_bound(c.starts.begin(), c.starts.end(), at);
        const size_t position = size_t(next - c.starts.begin()) - 1;
        hits[position] = 1;
        if (next == c.starts.end()) break;
        from = *next;
    }
    return hits;
}

std::vector<PlaygroundFilm> PlaygroundStore::buildWall(const QSet<QString>& inPlex) {
    const qint64 today = todayStamp();
    std::vector<PlaygroundFilm> wall;
    // The filter's members by position, looked up through the index rather than title by title.
    const QSet<QString>* filter = nullptr;
    if (wallFilter_ == WallFilter::Watchlist) filter = &watchlistIds_;
    if (wallFilter_ == WallFilter::OnPlex) filter = &inPlex;
    std::vector<quint8> inFilter;
    if (filter) {
        if (filter->isEmpty()) return wall;
        inFilter.assign(films_.size(), 0);
        // Ids the store has no title for are passed over.
        for (const QString& id : *filter) {
            if (const std::optional<qint64> p = filmIndex_.find(id, films_)) inFilter[size_t(*p)] = 1;
        }
    }
    const std::vector<quint8>* hits = searchQuery_ ? &searchHits(*searchQuery_) : nullptr;
    // The epoch is unchanged since searchHits, so these are the same columns and `hits` still
    // points into them.
    const WallColumns& c = wallColumns();
    wall.reserve(films_.size());
    // The order is by stamp first, so the titles released after today are all at its end.
    for (const WallColumns::Key& key : c.order) {
        if (key.stamp > today) break;
        const size_t p = size_t(key.position);
        if (filter && !inFilter[p]) continue;
        if (hits && !(*hits)[p]) continue;
        wall.push_back(films_[p]);
    }
    return wall;
}

// The reference points into the memo: a later call with another set, search, filter or day
// replaces the list under it.
const std::vector<PlaygroundFilm>& PlaygroundStore::wallFilms(const QSet<QString>& inPlex) {
    const QString key = wallMemoKey();
    if (memoHolds(wallMemo_, key, watchlistIds_, inPlex, filmsEpoch_)) return wallMemo_->value;
    std::vector<PlaygroundFilm> wall;
    {
        PerfStageTimer timing(PlaygroundPerf::Stage::Sort);
        wall = buildWall(inPlex);
    }
    wallMemo_ = Memo<std::vector<PlaygroundFilm>>{key, watchlistIds_, inPlex, std::move(wall), filmsEpoch_};
    Q_EMIT wallMemoChanged();
    return wallMemo_->value;
}

const std::vector<PlaygroundChapter>& PlaygroundStore::chapters(const QSet<QString>& inPlex) {
    const QString key = wallMemoKey();
    if (memoHolds(chapterMemo_, key, watchlistIds_, inPlex, filmsEpoch_)) return chapterMemo_->value;
    std::vector<PlaygroundChapter> built;
    {
        // When the wall is not memoized yet, its Sort time is counted within this stage too.
        PerfStageTimer timing(PlaygroundPerf::Stage::Chap);
        built = makeChapters(wallFilms(inPlex));
    }
    chapterMemo_ = Memo<std::vector<PlaygroundChapter>>{key, watchlistIds_, inPlex, std::move(built), filmsEpoch_};
    Q_EMIT chapterMemoChanged();
    return chapterMemo_->value;
}

// All titles go into a single chapter, in wall order; an empty wall has no chapter.
std::vector<PlaygroundChapter> PlaygroundStore::makeChapters(const std::vector<PlaygroundFilm>& films) {
    if (films.empty()) return {};
    PlaygroundChapter chapter;
    chapter.index = 0;
    chapter.entries.reserve(films.size());
    for (const PlaygroundFilm& film : films)
        chapter.entries.push_back({film});
    return {std::move(chapter)};
}

// The wall is read row by row, `columns` to a row. With 12 titles in 5 columns, Down from 8 would
// be 13, so the focus stays, while Right from 4 goes on to 5 in the next row. A focus that is not
// on the wall counts as position 0.
void PlaygroundStore::moveFocus(Move move, const QSet<QString>& inPlex, qint64 columns) {
    const std::vector<PlaygroundFilm>& wall = wallFilms(inPlex);
    if (wall.empty()) return;
    qint64 current = 0;
    if (focusedFilmID_) {
        for (size_t i = 0; i < wall.size(); ++i) {
            if (wall[i].hasId(*focusedFilmID_)) {
                current = qint64(i);
                break;
            }
        }
    }
    qint64 target = current;
    switch (move) {
    case Move::Up:
        target = current - columns;
        break;
    case Move::Down:
        target = current + columns;
        break;
    case Move::Left:
        target = current - 1;
        break;
    case Move::Right:
        target = current + 1;
        break;
    }
    if (target < 0 || target >= qint64(wall.size())) return;
    const QString id = wall[size_t(target)].id();
    setFocusedFilmID(id);
}

std::optional<QString> PlaygroundStore::newestWallFilmID() {
    const std::vector<PlaygroundFilm>& wall = wallFilms({});
    if (wall.empty()) return std::nullopt;
    // The order rises by stamp, so the last title is the latest one released; among equal stamps
    // it is the one with the highest rank number.
    return wall.back().id();
}

// The lowest rank wins, and the earlier position on a tie. All titles are searched, without the
// wall's filter or its cut at today, so the match may be one the wall does not show.
std::optional<QString> PlaygroundStore::bestLocalMatch(const QString& text) {
    const std::vector<quint8>& hits = searchHits(text);
    std::optional<size_t> best;
    qint64 bestRank = 0;
    for (size_t p = 0; p < hits.size(); ++p) {
        if (!hits[p]) continue;
        const qint64 rank = films_[p].rank();
        if (!best || rank < bestRank) {
            best = p;
            bestRank = rank;
        }
    }
    if (!best) return std::nullopt;
    return films_[*best].id();
}

QString PlaygroundStore::visibleDatesLabel(qint64 a, qint64 b) {
    if (a < 1 || b < 1) return {};
    // Stamps read as year, month, day in decimal: 20240315 gives 2024, 3 and 15. A month or day of
    // 0 is taken as not known.
    const qint64 ya = a / 10000, ma = (a / 100) % 100, da = a % 100;
    const qint64 yb = b / 10000, mb = (b / 100) % 100, db = b % 100;
    const QString dash = u"\u2013"_s;
    const QString spaced = u" \u2013 "_s;
    const QString yearA = QString::number(ya);
    const QString yearB = QString::number(yb);
    // Parts both dates share are written once: 20240303 and 20240309 give "3–9 Mar 2024", 20240328
    // and 20240402 give "28 Mar – 2 Apr 2024". Across years the days are left out.
    if (da != 0 && db != 0) {
        if (ya != yb) return monthName(ma) + u' ' + yearA + spaced + monthName(mb) + u' ' + yearB;
        if (ma != mb)
            return QString::number(da) + u' ' + monthName(ma) + spaced + QString::number(db) + u' ' + monthName(mb) +
                   u' ' + yearA;
        if (da != db) return QString::number(da) + dash + QString::number(db) + u' ' + monthName(ma) + u' ' + yearA;
        return QString::number(da) + u' ' + monthName(ma) + u' ' + yearA;
    }
    // The less exact date decides for both: one missing month leaves only years, one missing day
    // only months, so 20240300 and 20240515 give "Mar – May 2024".
    if (ma == 0 || mb == 0) return ya != yb ? yearA + spaced + yearB : yearA;
    if (ya != yb) return monthName(ma) + u' ' + yearA + spaced + monthName(mb) + u' ' + yearB;
    if (ma != mb) return monthName(ma) + spaced + monthName(mb) + u' ' + yearA;
    return monthName(ma) + u' ' + yearA;
}

} // namespace qm
