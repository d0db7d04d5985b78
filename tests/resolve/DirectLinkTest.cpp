/*
 * Checks how a chosen stream candidate becomes a link that can be played. Probing follows an
 * addon's link to where it lands and judges its size; debridDirect skips the addon and asks
 * Real-Debrid for the torrent by its info hash; addonLink probes first and turns to Real-Debrid
 * when the probe fails; candidateFile picks which file of the torrent to ask for. The link tests
 * run coroutines against fake servers under a controlled clock, so long waits pass without real
 * time. Failures arrive as exceptions carrying a case, which the fixture turns into values a table
 * can compare.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "ResolveWorld.h"
#include "resolve/RequestLimits.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using Error = StremioResolver::ResolveError;
using Reply = qm::test::FakeHttpServer::Reply;
using Case = Error::Case;

namespace {

using TitleOr = std::variant<std::optional<LibraryTitle>, Case>;

// Forty hexadecimal digits, the length urlInfoHash looks for; a test below cuts it to 39 and adds
// a g to see it refused.
const QString kHash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kTorrentLink = QStringLiteral("https://real-debrid.com/d/AQLMLUQYAW6WF4K2");
// The address the fake service gives for the torrent's link. It names a different title than the
// candidates do, so a test that finds it in a result knows the address came from the service and
// was not put together from the candidate's name.
const QString kDirect = QStringLiteral("https://24-4.download.real-debrid.com/d/KF6PHIW4CTZSY/"
                                       "Harbor.Lights.S01E01.Low.Tide.1080p.WEB-DL.DDP5.1.H.264-FLUX.mkv");

struct LinkTest : test::ResolveWorld {
    // Real-Debrid's torrent of the candidates' film: the film, whose link it gives once downloaded, and
    // its sample.
    void SetUp() override {
        ResolveWorld::SetUp();
        const QString folder = QStringLiteral("/Film.2019.1080p.WEB-DL.x264-GRP/");
        // The torrent goes from file selection to downloaded; a test that wants another course
        // scripts the same torrent id again. The film's 2555505623 bytes are the size later
        // expected in titles and links, which shows that the size is the chosen file's and not the
        // torrent's with its sample.
        rd.scriptTorrent(
            rd.nextTorrentId, {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
            torrentFiles({{folder + QStringLiteral("Film.2019.1080p.WEB-DL.x264-GRP.mkv"), 2555505623},
                          {folder + QStringLiteral("Sample/sample.mkv"), 40000000}},
                         1),
            QStringList{kTorrentLink});
    }
    // Returns the error's case in place of throwing, so one table can hold successes and refusals
    // side by side. An exception of another type is not caught and fails the test.
    std::variant<StremioResolver::ProbeResult, Case> probe(const QString& link) {
        try {
            return drive(resolver().probe(link), clock);
        } catch (const Error& e) {
            return e.errorCase();
        }
    }
    // The hash is present unless a test passes std::nullopt, because Real-Debrid is asked for a
    // torrent by its hash.
    static StreamCandidate candidate(StreamProviderKind provider, bool cached, const QString& url,
                                     std::optional<QString> hash = kHash) {
        StreamCandidate c;
        c.filename = QStringLiteral("Film.2019.1080p.WEB-DL.x264-GRP.mkv");
        c.url = url;
        c.provider = provider;
        c.isCached = cached;
        c.infoHash = std::move(hash);
        return c;
    }
    // The same conversion for a task of another result type. The task is moved into drive because
    // a QCoro task cannot be copied.
    template <typename T> std::variant<T, Case> attempt(QCoro::Task<T> task) {
        try {
            return drive(std::move(task), clock);
        } catch (const Error& e) {
            return e.errorCase();
        }
    }
    int rdRequests() { return rd.server().requestCount(); }
    void downloads(const QJsonArray& entries) {
        rd.server()
            .on("GET", QStringLiteral("/rest/1.0/downloads"))
            .reply(Reply::json(QJsonDocument(entries)));
    }
};

} // namespace

TEST_F(LinkTest, ProbeJudgesWhereALinkLandsAndHowLargeItIs) {
    using Result = std::variant<StremioResolver::ProbeResult, Case>;
    // The address is the one the probe ends on, so for the redirecting /hop the expected path is
    // /film.
    const auto ok = [](const char* path, qint64 size) {
        return Result(StremioResolver::ProbeResult{
            QStringLiteral("http://cdn.example") + QString::fromLatin1(path), size});
    };
    video(QStringLiteral("/film"), 3'000'000'000);
    video(QStringLiteral("/sample"), 52'428'800);
    // The two edges fix the limit: exactly 100000000 bytes is still too small, one byte more
    // passes.
    video(QStringLiteral("/edge"), 100'000'000);
    video(QStringLiteral("/edge1"), 100'000'001);
    cdn.redirect(QStringLiteral("/hop"), QStringLiteral("http://cdn.example/film"));
    // This placeholder is small enough to fail on size as well; the log line checked below shows
    // that it was refused for where the link landed.
    video(QStringLiteral("/videos/downloading_v2.mp4"), 2'000'000);
    cdn.redirect(QStringLiteral("/not-ready"), QStringLiteral("/videos/downloading_v2.mp4"));
    cdn.aliasHost(QStringLiteral("placeholder.example"));
    // At 3 GB this file is over the size limit, so its refusal rests on the landing address alone.
    video(QStringLiteral("/failed.mp4"), 3'000'000'000);
    cdn.redirect(QStringLiteral("/elsewhere"), QStringLiteral("http://placeholder.example/failed.mp4"));
    // These servers refuse HEAD, so the probe asks for the first byte with a ranged GET. Its
    // Content-Range gives the total, 4000000000. A server that ignores the range sends the whole
    // file's length, which serves as well. One that sends a single byte without Content-Range
    // gives no total, and the link is refused.
    cdn.add(QStringLiteral("/no-head"), 4'000'000'000).headStatus = 405;
    auto& ignores = cdn.add(QStringLiteral("/no-head-whole"), 2'000'000'000);
    ignores.headStatus = 501;
    ignores.honoursRange = false;
    auto& oneByte = cdn.add(QStringLiteral("/no-head-one-byte"), 4'000'000'000);
    oneByte.headStatus = 405;
    oneByte.contentRange = false;
    // Here HEAD succeeds but gives no length, so the size comes from a ranged request. If that
    // gives none either, the link is accepted with size -1: an unknown size is not taken as a
    // small one. A size learnt this way still meets the limit, as the file of 50000000 bytes
    // shows.
    cdn.add(QStringLiteral("/no-length"), 3'000'000'000).headLength = false;
    auto& unknown = cdn.add(QStringLiteral("/no-length-anywhere"), 3'000'000'000);
    unknown.headLength = false;
    unknown.contentRange = false;
    cdn.add(QStringLiteral("/no-length-small"), 50'000'000).headLength = false;
    cdn.fail(QStringLiteral("/gone"), 404);
    cdn.fail(QStringLiteral("/busy"), 429);
    cdn.fail(QStringLiteral("/down"), 503);
    cdn.server()
        .on("HEAD", QStringLiteral("/dropped"))
        .reply(Reply::stall(Reply::Behavior::CloseWithoutReply));
    // The order matters: the route set after add replaces the GET answer alone, so HEAD still gets
    // 405 and the fallback request is the one that is cut off.
    cdn.add(QStringLiteral("/no-head-dropped"), 4'000'000'000).headStatus = 405;
    cdn.server()
        .on("GET", QStringLiteral("/no-head-dropped"))
        .reply(Reply::stall(Reply::Behavior::CloseWithoutReply));
    cdn.redirect(QStringLiteral("/no-head-not-ready"), QStringLiteral("/videos/downloading_v2.mp4"));
    cdn.server().on("HEAD", QStringLiteral("/no-head-not-ready")).reply(Reply::withStatus(405));

    // Two kinds of refusal are kept apart. noPlayableStream says the link led to something that is
    // not the film, or is no web link at all; cdnUnavailable says the host gave no usable answer,
    // whether by a 404, 429, 503 or a cut connection. addonLink passes on these same verdicts when
    // Real-Debrid cannot help.
    const std::pair<const char*, Result> cases[] = {
        {"http://cdn.example/film", ok("/film", 3'000'000'000)},
        {"http://cdn.example/sample", Case::noPlayableStream},
        {"http://cdn.example/edge", Case::noPlayableStream},
        {"http://cdn.example/edge1", ok("/edge1", 100'000'001)},
        {"http://cdn.example/hop", ok("/film", 3'000'000'000)},
        {"http://cdn.example/not-ready", Case::noPlayableStream},
        {"http://cdn.example/elsewhere", Case::noPlayableStream},
        {"http://cdn.example/no-head", ok("/no-head", 4'000'000'000)},
        {"http://cdn.example/no-head-whole", ok("/no-head-whole", 2'000'000'000)},
        {"http://cdn.example/no-head-one-byte", Case::noPlayableStream},
        {"http://cdn.example/no-head-dropped", Case::cdnUnavailable},
        // The ranged GET lands on a placeholder.
        {"http://cdn.example/no-head-not-ready", Case::noPlayableStream},
        {"http://cdn.example/no-length", ok("/no-length", 3'000'000'000)},
        {"http://cdn.example/no-length-anywhere", ok("/no-length-anywhere", -1)},
        {"http://cdn.example/no-length-small", Case::noPlayableStream},
        {"http://cdn.example/gone", Case::cdnUnavailable},
        {"http://cdn.example/busy", Case::cdnUnavailable},
        {"http://cdn.example/down", Case::cdnUnavailable},
        {"http://cdn.example/dropped", Case::cdnUnavailable},
        {"not a link", Case::noPlayableStream},
        {"ftp://cdn.example/film", Case::noPlayableStream}, // only web links are probed
        {"file:///etc/passwd", Case::noPlayableStream},
    };
    for (const auto& [link, expected] : cases)
        EXPECT_EQ(probe(QString::fromLatin1(link)), expected) << link;

    EXPECT_TRUE(logged(QStringLiteral("[resolve] probing cdn.example")));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] probe returned 52428800 bytes — too small to be the film")));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] probe returned 50000000 bytes — too small to be the film")));
    EXPECT_TRUE(
        logged(QStringLiteral("[resolve] probe landed on a placeholder: cdn.example downloading_v2.mp4")));
    EXPECT_TRUE(
        logged(QStringLiteral("[resolve] probe landed on a placeholder: placeholder.example failed.mp4")));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] probe got 404 from cdn.example")));
    // The probe reads headers only: one HEAD, then at most one ranged GET of the first byte.
    for (const auto& r : cdn.server().requests())
        EXPECT_TRUE(r.method == "HEAD" || r.header("Range") == "bytes=0-0") << r.method.constData();
    // One GET supplies both the landing address and the size; no second request for the total
    // follows.
    EXPECT_EQ(cdn.count("GET", QStringLiteral("/no-head")), 1);
}

TEST_F(LinkTest, ProbeRequestsWaitTheirWholeDeadlineAndNoLonger) {
    const auto stall = [&](const QByteArray& method, const QString& path) {
        cdn.server().on(method, path).reply(Reply::stall());
    };
    stall("HEAD", QStringLiteral("/head"));
    stall("GET", QStringLiteral("/ranged"));
    // A timeout ends in three ways: the probe throws, while rangeProbe returns a result without a
    // final address and rangeTotal returns nothing. The two helpers leave it to their caller to
    // decide what a missing answer means. runToTimeout is given the limit that the call has to
    // wait out.
    auto head = test::runToTimeout(resolver().probe(QStringLiteral("http://cdn.example/head")), clock.inner,
                                   cdn.server(), requestLimits::linkHead);
    EXPECT_THROW(head.result(), Error);
    auto ranged = test::runToTimeout(rangeProbe(QUrl(QStringLiteral("http://cdn.example/ranged")), env()),
                                     clock.inner, cdn.server(), requestLimits::linkRangeProbe);
    EXPECT_EQ(ranged.result().finalUrl, std::nullopt);
    auto total = test::runToTimeout(rangeTotal(QUrl(QStringLiteral("http://cdn.example/ranged")), env()),
                                    clock.inner, cdn.server(), requestLimits::linkRangeTotal);
    EXPECT_EQ(total.result(), std::nullopt);
    // The calls above are timed against these constants, so a changed constant would move both
    // sides together; the literal values here catch that.
    EXPECT_EQ(requestLimits::linkHead, 25s);
    EXPECT_EQ(requestLimits::linkRangeProbe, 45s);
    EXPECT_EQ(requestLimits::linkRangeTotal, 25s);
}

TEST(ContentRange, TotalAfterTheLastSlash) {
    EXPECT_EQ(contentRangeTotal("bytes 0-0/4000000000"), 4'000'000'000);
    // Spaces and a plus sign around the number are tolerated. A star means the server does not
    // know the total; a total of 0 is treated the same way, and a number too large for 64 bits
    // gives nothing instead of a wrapped value.
    EXPECT_EQ(contentRangeTotal("bytes 0-0/ +12 "), 12);
    EXPECT_EQ(contentRangeTotal("bytes 0-0/*"), std::nullopt);
    EXPECT_EQ(contentRangeTotal("bytes 0-0/0"), std::nullopt);
    EXPECT_EQ(contentRangeTotal("bytes 0-0"), std::nullopt);
    EXPECT_EQ(contentRangeTotal("bytes 0-0/99999999999999999999999"), std::nullopt);
}

TEST(LinkShapes, PlaceholdersAndInfoHashes) {
    // The mark is the folder name videos, whatever its letter case; the singular video is an
    // ordinary path.
    EXPECT_TRUE(isPlaceholderLink(QStringLiteral("https://a.example/Videos/x.mp4")));
    EXPECT_FALSE(isPlaceholderLink(QStringLiteral("https://a.example/video/x.mp4")));
    // The result is in lower case even when the address has capitals, so hashes from differently
    // written addresses compare equal.
    EXPECT_EQ(urlInfoHash(QStringLiteral("https://t.example/resolve/realdebrid/K/") + kHash.toUpper() +
                          QStringLiteral("/null/0/F.mkv")),
              kHash);
    EXPECT_EQ(urlInfoHash(QStringLiteral("https://t.example/") + kHash.left(39) + QStringLiteral("g/x")),
              std::nullopt);
    EXPECT_EQ(urlInfoHash(QStringLiteral("not a url ") + kHash), std::nullopt);
}

TEST_F(LinkTest, DebridDirectOnlyForCometAndUncachedReleases) {
    const QString name = QStringLiteral("Film (2019) {imdb-tt0000001}.mkv");
    // A cached Comet release Real-Debrid has ready: its direct link, size and download page.
    const auto title = attempt(resolver().debridDirect(
        candidate(StreamProviderKind::comet, true, QStringLiteral("https://comet.example/cfg/playback/x")),
        name));
    ASSERT_TRUE(std::holds_alternative<std::optional<LibraryTitle>>(title));
    const auto& t = *std::get<std::optional<LibraryTitle>>(title);
    EXPECT_EQ(t.name, name);
    // Three addresses are kept apart: url is the direct file, rdLink the download page it was made
    // from, and resolveURL the addon's address the candidate came with.
    EXPECT_EQ(t.url, kDirect);
    EXPECT_EQ(t.size, 2555505623);
    EXPECT_EQ(t.sizeVerified, true);
    EXPECT_EQ(t.rdLink, kTorrentLink);
    EXPECT_EQ(t.resolveURL, QStringLiteral("https://comet.example/cfg/playback/x"));
    EXPECT_EQ(t.rdFilename, QStringLiteral("Film.2019.1080p.WEB-DL.x264-GRP.mkv"));
    EXPECT_EQ(t.source, QStringLiteral("stremio"));
    EXPECT_EQ(t.resolvedAt, clock.now());
    // The form body decodes to magnet:?xt=urn:btih: and the hash. The colons, the question mark
    // and the equals sign are escaped because the magnet is itself a form value.
    EXPECT_EQ(rd.server().requests().first().body,
              QByteArray("magnet=magnet%3A%3Fxt%3Durn%3Abtih%3A") + kHash.toLatin1());
    EXPECT_TRUE(logged(QStringLiteral(
        "[resolve] debrid-direct resolved Film.2019.1080p.WEB-DL.x264-GRP.mkv (2555505623 bytes)")));

    // Not tried, without a word: a cached Torrentio row, no hash, no key in the addon.
    const int before = rdRequests();
    // Cleared so that the empty log at the end speaks of the calls below alone.
    lines.clear();
    // True when debridDirect gives up with nullopt, which leaves the caller free to use the
    // addon's link. A thrown error would escape and fail the test, so these checks also show that
    // skipping is no error.
    const auto none = [&](StreamCandidate c, std::optional<QUrl> primary = std::nullopt) {
        return drive(resolver(false, primary).debridDirect(c, name), clock) == std::nullopt;
    };
    EXPECT_TRUE(none(candidate(StreamProviderKind::torrentio, true, QStringLiteral("https://t.example/a"))));
    EXPECT_TRUE(
        none(candidate(StreamProviderKind::mediafusion, true, QStringLiteral("https://m.example/a"))));
    EXPECT_TRUE(none(candidate(StreamProviderKind::torrentio, false, QStringLiteral("https://t.example/a"),
                               std::nullopt)));
    EXPECT_TRUE(none(candidate(StreamProviderKind::comet, true, QStringLiteral("https://c.example/a")),
                     addon(QStringLiteral("sort=size"))));
    EXPECT_EQ(rdRequests(), before);
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(LinkTest, DebridDirectMissesWaitsAndRefusals) {
    // The last status stays, so the torrent does not become ready however long the call waits.
    rd.scriptTorrent(rd.nextTorrentId, {QStringLiteral("downloading")});
    // The hash is left out of the candidate and stands in the address alone, so this also checks
    // that debridDirect takes it from there.
    const auto uncached =
        candidate(StreamProviderKind::torrentio, false,
                  QStringLiteral("https://t.example/resolve/realdebrid/K/") + kHash + QStringLiteral("/x"),
                  std::nullopt);
    const auto cachedComet =
        candidate(StreamProviderKind::comet, true, QStringLiteral("https://c.example/a"));
    const QString name = QStringLiteral("F.mkv");

    // Still downloading: an uncached release waits 45 s, a cached one 2 s.
    const Millis start = clock.monotonic();
    EXPECT_EQ(attempt(resolver().debridDirect(uncached, name)), TitleOr(Case::stillDownloading));
    // The controlled clock makes the wait measurable: at least the full 45 seconds, and less than
    // 4 more for the last round of polling.
    EXPECT_GE(clock.monotonic() - start, 45s);
    EXPECT_LT(clock.monotonic() - start, 49s);
    EXPECT_TRUE(
        logged(QStringLiteral("[resolve] RD still fetching Film.2019.1080p.WEB-DL.x264-GRP.mkv after 45s")));
    // The same status gives an error for the uncached release and nullopt for the cached one,
    // which still has the addon's link to fall back on.
    const Millis cachedStart = clock.monotonic();
    EXPECT_EQ(drive(resolver().debridDirect(cachedComet, name), clock), std::nullopt);
    EXPECT_LT(clock.monotonic() - cachedStart, 5s);
    EXPECT_TRUE(logged(QStringLiteral(
        "[resolve] debrid-direct miss for Film.2019.1080p.WEB-DL.x264-GRP.mkv — falling back to addon url")));

    // 429 is trouble, not a verdict; 404 refuses the release; so does a dead torrent.
    rd.failWith(429);
    EXPECT_EQ(attempt(resolver().debridDirect(uncached, name)), TitleOr(Case::stillDownloading));
    rd.failWith(404);
    lines.clear();
    EXPECT_EQ(attempt(resolver().debridDirect(uncached, name)), TitleOr(Case::noPlayableStream));
    EXPECT_TRUE(logged(QStringLiteral(
        "[resolve] RD refused Film.2019.1080p.WEB-DL.x264-GRP.mkv: RealDebrid returned HTTP 404")));
    // Even a 404 rules out nothing for a cached release: the result is nullopt and the addon's
    // link remains to be tried.
    EXPECT_EQ(drive(resolver().debridDirect(cachedComet, name), clock), std::nullopt);
    // Without lifting the failure the 404 would give the same verdict, and the dead torrent would
    // go untested.
    rd.failWith(std::nullopt);
    rd.scriptTorrent(rd.nextTorrentId, {QStringLiteral("magnet_error")});
    EXPECT_EQ(attempt(resolver().debridDirect(uncached, name)), TitleOr(Case::noPlayableStream));
}

TEST_F(LinkTest, AddonLinkFallsBackToRealDebridOnlyWhenThatHelps) {
    const QString good = video(QStringLiteral("/good"), 3'000'000'000);
    // The entry's download address equals the probed one, which is how its page becomes the third
    // part of the link.
    downloads({QJsonObject{{QStringLiteral("download"), good},
                           {QStringLiteral("link"), QStringLiteral("https://real-debrid.com/d/PAGE")}}});
    EXPECT_EQ(
        drive(resolver().addonLink(candidate(StreamProviderKind::torrentio, true, good)), clock),
        (StremioResolver::StreamLink{good, 3'000'000'000, QStringLiteral("https://real-debrid.com/d/PAGE")}));
    EXPECT_EQ(rd.server().lastRequest().header("Authorization"), QByteArray("Bearer RDTESTKEY"));

    // Too small: the torrent straight from Real-Debrid.
    const QString small = video(QStringLiteral("/small"), 1000);
    // debridDirect passes over a cached Torrentio row, as an earlier test shows; here the same
    // kind of row is taken from Real-Debrid because the probe has already failed. Address, size
    // and page then all come from the torrent.
    EXPECT_EQ(drive(resolver().addonLink(candidate(StreamProviderKind::torrentio, true, small)), clock),
              (StremioResolver::StreamLink{kDirect, 2555505623, kTorrentLink}));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] addon link was a placeholder — took "
                                      "Film.2019.1080p.WEB-DL.x264-GRP.mkv straight from RD")));
    cdn.fail(QStringLiteral("/down"), 503);
    const QString down = QStringLiteral("http://cdn.example/down");
    EXPECT_EQ(drive(resolver().addonLink(candidate(StreamProviderKind::torrentio, true, down)), clock).url,
              kDirect);
    EXPECT_TRUE(logged(QStringLiteral(
        "[resolve] addon link unreachable — took Film.2019.1080p.WEB-DL.x264-GRP.mkv straight from RD")));

    // Real-Debrid cannot help: the probe's own verdict.
    using Result = std::variant<StremioResolver::StreamLink, Case>;
    // With both sides down, the caller gets the verdict of the probe and not Real-Debrid's 503.
    rd.failWith(503);
    EXPECT_EQ(attempt(resolver().addonLink(candidate(StreamProviderKind::torrentio, true, down))),
              Result(Case::cdnUnavailable));
    rd.failWith(std::nullopt);
    // Each of the last two cases removes one thing the fallback needs, first the hash and then the
    // key, so the refusal of the small file stands.
    EXPECT_EQ(
        attempt(resolver().addonLink(candidate(StreamProviderKind::torrentio, true, small, std::nullopt))),
        Result(Case::noPlayableStream));
    EXPECT_EQ(attempt(resolver(false, addon(QStringLiteral("plain")))
                          .addonLink(candidate(StreamProviderKind::torrentio, true, small))),
              Result(Case::noPlayableStream));
}

TEST_F(LinkTest, DownloadPageByTheProbedAddressElseByTheFileName) {
    const QString probed = QStringLiteral("https://1.download.real-debrid.com/d/X/F.mkv");
    const auto entry = [](const char* download, const char* filename, const char* link) {
        QJsonObject o{{QStringLiteral("filesize"), 123},
                      {QStringLiteral("host"), QStringLiteral("real-debrid.com")}};
        if (download) o.insert(QStringLiteral("download"), QString::fromLatin1(download));
        if (filename) o.insert(QStringLiteral("filename"), QString::fromLatin1(filename));
        if (link) o.insert(QStringLiteral("link"), QString::fromLatin1(link));
        return o;
    };
    const auto page = [&] { return drive(resolver().rdLink(probed, QStringLiteral("F.mkv")), clock); };
    const char* p = "https://1.download.real-debrid.com/d/X/F.mkv";
    // The entry matched by name is listed first and still loses: the address is compared over the
    // whole list before the file name counts.
    downloads({entry("https://o/1", "F.mkv", "L-NAME"), entry(p, nullptr, "L-PROBED")});
    EXPECT_EQ(page(), QStringLiteral("L-PROBED"));
    // An entry with the right address but no link is passed over, and the name match takes its
    // place.
    downloads({entry(p, nullptr, nullptr), entry("https://o/1", "F.mkv", "L-NAME")});
    EXPECT_EQ(page(), QStringLiteral("L-NAME"));
    downloads({entry("https://o/1", "G.mkv", "L-OTHER")});
    EXPECT_EQ(page(), std::nullopt);
    EXPECT_EQ(rd.server().lastRequest().rawQuery, QStringLiteral("limit=50"));

    // Any failure leaves the page out: a wrong type, a status, a reply over the cap (and one at it).
    const QByteArray wrongType = R"([{"download":"https://1.download.real-debrid.com/d/X/F.mkv","link":5}])";
    rd.server().on("GET", QStringLiteral("/rest/1.0/downloads")).reply(Reply::json(wrongType));
    EXPECT_EQ(page(), std::nullopt);
    rd.server().on("GET", QStringLiteral("/rest/1.0/downloads")).reply(Reply::withStatus(401));
    EXPECT_EQ(page(), std::nullopt);
    // The padding makes the body exactly as long as wanted: the wanted size minus the lengths of
    // the opening and closing parts. At the cap the reply is read, one byte over it is refused, so
    // the limit is inclusive.
    const QByteArray head = "[{\"filename\":\"F.mkv\",\"link\":\"L-BIG\",\"pad\":\"";
    const QByteArray tail = "\"}]";
    const qint64 cap = requestLimits::realDebridRequest.maxBytes;
    for (qint64 size : {cap, cap + 1}) {
        rd.server()
            .on("GET", QStringLiteral("/rest/1.0/downloads"))
            .reply(Reply::json(head + QByteArray(size - head.size() - tail.size(), 'x') + tail));
        EXPECT_EQ(page(), size == cap ? std::optional(QStringLiteral("L-BIG")) : std::nullopt) << size;
    }
    // The headers arrive and the body does not, so the deadline has to cover reading the body too.
    rd.server()
        .on("GET", QStringLiteral("/rest/1.0/downloads"))
        .reply(Reply::stall(Reply::Behavior::StallAfterHeaders));
    auto stalled = test::runToTimeout(resolver().rdLink(probed, QStringLiteral("F.mkv")), clock.inner,
                                      rd.server(), requestLimits::realDebridRequest.deadline);
    EXPECT_EQ(stalled.result(), std::nullopt);

    // An addon address without a debrid key leaves nothing to ask with: the result is nullopt, and
    // the count shows that no request went out.
    const int before = rd.server().requestCount();
    EXPECT_EQ(
        drive(resolver(false, addon(QStringLiteral("plain"))).rdLink(probed, QStringLiteral("F.mkv")), clock),
        std::nullopt);
    EXPECT_EQ(rd.server().requestCount(), before);
}

namespace {

RDClient::TorrentFile file(qint64 id, const char* path, qint64 bytes) {
    return RDClient::TorrentFile{id, bytes, QString::fromUtf8(path), false};
}

// A season pack as Real-Debrid lists it: the tenth episode is the largest file.
std::vector<RDClient::TorrentFile> seasonPack() {
    // The ids count from 1 while an addon's place counts from 0, so place 2 is id 3. Episodes 4 to
    // 9 are absent, which the test of a lacking episode uses, and the sample and the nfo are there
    // to be passed over.
    return {file(1, "/Show.S02.1080p.WEB-DL-Grp/Show.S02E01.1080p.WEB-DL-Grp.mkv", 1'600'000'000),
            file(2, "/Show.S02.1080p.WEB-DL-Grp/Show.S02E02.1080p.WEB-DL-Grp.mkv", 1'700'000'000),
            file(3, "/Show.S02.1080p.WEB-DL-Grp/Show.S02E03.1080p.WEB-DL-Grp.mkv", 1'400'000'000),
            file(4, "/Show.S02.1080p.WEB-DL-Grp/Show.S02E10.1080p.WEB-DL-Grp.mkv", 2'900'000'000),
            file(5, "/Show.S02.1080p.WEB-DL-Grp/Sample/sample.mkv", 40'000'000),
            file(6, "/Show.S02.1080p.WEB-DL-Grp/Show.S02.nfo", 3'000)};
}

} // namespace

// The file of a torrent to download is the one the addon named (by name, else by its 0-based place:
// the service counts from 1); for an episode, else, the video that names it, never the largest of a
// pack.
TEST(CandidateFile, TheNamedFileElseTheEpisodeNeverTheLargestOfAPack) {
    struct FileCase {
        const char* what;
        const char* filename;
        std::optional<int> fileIndex;
        std::optional<int> season, episode;
        std::vector<RDClient::TorrentFile> files;
        std::optional<qint64> chosen;
    };
    const std::vector<RDClient::TorrentFile> single{file(1, "/Film.2019.1080p.mkv", 2'000'000'000),
                                                    file(2, "/Film.2019.nfo", 3'000'000'000)};
    // Name, place and episode are tried in that order. In the first row they disagree on purpose:
    // the name says id 2, place 3 is id 4 and episode 3 is id 3, and the name wins. Place 5 is the
    // nfo, so there the tenth episode decides. A pack without the episode gives nothing, but a
    // torrent's only video is taken even when its name mentions no episode.
    const FileCase cases[] = {
        {"by name", "Show.S02E02.1080p.WEB-DL-Grp.mkv", 3, 2, 3, seasonPack(), 2},
        {"by place", "stream", 2, 2, 3, seasonPack(), 3},
        {"a place that is no video", "stream", 5, 2, 10, seasonPack(), 4},
        {"the episode of a pack's name", "Show.S02.1080p.WEB-DL-Grp", std::nullopt, 2, 3, seasonPack(), 3},
        {"an episode the pack lacks", "Show.S02.1080p.WEB-DL-Grp", std::nullopt, 2, 5, seasonPack(),
         std::nullopt},
        {"an episode's only video", "Show.S02E03", std::nullopt, 2, 3, single, 1},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        StreamCandidate candidate;
        candidate.filename = QString::fromUtf8(c.filename);
        candidate.fileIndex = c.fileIndex;
        candidate.season = c.season;
        candidate.episode = c.episode;
        // candidateFile returns a function, so the choice can be prepared from the candidate and
        // applied once the torrent's list is known.
        EXPECT_EQ(candidateFile(candidate)(c.files), c.chosen);
    }
}

// A film's file, where the addon named none: the video whose name carries the film's title and year
// (however the name writes them), the best named first; else the one feature-length video of a torrent of
// one film, whatever its name, beside its samples and extras; and none of a torrent of several films none
// of which is named for it.
TEST(CandidateFile, AFilmIsTheVideoNamedForItElseATorrentsOnlyFeature) {
    struct FilmCase {
        const char* what;
        const char* title;
        const char* year;
        std::vector<RDClient::TorrentFile> files;
        std::optional<qint64> chosen;
    };
    // Titles are compared by words, so One equals 1, and accents, dashes and apostrophes do not
    // matter. Where no name fits, a lone feature is taken: files of 3 to 4 GB do not compete when
    // their folder or name marks them as extras, a featurette or a sample, and neither does a 1 GB
    // video beside one of 8 GB. A 90 MB trailer is not picked though its name carries the title
    // and year.
    const FilmCase cases[] = {
        {"a numeral written out, a dash in the title",
         "Mission: Impossible \u2013 Dead Reckoning Part One",
         "2023",
         {file(1, "/MI/Mission.Impossible.Fallout.2018.1080p.mkv", 4'400'000'000),
          file(2, "/MI/Mission.Impossible.Dead.Reckoning.Part.1.2023.1080p.mkv", 5'100'000'000),
          file(3, "/MI/Mission.Impossible.The.Final.Reckoning.2025.1080p.mkv", 6'200'000'000)},
         2},
        {"accents and an apostrophe",
         "Le Fabuleux Destin d'Am\u00e9lie Poulain",
         "2001",
         {file(1, "/Jeunet/Delicatessen.1991.1080p.mkv", 7'000'000'000),
          file(2, "/Jeunet/Le.Fabuleux.Destin.D.Amelie.Poulain.2001.1080p.mkv", 6'000'000'000)},
         2},
        {"the other part a year apart",
         "Harry Potter and the Deathly Hallows: Part 2",
         "2011",
         {file(1, "/HP/Harry.Potter.and.the.Deathly.Hallows.Part.1.2010.1080p.mkv", 9'000'000'000),
          file(2, "/HP/Harry.Potter.and.the.Deathly.Hallows.Part.2.2011.1080p.mkv", 8'000'000'000)},
         2},
        // "Scream VI" is a year after "Scream" and carries its word: a sequel, not the film.
        {"a sequel a year apart",
         "Scream",
         "2022",
         {file(1, "/Scream/Scream.4.2011.1080p.mkv", 4'000'000'000),
          file(2, "/Scream/Scream.VI.2023.1080p.mkv", 5'000'000'000)},
         std::nullopt},
        // A name that carries only part of the title is the film only with its own year: the first film
        // of a duology shares it, a year before.
        {"a duology's film named without its year",
         "Wicked: For Good",
         "2025",
         {file(1, "/Wicked/Wicked.2024.1080p.BluRay.x264-Grp.mkv", 9'000'000'000),
          file(2, "/Wicked/Wicked.For.Good.1080p.WEB-DL.x264-Grp.mkv", 7'000'000'000)},
         2},
        {"a duology's film not named at all",
         "Wicked: For Good",
         "2025",
         {file(1, "/Wicked/Wicked.2024.1080p.BluRay.x264-Grp.mkv", 9'000'000'000),
          file(2, "/Wicked/Part2.1080p.WEB-DL.x264-Grp.mkv", 7'000'000'000)},
         std::nullopt},
        {"two films without a year carrying the title",
         "Wicked",
         "2024",
         {file(1, "/Wicked/Wicked.1080p.BluRay.x264-Grp.mkv", 9'000'000'000),
          file(2, "/Wicked/Wicked.For.Good.1080p.WEB-DL.x264-Grp.mkv", 7'000'000'000)},
         std::nullopt},
        {"several films none named for it", "Film", "2019", seasonPack(), std::nullopt},
        {"a trailer named for it beside unnamed films",
         "Film",
         "2019",
         {file(1, "/Films/a.mkv", 4'000'000'000), file(2, "/Films/b.mkv", 5'000'000'000),
          file(3, "/Films/Film.2019.Trailer.mkv", 90'000'000)},
         std::nullopt},
        {"one film, whatever its name, beside its extras",
         "Film",
         "2019",
         {file(1, "/Film/movie.mkv", 8'000'000'000), file(2, "/Film/Extras/Making of.mkv", 3'500'000'000),
          file(3, "/Film/Film.2019.Featurette.mkv", 3'000'000'000), file(4, "/Film/Sample/x.mkv", 60'000'000),
          file(5, "/Film/movie-sample.mkv", 4'000'000'000)},
         1},
        {"one film beside a larger file that is no video",
         "Film",
         "2019",
         {file(1, "/Film.2019.1080p.mkv", 2'000'000'000), file(2, "/Film.2019.nfo", 3'000'000'000)},
         1},
        {"a film without a year known: one feature",
         "Film",
         "",
         {file(1, "/Film/a.mkv", 8'000'000'000), file(2, "/Film/b.mkv", 1'000'000'000)},
         1},
    };
    for (const FilmCase& c : cases) {
        SCOPED_TRACE(c.what);
        StreamCandidate candidate;
        // This name matches no file in the lists, so the choice falls to the film's title and
        // year.
        candidate.filename = QStringLiteral("Collection");
        candidate.filmTitle = QString::fromUtf8(c.title);
        candidate.filmYear = QString::fromLatin1(c.year);
        EXPECT_EQ(candidateFile(candidate)(c.files), c.chosen);
    }
}

// A name without a year is the film only when its title part, the words before its first technical mark,
// is the film's title and no more: with a number, a numeral or more title words after it (or before it)
// it names another film of the series, and the torrent holds nothing this film plays unless another of
// its videos is the one feature. Swept over what follows the title in a torrent of two feature-length
// videos, the other one unnamed; then the pairs of films seen in the field.
TEST(CandidateFile, AYearlessNameIsTheFilmOnlyWhenItsTitlePartIsTheTitle) {
    struct Named {
        const char* title;
        const char* year;
        const char* name; // the named video, file 1; file 2 is the other one
        const char* other;
        bool film; // file 1 is the pick; otherwise nothing is
    };
    // Frozen.1080p.BluRay has the title part Frozen and is taken; Frozen.II.1080p has Frozen II,
    // one word too many, and is not. In front, a group in brackets, a site or a list number is
    // ignored, but "Rise of the" is read as title. Numbers are compared by value, so III matches
    // 3, and 2012.1080p keeps 2012 as its title part, because the film's own title is that year.
    const Named cases[] = {
        // What follows "Frozen": nothing, technical marks in their writings, the film's year, release
        // words that are no title.
        {"Frozen", "2013", "/F/Frozen.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/Frozen.1080p.BluRay.x264-Grp.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/FROZEN_1080p_WEB.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/frozen - 1080p.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/Frozen (1080p).mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/[Grp] Frozen (1080p).mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/www.Site.org - Frozen.1080p.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/01 - Frozen.1080p.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/Frozen.2013.1080p.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/Frozen.Extended.1080p.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/Frozen.German.1080p.mkv", "/F/gckfz-1080p.mkv", true},
        {"Frozen", "2013", "/F/Frozen.MULTi.1080p.mkv", "/F/gckfz-1080p.mkv", true},
        // A number, a numeral, a number word, more title words, another year.
        {"Frozen", "2013", "/F/Frozen.II.1080p.mkv", "/F/gckfz-1080p.mkv", false},
        {"Frozen", "2013", "/F/Frozen.2.1080p.mkv", "/F/gckfz-1080p.mkv", false},
        {"Frozen", "2013", "/F/Frozen Two.mkv", "/F/gckfz-1080p.mkv", false},
        {"Frozen", "2013", "/F/Frozen.Fever.1080p.mkv", "/F/gckfz-1080p.mkv", false},
        {"Frozen", "2013", "/F/Frozen.II.2019.1080p.mkv", "/F/gckfz-1080p.mkv", false},
        {"Frozen", "2013", "/F/[Grp] Frozen II (1080p).mkv", "/F/gckfz-1080p.mkv", false},
        {"Frozen", "2013", "/F/02 - Frozen.II.1080p.mkv", "/F/gckfz-1080p.mkv", false},
        // The pairs seen: the sequel and the film's own file under another name.
        {"It", "2017", "/It/It.Chapter.Two.1080p.mkv", "/It/Other.mkv", false},
        {"Toy Story", "1995", "/TS/Toy.Story.3.mkv", "/TS/TS1.mkv", false},
        {"Alien", "1979", "/A/Alien.Resurrection.mkv", "/A/Aliens.mkv", false},
        // Title words before the title name another film too.
        {"Planet of the Apes", "1968", "/P/Rise.of.the.Planet.of.the.Apes.mkv", "/P/pota.mkv", false},
        // Titles with numbers, numerals and marks of their own, written otherwise.
        {"Toy Story 3", "2010", "/TS/Toy.Story.III.1080p.mkv", "/TS/TS1.mkv", true},
        {"It Chapter Two", "2019", "/It/It.Chapter.2.1080p.mkv", "/It/Other.mkv", true},
        {"Spider-Man", "2002", "/S/Spiderman.1080p.mkv", "/S/sm.mkv", true},
        {"Alien", "1979", "/A/Alien.Directors.Cut.1080p.mkv", "/A/Aliens.mkv", true},
        {"The French Dispatch", "2021", "/FD/The.French.Dispatch.1080p.mkv", "/FD/fd.mkv", true},
        // Titles that are, or begin with, a year: the title's own year word is no mark of the release.
        {"1917", "2019", "/W/1917.mkv", "/W/Dunkirk.2017.1080p.mkv", true},
        {"2012", "2009", "/F/2012.1080p.BluRay.x264-Grp.mkv", "/F/gckfz-1080p.mkv", true},
        {"2001: A Space Odyssey", "1968", "/S/2001.A.Space.Odyssey.1080p.mkv", "/S/other.mkv", true},
        {"Blade Runner 2049", "2017", "/B/Blade.Runner.2049.mkv", "/B/br.mkv", true},
        // Beside them: another film that begins with the year, and a year in a name that is no title word.
        {"2012", "2009", "/F/2012.Doomsday.mkv", "/F/gckfz-1080p.mkv", false},
        {"Wonder Woman", "2017", "/W/Wonder.Woman.1984.mkv", "/W/ww.mkv", false},
    };
    for (const Named& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " in " + c.name);
        StreamCandidate candidate;
        candidate.filename = QStringLiteral("Collection");
        candidate.filmTitle = QString::fromUtf8(c.title);
        candidate.filmYear = QString::fromLatin1(c.year);
        // The other video is the larger, and both are feature-length. A choice by size would take
        // file 2, and the rule of the only feature cannot apply, so file 1 is chosen by its name
        // or nothing is.
        const std::vector<RDClient::TorrentFile> files{file(1, c.name, 5'000'000'000),
                                                       file(2, c.other, 6'000'000'000)};
        EXPECT_EQ(candidateFile(candidate)(files), c.film ? std::optional<qint64>(1) : std::nullopt);
    }
}

// Comet's uncached row of a season pack names the pack, not the file, and no file place: Real-Debrid is
// asked for the episode's file. A pack without the episode is no release of it.
TEST_F(LinkTest, AnEpisodeOfAPackIsTheFileThatNamesIt) {
    // Series id, season and episode, the form under which the addons list an episode's streams.
    const QString episode = QStringLiteral("tt11280740:2:3");
    cinemeta.setMeta(QStringLiteral("series"), QStringLiteral("tt11280740"),
                     QJsonObject{{QStringLiteral("id"), QStringLiteral("tt11280740")},
                                 {QStringLiteral("name"), QStringLiteral("Severance")},
                                 {QStringLiteral("year"), QStringLiteral("2022–")}});
    // Torrentio lists nothing; Comet, beside it, the real rows.
    const QUrl main = addon(QStringLiteral("realdebrid=") + kRealFormKey);
    registry.setStored({*StreamProvider::comet(kRealFormKey, QStringLiteral("comet.example"), true)});
    torrentio.setStreams(QStringLiteral("series"), episode, {});
    comet.setStreams(QStringLiteral("series"), episode, realFormStreams("comet-severance-all.json"));
    rd.token = kRealFormKey;
    const auto skeleton = drive(SeriesSkeleton::fetch(QStringLiteral("tt11280740"), cinemeta.base()), clock);
    // Resolving puts the season and episode on the candidate found below, and the file choice
    // depends on them; a candidate built by hand would not show that they arrive.
    const auto resolution = drive(resolver(false, main).resolveEpisode(skeleton, std::nullopt, 2, 3), clock);
    const auto pack = std::find_if(resolution.streams.begin(), resolution.streams.end(), [](const auto& c) {
        return c.filename == QLatin1String("Severance.S02.1080p.ATVP.WEB-DL.DDP5.1.H.265-Kitsune");
    });
    ASSERT_NE(pack, resolution.streams.end());
    EXPECT_FALSE(pack->isCached);

    QJsonArray files;
    // These files are called Show and not Severance: the season and episode in the name are enough
    // to find the one to fetch.
    for (const auto& f : seasonPack())
        files.append(QJsonObject{{QStringLiteral("id"), f.id},
                                 {QStringLiteral("path"), f.path},
                                 {QStringLiteral("bytes"), f.bytes},
                                 {QStringLiteral("selected"), 0}});
    rd.scriptTorrent(rd.nextTorrentId,
                     {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")}, files,
                     QStringList{kTorrentLink});
    const QString name =
        QStringLiteral("Severance (2022) {imdb-tt11280740}/Season 02/Severance - s02e03.mkv");
    const auto title = attempt(resolver(false, main).debridDirect(*pack, name));
    ASSERT_TRUE(std::holds_alternative<std::optional<LibraryTitle>>(title));
    // Id 3 is the third episode, at 1.4 GB the smallest of the pack's episodes, so size had no
    // part in the choice.
    EXPECT_EQ(rd.selections, QStringList{QStringLiteral("3")});

    StreamCandidate missing = *pack;
    missing.episode = 5;
    // The first torrent's selection is cleared and a new torrent id scripted, so the empty list at
    // the end can only describe the second attempt.
    rd.selections.clear();
    rd.nextTorrentId = QStringLiteral("TORRENT2");
    rd.scriptTorrent(rd.nextTorrentId, {QStringLiteral("waiting_files_selection")}, files);
    EXPECT_EQ(attempt(resolver(false, main).debridDirect(missing, name)), TitleOr(Case::noPlayableStream));
    EXPECT_TRUE(rd.selections.isEmpty());
    EXPECT_TRUE(loggedPart(QStringLiteral("The release holds no file of this title")));
}
