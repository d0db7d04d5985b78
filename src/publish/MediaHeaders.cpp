/*
 * Pulls the running time and the picture size out of the first bytes of a video. For Matroska, a
 * cursor reads element headers in a flat loop: a container is entered simply by not skipping its
 * content, and other elements are stepped over by their stated size. Info is handed to a loop of
 * its own, bounded by its extent. AVI has no such walk; its main header is found by searching for
 * the tag. Lengths are checked against the bytes left before a value is read, because the
 * low-level readers check nothing themselves.
 */
#include "publish/MediaHeaders.h"

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qm {

namespace {

// Element IDs as written in the file, marker bits included.
constexpr quint64 kSegment = 0x18538067;
constexpr quint64 kInfo = 0x1549A966;
constexpr quint64 kTimecodeScale = 0x2AD7B1;
constexpr quint64 kDuration = 0x4489;
constexpr quint64 kTracks = 0x1654AE6B;
constexpr quint64 kTrackEntry = 0xAE;
constexpr quint64 kVideo = 0xE0;
constexpr quint64 kPixelWidth = 0xB0;
constexpr quint64 kPixelHeight = 0xBA;
constexpr quint64 kCluster = 0x1F43B675;

constexpr double kDefaultTimecodeScale = 1'000'000; // ns per tick

// Makes no bounds check: the caller must have shown that the bytes from `position` on exist.
const uchar* at(const QByteArray& bytes, qsizetype position) {
    return reinterpret_cast<const uchar*>(bytes.constData()) + position;
}

// A big-endian unsigned integer of 1 to 8 bytes.
quint64 unsignedValue(const QByteArray& bytes, qsizetype position, quint64 length) {
    // The bytes 0x07 0x80 give (7 << 8) | 128 = 1920. A length of 0 gives 0, and above 8 the
    // leading bytes would be shifted out, so callers limit the length first.
    quint64 value = 0;
    for (quint64 i = 0; i < length; ++i)
        value = (value << 8) | at(bytes, position + qsizetype(i))[0];
    return value;
}

// A big-endian IEEE float (4 bytes) or double (8 bytes); none for other lengths.
std::optional<double> floatValue(const QByteArray& bytes, qsizetype position, quint64 length) {
    // The bytes are put into host order as an integer, then bit_cast keeps the bit pattern; a
    // plain conversion would turn the pattern into a number of that size.
    if (length == 8) return std::bit_cast<double>(qFromBigEndian<quint64>(at(bytes, position)));
    if (length == 4) return double(std::bit_cast<float>(qFromBigEndian<quint32>(at(bytes, position))));
    return std::nullopt;
}

// The children of an Info element from `cursor` to `end`.
std::optional<double> infoDuration(const QByteArray& head, EBMLCursor cursor, qsizetype end) {
    // Scale and duration are gathered separately and multiplied after the loop, since the two may
    // come in either order and the scale may be absent.
    double scale = kDefaultTimecodeScale;
    std::optional<double> duration;
    while (cursor.position() < end) {
        const auto child = cursor.readHeader();
        // Without a length there is no next child to find, but a duration read before this point
        // still counts.
        if (!child || child->size.openEnded) break;
        const qsizetype start = cursor.position();
        const quint64 length = child->size.value;
        // Guards both reads below. It also drops a duration found earlier in the same element.
        if (length > quint64(cursor.remaining())) return std::nullopt; // runs past the head
        if (child->id == kDuration) {
            if (const auto value = floatValue(head, start, length)) duration = value;
        } else if (child->id == kTimecodeScale && length >= 1 && length <= 8) {
            scale = double(unsignedValue(head, start, length));
        }
        // On refusal the position still stands at the child's content, so another round would take
        // that content for a header.
        if (!cursor.skipBefore(length)) break; // the last child ends where the head does
    }
    if (!duration) return std::nullopt;
    // With the default scale, 5,400,000 ticks make 1,000,000 × 5,400,000 / 1e9 = 5400 seconds.
    return runningTime(scale * *duration / 1e9);
}

} // namespace

std::optional<EBMLCursor::VarInt> EBMLCursor::readVarInt(bool keepingMarker) {
    if (position_ < 0 || position_ >= bytes_.size()) return std::nullopt;
    const uchar first = at(bytes_, position_)[0];
    if (first == 0) return std::nullopt;
    // 0x1A is 00011010 in binary: three leading zeros, so 4 bytes. A first byte of 0 was turned
    // away above, which keeps the length at 8 or less.
    const int length = std::countl_zero(first) + 1;
    if (length > remaining()) return std::nullopt;
    const quint64 raw = unsignedValue(bytes_, position_, quint64(length));
    position_ += length;
    // Each byte of the number gives up one bit, so the marker sits at bit 7 × length. For 0x40
    // 0x02 that is bit 14: 0x4002 without 0x4000 leaves 2. The single byte 0xFF leaves 0x7F, all
    // ones, and so is open-ended.
    const quint64 marker = quint64(1) << (7 * length);
    if (keepingMarker) return VarInt{raw, false};
    const quint64 value = raw & (marker - 1);
    return VarInt{value, value == marker - 1};
}

std::optional<EBMLCursor::Header> EBMLCursor::readHeader() {
    const qsizetype start = position_;
    const auto id = readVarInt(true);
    const auto size = id ? readVarInt(false) : std::nullopt;
    if (!size) {
        // The ID may have been read before the size failed; going back keeps the header all or
        // nothing.
        position_ = start;
        return std::nullopt;
    }
    return Header{id->value, *size};
}

bool EBMLCursor::skipBefore(quint64 count) {
    // Compared as unsigned before the cast, so a huge stated size cannot turn into a negative
    // step.
    if (count >= quint64(remaining())) return false;
    position_ += qsizetype(count);
    return true;
}

std::optional<double> runningTime(double seconds) {
    // NaN compares false with everything, so `seconds <= 0` alone would let it through.
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    return seconds;
}

bool hasMatroskaSignature(const QByteArray& head) {
    return head.startsWith(QByteArrayLiteral("\x1A\x45\xDF\xA3"));
}

std::optional<double> matroskaDuration(const QByteArray& head) {
    EBMLCursor cursor(head);
    // The signature is not tested here; probeMedia does that before it calls. The leading EBML
    // header is skipped like any other element.
    for (;;) {
        const auto element = cursor.readHeader();
        if (!element || element->id == kCluster) return std::nullopt;
        // Must come before the openEnded test, so that a Segment of unstated length is still
        // entered.
        if (element->id == kSegment) continue; // its children follow
        if (element->size.openEnded) return std::nullopt;
        if (element->id == kInfo) {
            // An Info element cut off by the end of the head is read as far as it goes.
            const quint64 extent = std::min(element->size.value, quint64(cursor.remaining()));
            return infoDuration(head, cursor, cursor.position() + qsizetype(extent));
        }
        if (!cursor.skipBefore(element->size.value)) return std::nullopt;
    }
}

std::optional<VideoSize> matroskaVideoSize(const QByteArray& head) {
    if (!hasMatroskaSignature(head)) return std::nullopt;
    EBMLCursor cursor(head);
    std::optional<quint64> width, height;
    for (;;) {
        const auto element = cursor.readHeader();
        if (!element || element->id == kCluster) return std::nullopt;
        const quint64 id = element->id;
        // Entering these four takes no account of their size, so they may be open-ended too.
        if (id == kSegment || id == kTracks || id == kTrackEntry || id == kVideo) continue;
        const quint64 length = element->size.value;
        if ((id == kPixelWidth || id == kPixelHeight) && !element->size.openEnded) {
            if (length > quint64(cursor.remaining())) return std::nullopt;
            // A size field of another length is ignored and skipped, leaving the value unset.
            if (length >= 1 && length <= 8) {
                (id == kPixelWidth ? width : height) = unsignedValue(head, cursor.position(), length);
                if (width && height) return VideoSize{*width, *height};
            }
        } else if (element->size.openEnded) {
            return std::nullopt;
        }
        // A pair completed by the very last bytes has already been returned, before skipBefore
        // could refuse to reach the end.
        if (!cursor.skipBefore(length)) return std::nullopt;
    }
}

std::optional<VideoSize> aviVideoSize(const QByteArray& head) {
    const qsizetype size = head.size();
    if (size <= 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "AVI ") return std::nullopt;
    // Both size fields must lie inside the bytes: the last tag position is size − 49, below 12 (even
    // below zero) for a short head, which then holds no header.
    const qsizetype last = size - 49;
    // Searching byte by byte avoids parsing the lists around the header. It starts at 12, after
    // "RIFF", the 4-byte size and "AVI ".
    for (qsizetype p = 12; p <= last; ++p) {
        if (std::memcmp(head.constData() + p, "avih", 4) != 0) continue;
        // The tag and the chunk size take 8 bytes and eight 4-byte fields follow, which puts the
        // width at 8 + 32 = 40.
        const quint32 width = qFromLittleEndian<quint32>(at(head, p + 40));
        const quint32 height = qFromLittleEndian<quint32>(at(head, p + 44));
        if (width == 0 || height == 0) return std::nullopt;
        return VideoSize{width, height};
    }
    return std::nullopt;
}

QString resolutionLabel(quint64 width, quint64 height) {
    // Tested from the largest down, and either side is enough below 4K: a cropped 1920 × 800 is
    // 1080p by its width, 1440 × 1080 by its height.
    if (width >= 3200) return QStringLiteral("4K");
    if (width >= 1700 || height >= 1000) return QStringLiteral("1080p");
    if (width >= 1180 || height >= 700) return QStringLiteral("720p");
    return QStringLiteral("480p");
}

} // namespace qm
