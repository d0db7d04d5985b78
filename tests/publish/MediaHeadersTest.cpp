// The head readers on built Matroska and AVI heads: what they read, and that no head, however cut or
// formed, makes them read past it or give a time that is not one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MediaFixtures.h"
#include "publish/MediaHeaders.h"
#include "publish/RemoteMedia.h"

namespace qm {
namespace {

using namespace test::media;

TEST(EBMLCursor, VariableLengthNumbers) {
    const struct {
        QByteArray bytes;
        bool keepingMarker;
        std::optional<quint64> value; // none: not a valid number
        bool openEnded;
        qsizetype length;
    } cases[] = {
        {QByteArray::fromHex("81"), false, 1, false, 1},
        {QByteArray::fromHex("4489"), true, 0x4489, false, 2},  // an ID keeps its marker
        {QByteArray::fromHex("4489"), false, 0x0489, false, 2}, // a size drops it
        {QByteArray::fromHex("FF"), false, 127, true, 1},       // all value bits set
        {QByteArray::fromHex("01FFFFFFFFFFFFFF"), false, (quint64(1) << 56) - 1, true, 8},
        {QByteArray::fromHex("01FFFFFFFFFFFFFE"), false, (quint64(1) << 56) - 2, false, 8},
        {QByteArray::fromHex("00FF"), false, std::nullopt, false, 0},  // a first byte of 0
        {QByteArray::fromHex("1A45DF"), true, std::nullopt, false, 0}, // runs past the end
        {QByteArray(), false, std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EBMLCursor cursor(c.bytes);
        const auto read = cursor.readVarInt(c.keepingMarker);
        ASSERT_EQ(read.has_value(), c.value.has_value());
        EXPECT_EQ(cursor.position(), c.length); // moved only past a valid number
        if (!read) continue;
        EXPECT_EQ(read->value, *c.value);
        EXPECT_EQ(read->openEnded, c.openEnded);
    }
}

TEST(MatroskaHead, RunningTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QByteArray infoChildren =
        element(kTimecodeScale, uintValue(1'000'000)) + element(kDuration, doubleValue(5'400'000));
    const QByteArray info = element(kInfo, infoChildren);
    const struct {
        const char* what;
        QByteArray head;
        std::optional<double> seconds;
    } cases[] = {
        {"scale 1 ms", matroska(doubleValue(5'400'000), 1'000'000), 5400},
        {"default scale", matroska(doubleValue(5'400'000)), 5400},
        {"scale 0.1 ms", matroska(doubleValue(5'400'000), 100'000), 540},
        {"a 4-byte float", matroska(floatValue(5'400'000.0f)), 5400},
        {"a later Duration wins",
         ebmlHeader() + segment(element(kInfo, element(kDuration, doubleValue(1000)) +
                                                   element(kDuration, doubleValue(2000)))),
         2},
        {"a Duration of another length is ignored", matroska(QByteArray(6, '\x40')), std::nullopt},
        {"no Duration", matroska(QByteArray(), 1'000'000), std::nullopt},
        {"a cluster before the Info", ebmlHeader() + segment(cluster() + info), std::nullopt},
        {"an Info of unknown length", ebmlHeader() + segment(element(kInfo, openEnded(), infoChildren)),
         std::nullopt},
        // The Duration was read, but the next child runs past the head.
        {"a child past the head",
         (ebmlHeader() + segment(element(kInfo, infoChildren + element(kVoid, QByteArray(10, 'x')))))
             .chopped(4),
         std::nullopt},
        // Only a finite, positive time is a running time: a NaN passes any "within one second" test.
        {"NaN", matroska(doubleValue(nan)), std::nullopt},
        {"a float NaN", matroska(floatValue(std::numeric_limits<float>::quiet_NaN())), std::nullopt},
        {"infinite", matroska(doubleValue(inf)), std::nullopt},
        {"overflowing to infinity", matroska(doubleValue(1e300), quint64(-1)), std::nullopt},
        {"negative", matroska(doubleValue(-5000)), std::nullopt},
        {"zero", matroska(doubleValue(0)), std::nullopt},
        // Sizes that would overflow an index: the element is simply longer than the head.
        {"a huge element size",
         ebmlHeader() + element(kVoid, size((quint64(1) << 56) - 2, 8), QByteArray()) + info, std::nullopt},
        {"an element of unknown length", element(kVoid, openEnded(), QByteArray()) + info, std::nullopt},
        {"a zero first byte", QByteArray(1, '\0') + info, std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto seconds = matroskaDuration(c.head);
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << (seconds ? *seconds : 0);
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
        }
    }

    // The last child of the Info may end exactly where the head does.
    const QByteArray exact = ebmlHeader() + segment(element(kInfo, element(kDuration, doubleValue(3000))));
    EXPECT_EQ(matroskaDuration(exact), 3.0);
}

TEST(MatroskaHead, EveryCutOfAHeadIsReadSafely) {
    // Each prefix of a head, down to nothing: a time only once the whole Info is in, never a wrong one.
    const QByteArray head = matroskaOf(7200);
    const qsizetype infoEnd = head.indexOf(QByteArray::fromHex("1654AE6B")); // the Tracks after the Info
    for (qsizetype n = 0; n <= head.size(); ++n) {
        const auto seconds = matroskaDuration(head.left(n));
        if (n >= infoEnd)
            EXPECT_EQ(seconds, 7200.0) << n;
        else
            EXPECT_FALSE(seconds.has_value()) << n;
        const auto picture = matroskaVideoSize(head.left(n));
        if (picture) {
            EXPECT_EQ(*picture, (VideoSize{1920, 800})) << n;
        }
    }
    // A head of nothing but filler elements is walked to its end and answers nothing.
    QByteArray filler = ebmlHeader() + segment(QByteArray());
    while (filler.size() < 256 * 1024)
        filler += element(kVoid, QByteArray(1, '\0'));
    EXPECT_FALSE(matroskaDuration(filler));
    EXPECT_FALSE(matroskaVideoSize(filler));
}

TEST(MatroskaHead, PictureSize) {
    const struct {
        quint64 width, height;
        const char* label;
    } sizes[] = {
        {1920, 800, "1080p"}, {1280, 536, "720p"}, {3840, 1600, "4K"}, {960, 720, "720p"}, {720, 576, "480p"},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.label);
        const auto picture = matroskaVideoSize(matroska(doubleValue(1000), std::nullopt, s.width, s.height));
        ASSERT_TRUE(picture);
        EXPECT_EQ(*picture, (VideoSize{s.width, s.height}));
        EXPECT_EQ(resolutionLabel(picture->width, picture->height), QString::fromLatin1(s.label));
    }
    // Height before width; no Tracks before the cluster; not Matroska at all; a size past the head.
    const QByteArray heightFirst =
        element(kTracks, element(kTrackEntry, element(kVideo, element(kPixelHeight, uintValue(1080)) +
                                                                  element(kPixelWidth, uintValue(1920)))));
    EXPECT_EQ(matroskaVideoSize(ebmlHeader() + segment(heightFirst)), (VideoSize{1920, 1080}));
    EXPECT_FALSE(matroskaVideoSize(ebmlHeader() +
                                   segment(element(kInfo, QByteArray()) + cluster() + tracks(1920, 800))));
    EXPECT_FALSE(matroskaVideoSize(segment(tracks(1920, 800))));
    EXPECT_FALSE(matroskaVideoSize((ebmlHeader() + segment(tracks(1920, 800))).chopped(1)));
}

TEST(AviHead, PictureSize) {
    EXPECT_EQ(aviVideoSize(avi(640, 272)), (VideoSize{640, 272}));
    EXPECT_EQ(resolutionLabel(640, 272), QStringLiteral("480p"));
    EXPECT_FALSE(aviVideoSize(avi(0, 272))); // the first header states no size: none, no further search
    EXPECT_FALSE(aviVideoSize(avi(640, 0)));
    QByteArray twice = avi(0, 272) + avi(640, 272).mid(12);
    EXPECT_FALSE(aviVideoSize(twice));
    // The header is searched only where a byte beyond its height field is in the head.
    EXPECT_FALSE(aviVideoSize(avi(640, 272).left(24 + 48)));
    EXPECT_TRUE(aviVideoSize(avi(640, 272).left(24 + 49)));
    // Heads shorter than any header: the search bound lies below zero, nothing is read.
    for (qsizetype n = 0; n < 40; ++n)
        EXPECT_FALSE(aviVideoSize(avi(640, 272).left(n))) << n;
    QByteArray noHeader = avi(640, 272);
    noHeader.replace("avih", "xxxx");
    EXPECT_FALSE(aviVideoSize(noHeader));
    EXPECT_FALSE(aviVideoSize(QByteArrayLiteral("RIFF\0\0\0\0WAVEavih") + QByteArray(64, '\x10')));
}

TEST(ResolutionLabel, Thresholds) {
    const struct {
        quint64 width, height;
        const char* label;
    } cases[] = {
        {3200, 1, "4K"},    {3199, 2160, "1080p"}, {1700, 1, "1080p"},
        {1, 1000, "1080p"}, {1699, 999, "720p"},   {1180, 1, "720p"},
        {1, 700, "720p"},   {1179, 699, "480p"},   {0, 0, "480p"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolutionLabel(c.width, c.height), QString::fromLatin1(c.label))
            << c.width << "x" << c.height;
}

TEST(RemoteMediaReport, ReadsTheTimeAndTheVideoTracks) {
    const auto media = RemoteMedia::fromReport(R"({"streams": [
        {"codec_type": "audio"},
        {"codec_type": "video", "width": 1280, "height": 536},
        {"codec_type": "video", "width": 600, "height": 600, "disposition": {"attached_pic": 1}}],
        "format": {"duration": "5400.125000"}})");
    ASSERT_TRUE(media);
    EXPECT_EQ(media->duration, 5400.125);
    EXPECT_EQ(media->videoTracks, QList<VideoSize>{(VideoSize{1280, 536})});

    for (const char* duration : {"nan", "inf", "-3", "0", "N/A", ""}) {
        const auto report =
            RemoteMedia::fromReport(QByteArrayLiteral(R"({"format": {"duration": ")") + duration + "\"}}");
        ASSERT_TRUE(report) << duration;
        EXPECT_FALSE(report->duration) << duration;
    }
    // A value of the wrong type, or no JSON at all, is no report.
    EXPECT_FALSE(RemoteMedia::fromReport(R"({"format": {"duration": 5400}})"));
    EXPECT_FALSE(RemoteMedia::fromReport(R"({"streams": [{"codec_type": "video", "width": "wide"}]})"));
    EXPECT_FALSE(RemoteMedia::fromReport("not json"));
    // A huge report (many streams) reads whole.
    QByteArray many = "{\"streams\": [";
    for (int i = 0; i < 100'000; ++i)
        many += "{\"codec_type\": \"data\"},";
    many += "{\"codec_type\": \"video\", \"width\": 3840, \"height\": 2160}]}";
    const auto huge = RemoteMedia::fromReport(many);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->videoTracks, QList<VideoSize>{(VideoSize{3840, 2160})});
}

} // namespace
} // namespace qm
