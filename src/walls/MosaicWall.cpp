/*
 * Divides a wall's width into columns, stacks the chapters as blocks of rows, and then translates
 * between content points, visible bands, tiles and film keys. The queries read the columns, cell
 * sizes and block tops that layout() stores, so it has to run again after a change of chapters or
 * sizing fields. Neighbouring cells are one point apart, and a stride is a cell plus that gap.
 * Tiles are looked up in the film list without a bounds check, so each chapter's span must lie
 * inside it. The fan geometry is computed from its arguments alone.
 */
#include "walls/MosaicWall.h"

#include <cmath>

namespace qm {

quint64 mosaicKey(const QByteArray& utf8) {
    quint64 h = 0xcbf29ce484222325ULL;
    for (const char c : utf8) {
        // The cast to an unsigned byte matters: where char is signed, a byte from 0x80 up would be
        // sign-extended and change the upper bits of the hash.
        h ^= quint64(quint8(c));
        h *= 0x100000001b3ULL;
    }
    return h;
}

quint64 mosaicKey(const QString& id) {
    return mosaicKey(QStringView(id));
}

quint64 mosaicKey(QStringView id) {
    quint64 h = 0xcbf29ce484222325ULL;
    for (const QChar c : id) {
        // Below 0x80 a UTF-16 unit equals its UTF-8 byte, so the loop matches the byte version.
        // The first other character discards the partial hash and starts over on the whole text.
        if (c.unicode() >= 0x80) return mosaicKey(id.toUtf8());
        h ^= quint64(c.unicode());
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace {

// Halves away from zero, as the layout rounds.
float roundAway(float v) {
    return std::round(v);
}

qint64 ceilDiv(qint64 a, qint64 b) {
    // Seven films in three columns give (7 + 2) / 3 = 3 rows.
    return b <= 0 ? 0 : (a + b - 1) / b;
}

} // namespace

qint64 MosaicWall::rowCount(std::size_t chapter) const {
    return ceilDiv(std::max<qint64>(chapters[chapter].count, 0), std::max<qint64>(columns, 1));
}

void MosaicWall::layout(float w) {
    width = w;
    if (w > targetWidth) {
        // A width of 1000 with a target of 150 gives round(6.67) = 7 columns. Six gaps leave 994
        // points, so cells are 142 wide and, at an aspect of 1.5, 213 high.
        columns = std::max<qint64>(qint64(roundAway(w / targetWidth)), 1);
        cellW = (w - float(columns - 1)) / float(columns);
        cellH = roundAway(cellW * aspect);
    } else {
        columns = 1;
        cellW = std::max(w, 1.0f);
        cellH = cellW * aspect;
    }
    blockTop.clear();
    float y = topInset;
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        blockTop.push_back(y);
        const qint64 rowsHere = rowCount(c);
        // A chapter with rows takes exactly rows × stride, its last gap included. An empty one
        // still takes one point, which keeps the block tops ascending for the early exits and the
        // binary search in cursor().
        y = y + float(rowsHere) * cellH + float(std::max<qint64>(rowsHere - 1, 0)) + 1;
    }
    contentHeight = y;
}

std::optional<std::pair<qint64, qint64>> MosaicWall::rows(std::size_t chapter, float top,
                                                          float bottom) const {
    const qint64 rowsHere = rowCount(chapter);
    const float stride = rowStride();
    const float bt = blockTop[chapter];
    const float blockBottom = bt + float(rowsHere) * stride;
    // Put as a negation, the test also turns away a NaN edge before it reaches the integer casts
    // below.
    if (!(bt <= bottom && top <= blockBottom && rowsHere > 0)) return std::nullopt;
    const qint64 first = std::max<qint64>(qint64(std::floor((top - bt) / stride)), 0);
    const qint64 lastRaw = qint64(std::floor((bottom - bt) / stride));
    if (lastRaw < 0) return std::nullopt;
    const qint64 last = std::min(rowsHere - 1, lastRaw);
    // A row owns the gap beneath it. A band that starts exactly at the block's bottom gets first =
    // rowsHere and ends here with no rows.
    if (last < first) return std::nullopt;
    return std::make_pair(first, last);
}

void MosaicWall::placeCells(float top, float height, std::vector<MosaicPlaced>& out) const {
    out.clear();
    if (columns < 1 || chapters.empty()) return;
    const float stride = rowStride();
    const float bandTop = top - stride;
    const float bandBottom = top + height + stride;
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        if (blockTop[c] > bandBottom) break;
        const auto span = rows(c, bandTop, bandBottom);
        if (!span) continue;
        const MosaicChapterSpan& chapter = chapters[c];
        for (qint64 r = span->first; r <= span->second; ++r) {
            const float y = blockTop[c] + float(r) * stride;
            for (qint64 k = 0; k < columns; ++k) {
                const qint64 local = r * columns + k;
                // The last row may be short; going on would place films of the next chapter.
                if (local >= chapter.count) break;
                const MosaicFilmRef& film = films[std::size_t(chapter.first + local)];
                out.push_back(MosaicPlaced{MosaicCursor{quint32(c), quint32(local)}, film.key, film.inPlex,
                                           MosaicRect{float(k) * columnStride(), y, cellW, cellH}});
            }
        }
    }
}

void MosaicWall::keys(float top, float bottom, std::vector<quint64>& out) const {
    if (columns < 1 || chapters.empty() || top >= bottom) return;
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        if (blockTop[c] > bottom) break;
        const auto span = rows(c, top, bottom);
        if (!span) continue;
        const MosaicChapterSpan& chapter = chapters[c];
        const qint64 from = chapter.first + span->first * columns;
        // The end is exclusive and cut to the chapter: with 7 films in 3 columns, rows 1 to 2 give
        // films 3 up to min(7, 9), four keys.
        const qint64 to = chapter.first + std::min(chapter.count, (span->second + 1) * columns);
        for (qint64 i = from; i < to; ++i)
            out.push_back(films[std::size_t(i)].key);
    }
}

