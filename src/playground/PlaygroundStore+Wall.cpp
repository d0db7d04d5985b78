#include <QStringMatcher>

#include "platform/Clock.h"
#include "platform/Observable.h"
#include "playground/PlaygroundPerf.h"
#include "playground/PlaygroundStore.h"

namespace qm {

using namespace Qt::StringLiterals;

namespace {

const QString& monthName(qint64 month) {
    static const QString names[12] = {u"Jan"_s, u"Feb"_s, u"Mar"_s, u"Apr"_s, u"May"_s, u"Jun"_s,
                                      u"Jul"_s, u"Aug"_s, u"Sep"_s, u"Oct"_s, u"Nov"_s, u"Dec"_s};
    static const QString none;
    return month >= 1 && month <= 12 ? names[month - 1] : none;
}

struct OrderKey {
    qint64 stamp;
    qint64 rank;
    qint32 position;
    friend bool operator<(const OrderKey& a, const OrderKey& b) {
        if (a.stamp != b.stamp) return a.stamp < b.stamp;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.position < b.position;
    }
};

template <typename T> bool memoHolds(const std::optional<PlaygroundStore::Memo<T>>& memo, const QString& key,
                                     const QSet<QString>& watchlist, const QSet<QString>& inPlex) {
    return memo && memo->key == key && memo->watchlist == watchlist && memo->inPlex == inPlex;
}

} // namespace

qint64 PlaygroundStore::todayStamp() const {
    return playground::todayStamp(clock().now());
}

QString PlaygroundStore::wallMemoKey(const QSet<QString>& inPlex) const {
    return QString::number(filmsVersion_) + u'|' + searchQuery_.value_or(u"-"_s) + u'|' +
           wallFilter::rawValue(wallFilter_) + u'|' + QString::number(qHash(watchlistIds_)) + u'|' +
           QString::number(qHash(inPlex)) + u'|' + QString::number(todayStamp());
}

const std::vector<qint32>& PlaygroundStore::wallOrder() {
    if (orderEpoch_ == filmsEpoch_ && order_.size() == films_.size()) return order_;
    std::vector<OrderKey> keys;
    keys.reserve(films_.size());
    for (qint32 p = 0; p < qint32(films_.size()); ++p)
        keys.push_back({films_[size_t(p)].stamp(), films_[size_t(p)].rank(), p});
    std::sort(keys.begin(), keys.end());
    order_.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        order_[i] = keys[i].position;
    orderEpoch_ = filmsEpoch_;
    return order_;
}

std::vector<PlaygroundFilm> PlaygroundStore::buildWall(const QSet<QString>& inPlex) {
    const qint64 today = todayStamp();
    const QSet<QString>* filter = nullptr;
    if (wallFilter_ == WallFilter::Watchlist) filter = &watchlistIds_;
    if (wallFilter_ == WallFilter::OnPlex) filter = &inPlex;
    std::vector<PlaygroundFilm> wall;
    if (filter && filter->isEmpty()) return wall;
    std::optional<QStringMatcher> matcher;
    if (searchQuery_) matcher.emplace(searchQuery_->toCaseFolded(), Qt::CaseSensitive);
    // The order is by stamp first, so the titles released after today are all at its end.
    for (const qint32 p : wallOrder()) {
        const PlaygroundFilm& film = films_[size_t(p)];
        if (film.stamp() > today) break;
        if (filter && !filter->contains(film.id())) continue;
        if (matcher && matcher->indexIn(film.foldedName()) < 0) continue;
        wall.push_back(film);
    }
    return wall;
}

std::vector<PlaygroundFilm> PlaygroundStore::wallFilms(const QSet<QString>& inPlex) {
    const QString key = wallMemoKey(inPlex);
    if (memoHolds(wallMemo_, key, watchlistIds_, inPlex)) return wallMemo_->value;
    std::vector<PlaygroundFilm> wall;
    {
        PerfStageTimer timing(PlaygroundPerf::Stage::Sort);
        wall = buildWall(inPlex);
    }
    wallMemo_ = Memo<std::vector<PlaygroundFilm>>{key, watchlistIds_, inPlex, wall};
    Q_EMIT wallMemoChanged();
    return wall;
}

std::vector<PlaygroundChapter> PlaygroundStore::chapters(const QSet<QString>& inPlex) {
    const QString key = wallMemoKey(inPlex);
    if (memoHolds(chapterMemo_, key, watchlistIds_, inPlex)) return chapterMemo_->value;
    std::vector<PlaygroundChapter> built;
    {
        PerfStageTimer timing(PlaygroundPerf::Stage::Chap);
        built = makeChapters(wallFilms(inPlex));
    }
    chapterMemo_ = Memo<std::vector<PlaygroundChapter>>{key, watchlistIds_, inPlex, built};
    Q_EMIT chapterMemoChanged();
    return built;
}

std::vector<PlaygroundChapter> PlaygroundStore::makeChapters(const std::vector<PlaygroundFilm>& films) {
    if (films.empty()) return {};
    PlaygroundChapter chapter;
    chapter.index = 0;
    chapter.entries.reserve(films.size());
    for (const PlaygroundFilm& film : films)
        chapter.entries.push_back({film});
    return {std::move(chapter)};
}

void PlaygroundStore::moveFocus(Move move, const QSet<QString>& inPlex, qint64 columns) {
    const std::vector<PlaygroundFilm> wall = wallFilms(inPlex);
    if (wall.empty()) return;
    qint64 current = 0;
    if (focusedFilmID_) {
        for (size_t i = 0; i < wall.size(); ++i) {
            if (wall[i].id() == *focusedFilmID_) {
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
    if (target >= 0 && target < qint64(wall.size())) setFocusedFilmID(wall[size_t(target)].id());
}

std::optional<QString> PlaygroundStore::newestWallFilmID() {
    const std::vector<PlaygroundFilm> wall = wallFilms({});
    if (wall.empty()) return std::nullopt;
    return wall.back().id();
}

std::optional<QString> PlaygroundStore::bestMatch(const QString& text, const std::vector<PlaygroundFilm>& films) {
    const QStringMatcher matcher(text.toCaseFolded(), Qt::CaseSensitive);
    const PlaygroundFilm* best = nullptr;
    for (const PlaygroundFilm& film : films) {
        if (matcher.indexIn(film.foldedName()) < 0) continue;
        if (!best || film.rank() < best->rank()) best = &film;
    }
    if (!best) return std::nullopt;
    return best->id();
}

QString PlaygroundStore::visibleDatesLabel(qint64 a, qint64 b) {
    if (a < 1 || b < 1) return {};
    const qint64 ya = a / 10000, ma = (a / 100) % 100, da = a % 100;
    const qint64 yb = b / 10000, mb = (b / 100) % 100, db = b % 100;
    const QString dash = u"\u2013"_s;
    const QString spaced = u" \u2013 "_s;
    const QString yearA = QString::number(ya);
    const QString yearB = QString::number(yb);
    if (da != 0 && db != 0) {
        if (ya != yb) return monthName(ma) + u' ' + yearA + spaced + monthName(mb) + u' ' + yearB;
        if (ma != mb)
            return QString::number(da) + u' ' + monthName(ma) + spaced + QString::number(db) + u' ' + monthName(mb) +
                   u' ' + yearA;
        if (da != db) return QString::number(da) + dash + QString::number(db) + u' ' + monthName(ma) + u' ' + yearA;
        return QString::number(da) + u' ' + monthName(ma) + u' ' + yearA;
    }
    if (ma == 0 || mb == 0) return ya != yb ? yearA + spaced + yearB : yearA;
    if (ya != yb) return monthName(ma) + u' ' + yearA + spaced + monthName(mb) + u' ' + yearB;
    if (ma != mb) return monthName(ma) + spaced + monthName(mb) + u' ' + yearA;
    return monthName(ma) + u' ' + yearA;
}

} // namespace qm
