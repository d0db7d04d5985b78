#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <bit>
#include <optional>

// Video file heads for the probe tests: Matroska heads built element by element (exact durations and
// sizes, and hostile forms), and small real files made by ffmpeg.
namespace qm::test::media {

// Big-endian bytes of a value, without leading zero bytes (at least one byte).
inline QByteArray bigEndian(quint64 value, int minimum = 1) {
    QByteArray out;
    while (value != 0 || out.size() < minimum) {
        out.prepend(char(value & 0xFF));
        value >>= 8;
    }
    return out;
}

// An EBML size of `length` bytes (1 to 8), marker bit included.
inline QByteArray size(quint64 value, int length) {
    QByteArray out = bigEndian(value, length);
    out[0] = char(uchar(out[0]) | (0x80 >> (length - 1)));
    return out;
}
inline QByteArray size(quint64 value) {
    int length = 1;
    while (length < 8 && value >= (quint64(1) << (7 * length)) - 1)
        ++length;
    return size(value, length);
}
// The size that gives no length: all value bits set.
inline QByteArray openEnded(int length = 8) {
    return size((quint64(1) << (7 * length)) - 1, length);
}

inline QByteArray element(quint64 id, const QByteArray& payload) {
    return bigEndian(id) + size(quint64(payload.size())) + payload;
}
inline QByteArray element(quint64 id, const QByteArray& sizeBytes, const QByteArray& payload) {
    return bigEndian(id) + sizeBytes + payload;
}

inline QByteArray uintValue(quint64 value) {
    return bigEndian(value);
}
inline QByteArray doubleValue(double value) {
    return bigEndian(std::bit_cast<quint64>(value), 8);
}
inline QByteArray floatValue(float value) {
    return bigEndian(std::bit_cast<quint32>(value), 4);
}

inline constexpr quint64 kEBML = 0x1A45DFA3;
inline constexpr quint64 kSegment = 0x18538067;
inline constexpr quint64 kInfo = 0x1549A966;
inline constexpr quint64 kTimecodeScale = 0x2AD7B1;
inline constexpr quint64 kDuration = 0x4489;
inline constexpr quint64 kTracks = 0x1654AE6B;
inline constexpr quint64 kTrackEntry = 0xAE;
inline constexpr quint64 kVideo = 0xE0;
inline constexpr quint64 kPixelWidth = 0xB0;
inline constexpr quint64 kPixelHeight = 0xBA;
inline constexpr quint64 kCluster = 0x1F43B675;
inline constexpr quint64 kVoid = 0xEC;

inline QByteArray ebmlHeader() {
    return element(kEBML, element(0x4282, QByteArrayLiteral("matroska")));
}
inline QByteArray cluster() {
    return element(kCluster, QByteArray(32, '\x01'));
}
inline QByteArray tracks(quint64 width, quint64 height) {
    return element(kTracks,
                   element(kTrackEntry, element(kVideo, element(kPixelWidth, uintValue(width)) +
                                                            element(kPixelHeight, uintValue(height)))));
}
// A Segment of unknown length (as a live muxer writes it) holding these children.
inline QByteArray segment(const QByteArray& children) {
    return element(kSegment, openEnded(), children);
}
// The head of a Matroska film: its Info (with the Duration bytes and scale given), its video size, a
// cluster.
inline QByteArray matroska(const QByteArray& durationBytes, std::optional<quint64> scale = std::nullopt,
                           quint64 width = 1920, quint64 height = 800) {
    QByteArray info;
    if (scale) info += element(kTimecodeScale, uintValue(*scale));
    if (!durationBytes.isEmpty()) info += element(kDuration, durationBytes);
    return ebmlHeader() + segment(element(kInfo, info) + tracks(width, height) + cluster());
}
// A Matroska head stating this running time in seconds (scale 1 ms).
inline QByteArray matroskaOf(double seconds) {
    return matroska(doubleValue(seconds * 1000.0), 1'000'000);
}

// An AVI head whose first "avih" header states this size.
inline QByteArray avi(quint32 width, quint32 height) {
    QByteArray avih(56, '\0');
    qToLittleEndian<quint32>(width, avih.data() + 32);
    qToLittleEndian<quint32>(height, avih.data() + 36);
    QByteArray hdrl = QByteArrayLiteral("hdrl") + QByteArrayLiteral("avih") + QByteArray(4, '\0') + avih;
    qToLittleEndian<quint32>(56, hdrl.data() + 8);
    QByteArray list = QByteArrayLiteral("LIST") + QByteArray(4, '\0') + hdrl;
    qToLittleEndian<quint32>(quint32(hdrl.size()), list.data() + 4);
    QByteArray riff = QByteArrayLiteral("RIFF") + QByteArray(4, '\0') + QByteArrayLiteral("AVI ") + list;
    qToLittleEndian<quint32>(quint32(riff.size() - 8), riff.data() + 4);
    return riff;
}

// A real file made by ffmpeg: a test picture of that size lasting `seconds`, in the container the file
// name's extension asks for. Empty when ffmpeg is missing.
inline QByteArray ffmpegFile(const QString& name, int width, int height, int seconds) {
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QProcess::execute(QStringLiteral("ffmpeg"),
                      {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                       QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                       QStringLiteral("-i"),
                       QStringLiteral("testsrc=size=%1x%2:rate=5").arg(width).arg(height),
                       QStringLiteral("-t"), QString::number(seconds), QStringLiteral("-c:v"),
                       QStringLiteral("mpeg4"), QStringLiteral("-q:v"), QStringLiteral("10"), path});
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace qm::test::media
