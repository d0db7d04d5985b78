// The probes on real files made by ffmpeg and on built heads, served with Range, redirects and the ways
// servers fail.
#include <gtest/gtest.h>

#include <cmath>

#include "MediaFixtures.h"
#include "publish/MediaProbe.h"
#include "resolve/ResolveWorld.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::runTask;
using Reply = FakeHttpServer::Reply;

// The user agent ffprobe reads web streams with: a request carrying it came from the media tools.
const QByteArray kToolAgent = "Mozilla/5.0 (Macintosh; cuemill/0.2)";

class MediaProbeTest : public ::testing::Test {
  protected:
    FakeHttpServer server;

    QString url(const QString& path) const { return server.url(path).toString(); }
    int toolRequests(const QString& path) const {
        int n = 0;
        for (const auto& r : server.requestsTo(path))
            n += r.header("User-Agent") == kToolAgent;
        return n;
    }
    std::optional<double> length(const QString& path) { return runTask(probeMedia(url(path)), 60s); }
    std::optional<QString> picture(const QString& path) { return runTask(probeResolution(url(path)), 60s); }
};

// Matroska and AVI heads tell the picture size themselves, Matroska the length too; the media tools
// read the rest, behind a redirect as well.
TEST_F(MediaProbeTest, EachContainersLengthAndPicture) {
    const struct {
        const char* name;
        int width, height;
        const char* label;
        bool lengthFromHead, pictureFromHead;
    } films[] = {
        {"film.mkv", 1920, 800, "1080p", true, true},
        {"film.mp4", 1280, 536, "720p", false, false},
        {"film.avi", 640, 272, "480p", false, true},
    };
    for (const auto& f : films) {
        SCOPED_TRACE(f.name);
        const QString name = QString::fromLatin1(f.name);
        const QByteArray file = test::media::ffmpegFile(name, f.width, f.height, 2);
        ASSERT_FALSE(file.isEmpty()) << "ffmpeg did not make the file";
        server.on("GET", QLatin1Char('/') + name).file(file);
        server.on("GET", QStringLiteral("/go/") + name)
            .reply(Reply::redirect((QLatin1Char('/') + name).toUtf8()));

        const auto seconds = length(QStringLiteral("/go/") + name);
        ASSERT_TRUE(seconds);
        EXPECT_NEAR(*seconds, 2.0, 0.25);
        EXPECT_EQ(toolRequests(QLatin1Char('/') + name) > 0, !f.lengthFromHead);

        server.clearRequests();
        EXPECT_EQ(picture(QStringLiteral("/go/") + name), QString::fromLatin1(f.label));
        EXPECT_EQ(toolRequests(QLatin1Char('/') + name) > 0, !f.pictureFromHead);
    }
}

TEST_F(MediaProbeTest, AServerThatIgnoresRangeGivesOnlyTheHead) {
    const QByteArray file = test::media::matroskaOf(7200) + QByteArray(1 << 20, 'x');
    server.on("GET", QStringLiteral("/whole.mkv")).file(file).ignoreRange();
    const auto head = runTask(fetchStreamHead(server.url(QStringLiteral("/whole.mkv")), kRuntimeHeadBytes));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->bytes, file.left(kRuntimeHeadBytes));
    EXPECT_EQ(server.lastRequest().header("Range"), QByteArray("bytes=0-262143"));
    EXPECT_EQ(length(QStringLiteral("/whole.mkv")), 7200.0);
    EXPECT_EQ(picture(QStringLiteral("/whole.mkv")), QStringLiteral("1080p"));
    EXPECT_EQ(server.lastRequest().header("Range"), QByteArray("bytes=0-65535"));
}

// A Matroska head that states no length, or a hostile one, is the answer: the media tools are not asked.
TEST_F(MediaProbeTest, AMatroskaHeadWithoutALengthIsNone) {
    server.on("GET", QStringLiteral("/nolength.mkv")).file(test::media::matroska(QByteArray()));
    server.on("GET", QStringLiteral("/nan.mkv"))
        .file(test::media::matroska(test::media::doubleValue(std::nan(""))));
    server.on("GET", QStringLiteral("/notracks.mkv"))
        .file(test::media::ebmlHeader() + test::media::segment(test::media::cluster()));
    for (const char* path : {"/nolength.mkv", "/nan.mkv"}) {
        EXPECT_FALSE(length(QString::fromLatin1(path))) << path;
        EXPECT_EQ(toolRequests(QString::fromLatin1(path)), 0) << path;
    }
    EXPECT_FALSE(picture(QStringLiteral("/notracks.mkv")));
    EXPECT_EQ(toolRequests(QStringLiteral("/notracks.mkv")), 0);
}

TEST_F(MediaProbeTest, AHeadThatCannotBeFetched) {
    server.on("GET", QStringLiteral("/missing.mp4")).reply(Reply::withStatus(404, "no"));
    // The length still asks the media tools (which find nothing); the picture gives up at once.
    EXPECT_FALSE(length(QStringLiteral("/missing.mp4")));
    EXPECT_GT(toolRequests(QStringLiteral("/missing.mp4")), 0);
    server.clearRequests();
    EXPECT_FALSE(picture(QStringLiteral("/missing.mp4")));
    EXPECT_EQ(server.requestCount(), 1);

    // A link that lands on a placeholder video has no picture of the film.
    server.on("GET", QStringLiteral("/videos/placeholder.mkv")).file(test::media::matroskaOf(30));
    server.on("GET", QStringLiteral("/play")).reply(Reply::redirect("/videos/placeholder.mkv"));
    EXPECT_FALSE(picture(QStringLiteral("/play")));

    // Addresses that are no web stream are never fetched nor handed to the media tools.
    server.clearRequests();
    for (const char* text : {"file:///etc/passwd", "not an address", "-i", "concat:/etc/passwd"}) {
        EXPECT_FALSE(runTask(probeMedia(QString::fromLatin1(text)), 60s)) << text;
        EXPECT_FALSE(runTask(probeResolution(QString::fromLatin1(text)), 60s)) << text;
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// The head request ends 15 s after it started.
TEST_F(MediaProbeTest, TheHeadRequestHasAWholeDeadline) {
    VirtualClock clock;
    server.on("GET", QStringLiteral("/slow.mkv")).reply(Reply::stall(Reply::Behavior::StallAfterHeaders));
    const QUrl slow = server.url(QStringLiteral("/slow.mkv"));
    EXPECT_FALSE(
        test::runToTimeout(fetchStreamHead(slow, kRuntimeHeadBytes, &clock), clock, server, 15s).result());
}

} // namespace
} // namespace qm
