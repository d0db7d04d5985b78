#pragma once

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qm {

// Every poster wall is one mosaic: a vertical run of chapters, each a block of equal cells in rows of a
// fixed number of columns. Lengths are float points; content coordinates start at the wall's top-left
// with y growing downwards. Nothing here draws or owns resources.

// The 64-bit FNV-1a hash of an id's UTF-8 bytes: how a film or a list is named inside the engine, its
// events and the renderer's textures. 0 stands for "no key" where a key is optional.
quint64 mosaicKey(const QString& id);
quint64 mosaicKey(const QByteArray& utf8);
// The same key as of the text's UTF-8, made without a copy when the text is ASCII (an IMDb id).
quint64 mosaicKey(QStringView id);

struct MosaicFilmRef {
    quint64 key = 0;
    bool inPlex = false; // gets the in-Plex strip
};

// One chapter owns films[first ..< first + count]; chapters come in display order with ascending `first`.
struct MosaicChapterSpan {
    qint64 count = 0;
    qint64 first = 0;
};

// The address of one tile: films[chapters[chapter].first + local].
struct MosaicCursor {
    quint32 chapter = 0;
    quint32 local = 0;
    friend bool operator==(const MosaicCursor&, const MosaicCursor&) = default;
};

struct MosaicCursorHash {
    std::size_t operator()(const MosaicCursor& c) const noexcept {
        return std::hash<quint64>()((quint64(c.chapter) << 32) | c.local);
    }
};

struct MosaicRect {
    float x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const MosaicRect&, const MosaicRect&) = default;
};

// One laid-out cell of the current frame.
struct MosaicPlaced {
    MosaicCursor cursor;
    quint64 key = 0;
    bool inPlex = false;
    MosaicRect rect; // content coordinates
};

// One quad as the GPU draws it: packed with a stride of 64 bytes, little-endian 32-bit floats. The
// renderer uploads these records as they are and the shaders read them field by field.
struct MosaicInstance {
    MosaicRect rect;              // view points, origin top-left, y down
    float tint[4] = {0, 0, 0, 0}; // red, green, blue, alpha (unpremultiplied)
    float corner = 0;             // corner radius in points
    float blur = 0;               // edge softness in points (shadows); 0 is a sharp edge
    float stroke = 0;             // outline width; 0 but in the keyboard focus ring
    float textured = 0;           // 1: the texture times the tint; 0: the tint alone
    float rotation = 0;           // radians about the bottom-left corner; positive tilts the top right
    float gradient = 0;           // 1: opacity fades across the height (the in-Plex strip)
    float padding[2] = {0, 0};

    // The eight fields; the padding is not compared.
    friend bool operator==(const MosaicInstance& a, const MosaicInstance& b) {
        return a.rect == b.rect && a.tint[0] == b.tint[0] && a.tint[1] == b.tint[1] &&
               a.tint[2] == b.tint[2] && a.tint[3] == b.tint[3] && a.corner == b.corner && a.blur == b.blur &&
               a.stroke == b.stroke && a.textured == b.textured && a.rotation == b.rotation &&
               a.gradient == b.gradient;
    }
};
static_assert(sizeof(MosaicInstance) == 64, "the shaders read 64-byte records");
static_assert(offsetof(MosaicInstance, tint) == 16 && offsetof(MosaicInstance, corner) == 32 &&
              offsetof(MosaicInstance, rotation) == 48 && offsetof(MosaicInstance, gradient) == 52);

// Card i of a fan shows the texture of key XOR fanCardKeys[min(i, 2)]: card 0 is the list's own key.
inline constexpr std::array<quint64, 3> fanCardKeys = {0, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL};
inline quint64 fanCardKey(quint64 key, qint64 card) {
    return key ^ fanCardKeys[std::size_t(std::clamp<qint64>(card, 0, 2))];
}

// The card size (rounded), horizontal spread and rise of a fan of `cards` cards in an area.
struct MosaicFanGeometry {
    float cardW = 0, cardH = 0, spread = 0, rise = 0;
};

struct MosaicWall {
    std::vector<MosaicChapterSpan> chapters;
    std::vector<MosaicFilmRef> films;
    qint64 columns = 1;
    float cellW = 0, cellH = 0;
    float width = 0;
    float contentHeight = 0;
    float topInset = 0;
    float targetWidth = 150;
    float aspect = 1.5f;
    std::vector<float> blockTop; // per chapter, the content y of its first row

    float rowStride() const { return cellH + 1; }
    float columnStride() const { return cellW + 1; }
    qint64 rowCount(std::size_t chapter) const;

    // Sets width, columns, cell size, blockTop and contentHeight for a width.
    void layout(float w);
    // The first and last row of a chapter that meet the band [top, bottom].
    std::optional<std::pair<qint64, qint64>> rows(std::size_t chapter, float top, float bottom) const;
    // Replaces `out` with the cells of the band plus one row above and below it, by chapter, row, column.
    void placeCells(float top, float height, std::vector<MosaicPlaced>& out) const;
    // Appends the keys of the films on the rows that meet [top, bottom].
    void keys(float top, float bottom, std::vector<quint64>& out) const;
    // The first film of the first row whose top is at or below y, and that row's distance below y.
    std::optional<std::pair<quint64, float>> anchorKey(float y) const;
    // The row top of a key's first occurrence.
    std::optional<float> rowTop(quint64 key) const;
    // The tile of a key's first occurrence (a linear scan: for a key press, not for every frame).
    std::optional<MosaicCursor> cursorOf(quint64 key) const;
    // A laid-out tile's cell in content coordinates.
    MosaicRect cellRect(MosaicCursor cursor) const;
    std::optional<quint64> key(MosaicCursor cursor) const;
    bool contains(MosaicCursor cursor) const;
    // The tile under a content point; none over a gap or past the last film of a row.
    std::optional<MosaicCursor> cursor(float x, float y) const;

    static MosaicFanGeometry fanGeometry(qint64 cards, float areaW, float areaH);
};

} // namespace qm