std::optional<std::pair<quint64, float>> MosaicWall::anchorKey(float y) const {
    if (columns < 1 || chapters.empty()) return std::nullopt;
    const float stride = rowStride();
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        const qint64 rowsHere = rowCount(c);
        const float bt = blockTop[c];
        if (bt + float(rowsHere) * stride <= y) continue;
        // With a stride of 214 and a block top of 0, y = 300 gives row 2 at 428, a distance of
        // 128. A y inside the last row gives row = rowsHere, and the search moves on to the next
        // chapter.
        const qint64 row = std::max<qint64>(qint64(std::ceil((y - bt) / stride)), 0);
        if (row < rowsHere && row * columns < chapters[c].count) {
            const quint64 key = films[std::size_t(chapters[c].first + row * columns)].key;
            return std::make_pair(key, bt + float(row) * stride - y);
        }
    }
    return std::nullopt;
}

std::optional<MosaicCursor> MosaicWall::cursorOf(quint64 key) const {
    if (chapters.empty()) return std::nullopt;
    const auto found =
        std::find_if(films.begin(), films.end(), [key](const MosaicFilmRef& f) { return f.key == key; });
    if (found == films.end()) return std::nullopt;
    const qint64 i = qint64(found - films.begin());
    // The last chapter whose first <= i (an empty chapter shares its `first` with the next one).
    const auto after =
        std::upper_bound(chapters.begin(), chapters.end(), i,
                         [](qint64 index, const MosaicChapterSpan& s) { return index < s.first; });
    if (after == chapters.begin()) return std::nullopt;
    const std::size_t c = std::size_t(after - chapters.begin()) - 1;
    const qint64 local = i - chapters[c].first;
    // Turns away a film that lies between two spans and belongs to no chapter.
    if (local < 0 || local >= chapters[c].count) return std::nullopt;
    return MosaicCursor{quint32(c), quint32(local)};
}

