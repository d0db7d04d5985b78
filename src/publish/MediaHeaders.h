#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Readers of the first bytes of a video file: the Matroska (EBML) element structure up to the first
// cluster, and the main header of an AVI file. They work on a buffer in memory, never read past it, and
// answer none for anything they cannot tell, however the bytes are formed.
namespace qm {

// A picture size in pixels, as the file states it.
struct VideoSize {
    quint64 width = 0;
    quint64 height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// Walks EBML element headers. The position moves only past what was read whole.
class EBMLCursor {
  public:
    struct VarInt {
        quint64 value = 0;
        bool openEnded = false; // a size whose value bits are all ones: the element's length is not given
    };

    explicit EBMLCursor(const QByteArray& bytes, qsizetype position = 0)
        : bytes_(bytes), position_(position) {}

    // One variable-length number of 1 to 8 bytes (the leading zero bits of the first byte, plus 1), read
    // big-endian; without the marker bit for a size, with it for an element ID. None for a first byte of
    // 0, a position at or past the end, or a number that runs past the end.
    std::optional<VarInt> readVarInt(bool keepingMarker);
    // An element's ID and size; none when either is not a valid number.
    struct Header {
        quint64 id = 0;
        VarInt size;
    };
    std::optional<Header> readHeader();

    qsizetype position() const { return position_; }
    qsizetype remaining() const { return bytes_.size() - position_; }
    // Moves past `count` bytes; false (and nothing moved) when that reaches or passes the end.
    bool skipBefore(quint64 count);

  private:
    const QByteArray& bytes_;
    qsizetype position_;
};

// Seconds as a running time: only a finite number greater than zero is one.
std::optional<double> runningTime(double seconds);

// The running time the Info element of a Matroska head states: TimecodeScale (1,000,000 ns by default)
// times Duration, in seconds. None without a Duration before the first cluster, for an element that runs
// past the bytes, or for a time that is not finite and positive.
std::optional<double> matroskaDuration(const QByteArray& head);
// The first video track's PixelWidth and PixelHeight; none unless the bytes begin with the Matroska
// signature and both come before the first cluster.
std::optional<VideoSize> matroskaVideoSize(const QByteArray& head);
// Width and height of the first "avih" main header of a RIFF AVI head; none when it is missing, cut
// short or states a zero size.
std::optional<VideoSize> aviVideoSize(const QByteArray& head);

// "4K", "1080p", "720p" or "480p": the thresholds the release-name parser uses for a size written as
// width by height.
QString resolutionLabel(quint64 width, quint64 height);

bool hasMatroskaSignature(const QByteArray& head);

} // namespace qm
