/*
 * Checks the figures behind the usage display: bytes on disk, titles held by the engine, the
 * Real-Debrid account and the text for byte counts. Disk sizes are measured on real files in a
 * temporary folder, while the engine and the account are fake HTTP servers; runTask() takes each
 * asynchronous read to its result. Some tests change state of the whole process, namely the limit
 * on open files, the service address and the default locale. The file limit must be restored
 * before anything else needs a handle.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "session/UsageMetrics.h"
#include "resolve/ResolveEndpoints.h"
#include "support/FakeHttpServer.h"
#include "support/FakeRealDebrid.h"
#include "support/RunTask.h"

using qm::test::FakeHttpServer;
using qm::test::runTask;
namespace Usage = qm::UsageMetrics;

namespace {

// Returns void because ASSERT_TRUE requires it; a failure leaves this helper but not the calling
// test. The file is closed on return, so its full size is on disk before anything measures it.
void writeSized(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}

TEST(UsageMetrics, DiskBytesCountRegularFilesOnlyAndSkipHiddenItems) {
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("probe-cache"));
    writeSized(cache + QStringLiteral("/a.bin"), 1000);
    writeSized(cache + QStringLiteral("/.hidden.bin"), 500);
    writeSized(cache + QStringLiteral("/sub/b.bin"), 2000);
    writeSized(cache + QStringLiteral("/.hidden-folder/c.bin"), 4000);
    writeSized(dir.filePath(QStringLiteral("large.bin")), 100000);
    // Both links lead out of the cache. Following the first would add 100000 bytes, and the second
    // points at the cache's own parent, so following it would lead back into the cache.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("large.bin")), cache + QStringLiteral("/link.bin")));
    ASSERT_TRUE(QFile::link(dir.path(), cache + QStringLiteral("/folder-link")));

    // 1000 from the top folder and 2000 from the subfolder make 3000; the hidden file's 500 and
    // the hidden folder's 4000 are left out. The direct and the asynchronous call must agree, and
    // a missing folder counts as 0 instead of failing.
    EXPECT_EQ(Usage::diskBytesNow(cache), 3000);
    EXPECT_EQ(runTask(Usage::diskBytes(cache)), 3000);
    EXPECT_EQ(runTask(Usage::diskBytes(dir.filePath(QStringLiteral("missing")))), 0);
}

TEST(UsageMetrics, DiskBytesWalkOnPastAFolderThatCannotBeOpened) {
    // Ten deep folders among ten files, so whichever order a folder lists them in, some files come after
    // a deep one; the walk runs with a few file handles to spare, so the deep folders cannot all be open
    // at once (as a folder the engine just evicted cannot be opened at all).
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("probe-cache"));
    // Forty nested levels, far more than the handles allowed below, so a walk holding one open per
    // level runs out on the way down.
    const QString deep = QStringLiteral("/d").repeated(40);
    for (int i = 0; i < 10; ++i) {
        writeSized(cache + QStringLiteral("/f%1.bin").arg(i), 100);
        ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/c%1").arg(i) + deep));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open() returns the lowest unused descriptor, which tells where the free numbers begin in
    // this process.
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // The limit is one above the highest number allowed: if 12 is the lowest free, it becomes 18
    // and leaves 12 to 17, six handles. Only the soft limit changes, so raising it again needs no
    // privilege.
    tight.rlim_cur = rlim_t(lowestFree) + 6;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The total is kept and checked only after the old limit is back, so a mismatch can't leave
    // the later tests short of handles. Ten files of 100 bytes make 1000.
    const qint64 total = Usage::diskBytesNow(cache);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(total, 1000);
}

TEST(UsageMetrics, EngineTitlesAreGroupedByTheirTagAndSubtitlesNeverCount) {
    FakeHttpServer engine;
    engine.on("GET", QStringLiteral("/status")).reply(FakeHttpServer::Reply::json(R"({"entries":[
            {"name":"Heat (1995) {imdb-tt0113277}.mkv","probe_ready":false},
            {"name":"Heat (1995) {imdb-tt0113277} - 1080p.mkv","probe_ready":true},
            {"name":"Heat (1995) {imdb-tt0113277}.EN.SRT","probe_ready":true},
            {"name":"Alien (1979) {imdb-tt0078748}.mkv"},
            {"name":"Show {imdb-tt1}/Season 01/Show - s01e01.mkv","probe_ready":true},
            {"name":"Show {imdb-tt1}/Season 01/Show - s01e02.mkv"},
            {"name":"untagged.mkv","probe_ready":true}]})"));
    const auto usage = runTask(Usage::engineUsage(engine.url(QStringLiteral("/"))));
    ASSERT_TRUE(usage);
    // The two Heat videos share a tag and count as one title, ready because one of them is. The
    // tag on Show's folder doesn't merge its episodes, so they count as two, and Alien and the
    // untagged file add one each: five in all. Ready are Heat, the first episode and the untagged
    // file. The upper-case .SRT is still recognised as a subtitle.
    EXPECT_EQ(*usage, (Usage::EngineUsage{.readyCount = 3, .titleCount = 5}));

    // Only a true flag makes a title ready, and the subtitle alone does not.
    qm::EngineStatusPayload subtitleOnly;
    subtitleOnly.entries = {{.name = QStringLiteral("A {imdb-tt2}.mkv")},
                            {.name = QStringLiteral("A {imdb-tt2}.srt"), .probeReady = true}};
    EXPECT_EQ(Usage::countTitles(subtitleOnly), (Usage::EngineUsage{.readyCount = 0, .titleCount = 1}));

    EXPECT_FALSE(runTask(Usage::engineUsage(std::nullopt)));
    // The temporary server is gone once the lambda returns, which leaves an address where it no
    // longer answers. No engine address and a dead one both give no value, not a count of zero.
    const QUrl gone = [] { return FakeHttpServer().url(QStringLiteral("/")); }();
    EXPECT_FALSE(runTask(Usage::engineUsage(gone)));
}

// The field to add up is passed as a pointer to member, so one function serves both counts. With
// 12 films and no TV count the total is 12, and with 3 on the TV side it is 15; the ready count,
// set in neither pool, stays without a value.
TEST(UsageMetrics, TotalsCountAnAbsentPoolAsZeroUnlessBothAreAbsent) {
    qm::CacheUsage usage;
    EXPECT_FALSE(usage.total(&qm::CachePoolUsage::titleCount));
    usage.movies.titleCount = 12;
    EXPECT_EQ(usage.total(&qm::CachePoolUsage::titleCount), 12);
    usage.tv.titleCount = 3;
    EXPECT_EQ(usage.total(&qm::CachePoolUsage::titleCount), 15);
    EXPECT_FALSE(usage.total(&qm::CachePoolUsage::readyCount));
}

TEST(UsageMetrics, AccountIsReadThroughTheKeyCheck) {
    qm::test::FakeRealDebrid rd;
    qm::resolveEndpoints::setRealDebridBase(rd.base());
    const auto account = runTask(Usage::rdUser(rd.token));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->type, QStringLiteral("premium"));
    EXPECT_EQ(account->premium, 7629174);
    EXPECT_EQ(account->expiration, QStringLiteral("2026-03-14T09:41:07.000Z"));
    EXPECT_EQ(rd.server().lastRequest().header("Authorization"), QByteArray("Bearer ") + rd.token.toUtf8());

    // The count is taken before the empty key is tried, so an unchanged number proves that no
    // request went out. A wrong key and a 503 do reach the fake, and both come back without an
    // account.
    const int before = rd.server().requestCount();
    EXPECT_FALSE(runTask(Usage::rdUser(QString())));
    EXPECT_EQ(rd.server().requestCount(), before) << "an empty key sends nothing";
    EXPECT_FALSE(runTask(Usage::rdUser(QStringLiteral("WRONGKEY"))));
    rd.failWith(503);
    EXPECT_FALSE(runTask(Usage::rdUser(rd.token)));
    qm::resolveEndpoints::resetToDefaults();
}

TEST(UsageMetrics, ByteCountsInMegabytesAndGigabytes) {
    // The expected texts have a decimal point, so the default locale is pinned before formatting.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(Usage::formatBytes(0), QStringLiteral("0 MB"));
    // Units step by 1024: 512 KB is half a megabyte, hence 512.5. At 1024 MB the text changes to
    // gigabytes, where 1536 / 1024 gives 1.5, and a whole number shows no decimals.
    EXPECT_EQ(Usage::formatBytes(512 * 1024 * 1024 + 512 * 1024), QStringLiteral("512.5 MB"));
    EXPECT_EQ(Usage::formatBytes(qint64(1024) * 1024 * 1024), QStringLiteral("1 GB"));
    EXPECT_EQ(Usage::formatBytes(qint64(1536) * 1024 * 1024), QStringLiteral("1.5 GB"));
}

} // namespace