std::optional<float> MosaicWall::rowTop(quint64 key) const {
    const auto cursor = cursorOf(key);
    if (!cursor || cursor->chapter >= blockTop.size()) return std::nullopt;
    return blockTop[cursor->chapter] + rowStride() * float(qint64(cursor->local) / std::max<qint64>(columns, 1));
}

// The tile is not checked against the chapter's count, and a chapter without a block top is
// measured from 0; contains() is the check for callers that need one.
MosaicRect MosaicWall::cellRect(MosaicCursor cursor) const {
    const qint64 n = std::max<qint64>(columns, 1);
    const qint64 row = qint64(cursor.local) / n, column = qint64(cursor.local) % n;
    const float top = cursor.chapter < blockTop.size() ? blockTop[cursor.chapter] : 0.0f;
    return MosaicRect{columnStride() * float(column), top + rowStride() * float(row), cellW, cellH};
}

std::optional<quint64> MosaicWall::key(MosaicCursor cursor) const {
    if (!contains(cursor)) return std::nullopt;
    return films[std::size_t(chapters[cursor.chapter].first + cursor.local)].key;
}

bool MosaicWall::contains(MosaicCursor cursor) const {
    // The tile index is widened to signed, so a zero or negative count contains nothing.
    return cursor.chapter < chapters.size() && qint64(cursor.local) < chapters[cursor.chapter].count;
}

std::optional<MosaicCursor> MosaicWall::cursor(float x, float y) const {
    if (columns < 1 || chapters.empty() || x < 0 || x > width) return std::nullopt;
    const auto after = std::upper_bound(blockTop.begin(), blockTop.end(), y);
    if (after == blockTop.begin()) return std::nullopt;
    const std::size_t c = std::size_t(after - blockTop.begin()) - 1;
    const float bt = blockTop[c];
    const qint64 row = qint64(std::floor((y - bt) / rowStride()));
    // The remainder past the row's top tells cell from gap, and the bottom edge still counts as
    // the cell. Columns work alike: with cells 142 wide, x = 142.5 is in the gap and x = 143 in
    // column 1.
    if (row < 0 || row >= rowCount(c) || y - bt - float(row) * rowStride() > cellH) return std::nullopt;
    const qint64 column = qint64(std::floor(x / columnStride()));
    if (column < 0 || column >= columns || x - float(column) * columnStride() > cellW) return std::nullopt;
    const qint64 local = row * columns + column;
    if (local >= chapters[c].count) return std::nullopt;
    return MosaicCursor{quint32(c), quint32(local)};
}

MosaicFanGeometry MosaicWall::fanGeometry(qint64 cards, float areaW, float areaH) {
    const qint64 n = std::max<qint64>(cards, 1);
    const float pi = 3.1415925f;
    const float theta = 5.0f * float(n - 1) * pi / 180.0f;
    // Each card after the first adds 5 degrees. The height is solved so that the turned card's
    // height plus one more rise fills the area less 10 points: five cards in 210 points give 200 /
    // 1.396, about 143.
    const float h = (areaH - 10) / (std::cos(theta) + 2 * std::sin(theta) / 1.5f);
    const float cardH = std::max(h, 1.0f);
    const float cardW = cardH / 1.5f;
    // The width left beside the last, most turned card is shared among the n - 1 steps; a single
    // card has no step to divide by. In an area too narrow the cards stack with no spread.
    const float spread =
        n < 2 ? 0.0f
              : std::max((areaW - 10 - (std::sin(theta) * cardH + std::cos(theta) * cardW)) / float(n - 1),
                         0.0f);
    const float rise = std::sin(theta) * cardW;
    return MosaicFanGeometry{roundAway(cardW), roundAway(cardH), spread, rise};
}

} // namespace qm
