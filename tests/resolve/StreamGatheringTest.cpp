/*
 * Checks how a resolve gathers stream rows from the addons: whose answer is taken, what is
 * remembered, when remembered rows stand in and when a lack of rows becomes an error. Most cases
 * set replies on the fake addons, run fetchStreams through drive, then judge the rows, log lines,
 * request counts, provider health and cache entry. These live in the fixture and carry over
 * between gathers of one test, so a case that wants the addons asked again must first empty the
 * entry or let it age. The cache ages with cacheClock, while provider health and timeouts follow
 * clock.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "ResolveWorld.h"
#include "resolve/RequestLimits.h"

using namespace qm;
using namespace std::chrono_literals;
using qm::test::drive;
using Error = StremioResolver::ResolveError;
using Reply = qm::test::FakeHttpServer::Reply;
using test::FakeStremioAddon;

namespace {

const QString kFilm = QStringLiteral("tt0100001");

struct GatheringTest : test::ResolveWorld {
    // Builds a new resolver for each call over the fixture's shared cache, health and registry,
    // which is how a later gather can be served what an earlier one stored. Without `primary` the
    // main addon is Torrentio with the key in its configuration.
    std::vector<CachedStream> gather(std::optional<QUrl> primary = std::nullopt) {
        return drive(resolver(false, primary).fetchStreams(QStringLiteral("movie"), kFilm), clock);
    }
    // A Torrentio row without a debrid marker: listed, but not playable through Real-Debrid.
    static QJsonObject plainRow(const QString& release) {
        // The row is made as a cached debrid one and then loses its marker with the new name. It
        // keeps a web link, so the name alone makes it unplayable.
        QJsonObject row =
            FakeStremioAddon::torrentioRow(release, QStringLiteral("1080p"), QStringLiteral("2 GB"), 5, true,
                                           QStringLiteral("http://cdn.example/p2p"));
        row[QStringLiteral("name")] = QStringLiteral("Torrentio\n1080p");
        return row;
    }
    static QJsonArray plainRows(int n) {
        // The numbered file names let a case tell which rows came back and in what order.
        QJsonArray rows;
        for (int i = 0; i < n; ++i)
            rows.append(plainRow(QStringLiteral("Plain.%1.mkv").arg(i)));
        return rows;
    }
    // The link leads to a file of the stated size on the video host. The info hash is the same for
    // every release made here.
    QJsonObject cometRow(const QString& release, bool cached = true) {
        return FakeStremioAddon::cometRow(release, QStringLiteral("1080p"), 2'000'000'000, 9, cached,
                                          QStringLiteral("0123456789abcdef0123456789abcdef01234567"),
                                          video(QStringLiteral("/comet/") + release, 2'000'000'000));
    }
    // The path of a stream request made with the Comet configuration of the uncached retry.
    static QString uncachedCometPath() {
        // The path is taken from the provider itself, because the choice to include uncached
        // releases is part of the configuration in Comet's address. A route set on this exact path
        // therefore counts the retry apart from the ordinary Comet query.
        const auto provider = StreamProvider::comet(kKey, QStringLiteral("comet.example"), false);
        return provider->base.path() + QStringLiteral("stream/movie/") + kFilm + QStringLiteral(".json");
    }
    // Counts from the start of the test and is not reset by a gather, so cases with several rounds
    // compare it with an earlier count. For Comet it includes the uncached retry.
    int streamRequests(FakeStremioAddon& addon) const {
        int n = 0;
        for (const auto& r : addon.server().requests())
            if (r.path.contains(QLatin1String("/stream/"))) ++n;
        return n;
    }
    // Rows an earlier resolve remembered.
    static std::vector<CachedStream> gatheredBefore() {
        // The marker in the name and the web link make this playable under Torrentio's rule, and
        // the /old link tells it from rows the fakes deliver.
        CachedStream row;
        row.name = QStringLiteral("[RD+] Torrentio\n1080p");
        row.url = QStringLiteral("https://cdn.example/old");
        row.filename = QStringLiteral("Film.2019.1080p.mkv");
        row.provider = QStringLiteral("torrentio");
        return {row};
    }
    // A row without a file name becomes an empty string, so the list stays as long as the rows.
    static QStringList names(const std::vector<CachedStream>& rows) {
        QStringList out;
        for (const auto& r : rows)
            out << r.filename.value_or(QString());
        return out;
    }
};

} // namespace

TEST_F(GatheringTest, FirstAnswerWithAPlayableRowWinsAndOnlyPlayableRowsAreRemembered) {
    publishExtras();
    // The nine unplayable rows come first, so the answer must win by holding a playable row
    // anywhere, not by its first one.
    QJsonArray rows = plainRows(9);
    for (int i = 0; i < 3; ++i)
        rows.append(torrentioRow(QStringLiteral("Film.%1.1080p.mkv").arg(i), 2'000'000'000));
    torrentio.setStreams(QStringLiteral("movie"), kFilm, rows);

    const auto first = gather();
    EXPECT_EQ(first.size(), 12u); // the whole answer, unplayable rows too
    EXPECT_EQ(first.back().provider, QStringLiteral("torrentio"));
    // Torrentio's answer was good enough, so the extras were not even asked.
    EXPECT_EQ(streamRequests(comet) + streamRequests(mediafusion), 0);
    EXPECT_TRUE(loggedPart(QStringLiteral("[resolve] movie/tt0100001 Torrentio ok: 12 streams in 0.0s")));

    // One second short of six hours the entry is still fresh; the cases that need a stale one go
    // to seven hours. Of the twelve rows answered only the three playable ones were stored, so
    // only those come back.
    cacheClock.advance(6h - 1s);
    const auto second = gather();
    EXPECT_EQ(names(second),
              (QStringList{QStringLiteral("Film.0.1080p.mkv"), QStringLiteral("Film.1.1080p.mkv"),
                           QStringLiteral("Film.2.1080p.mkv")}));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] movie/tt0100001 cache-fresh 3 streams")));
    EXPECT_EQ(streamRequests(torrentio), 1);
}

TEST_F(GatheringTest, RememberedRowsKeepTheRealDebridKeyOutOfTheCacheFile) {
    // Torrentio's debrid links carry the key in their path.
    torrentio.setStreams(QStringLiteral("movie"), kFilm,
                         {torrentioRow(QStringLiteral("Film.2019.1080p.mkv"), 2'000'000'000)});
    // The key must be in the answered link to begin with, or its absence from the file below would
    // prove nothing.
    const auto answered = gather();
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_TRUE(answered.front().url->contains(kKey));

    // The cache writes on a timer of its own clock, which stands still here, so the write is
    // forced and waited for before the file is read.
    cache->flush();
    cache->waitForPendingWrites();
    QFile file(dir.filePath(QStringLiteral("resolve-cache.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // Finding the release shows that the row really was written, so the missing key is not just
    // the sign of an empty file.
    EXPECT_TRUE(stored.contains("Film.2019.1080p.mkv"));
    EXPECT_FALSE(stored.contains(kKey.toUtf8()));

    // Read back, a row is a working link again, with the key of the moment.
    EXPECT_EQ(gather().front().url, answered.front().url);
    // The expected link is the first answer with only the key exchanged. The same entry must serve
    // both configurations, so a changed key costs no new request: the count stays at 1.
    auto renewed = answered.front().url;
    renewed->replace(kKey, QStringLiteral("NEWKEY"));
    EXPECT_EQ(gather(addon(QStringLiteral("realdebrid=NEWKEY"))).front().url, renewed);
    EXPECT_EQ(streamRequests(torrentio), 1);
}

// With a Comet address as the main addon the key is only inside its configuration: rows served from the
// cache, fresh or remembered after the addons stopped answering, get the user's key back all the same.
TEST_F(GatheringTest, RememberedRowsOfAKeylessMainAddressGetTheUsersKey) {
    const QString episode = QStringLiteral("tt11280740:2:3");
    const QUrl main = StreamProvider::comet(kRealFormKey, QStringLiteral("comet.example"), false)->base;
    registry.setKey(kRealFormKey); // what the settings publish: the key the user entered
    comet.setStreams(QStringLiteral("series"), episode, realFormStreams("comet-severance-all.json"));
    // The main address is passed explicitly, as the default one would bring a key of its own in
    // its configuration.
    auto gatherEpisode = [&] {
        return drive(resolver(false, main).fetchStreams(QStringLiteral("series"), episode), clock);
    };
    const auto answered = gatherEpisode();
    ASSERT_EQ(answered.size(), 6u);

    // Whole rows are compared, links included, so a link that came back without its key would
    // show.
    const auto fresh = gatherEpisode();
    ASSERT_EQ(fresh.size(), 6u);
    EXPECT_EQ(fresh, answered);

    // Seven hours make the entry stale, so Comet is asked again; its 503 then leaves only the
    // remembered rows, which need the key put back on this path as well.
    cacheClock.advance(7h);
    comet.server().onRegex("GET", QStringLiteral(".*/stream/.*")).reply(Reply::withStatus(503));
    EXPECT_EQ(gatherEpisode(), answered);
    EXPECT_TRUE(loggedPart(QStringLiteral("no addon answered — serving 6 remembered streams")));
}

// A MediaFusion link names the service before the info hash (/playback/realdebrid/<infoHash>/…): the hash
// is no key, so the link is remembered and served as the addon sent it, never with the user's key in its
// place.
TEST_F(GatheringTest, RememberedMediaFusionLinksKeepTheirInfoHash) {
    const QString episode = QStringLiteral("tt11280740:2:3");
    // With a key published there is one to put in, so a hash mistaken for a key would come back as
    // a changed link.
    registry.setKey(kKey);
    mediafusion.setStreams(QStringLiteral("series"), episode, realFormStreams("mediafusion-severance.json"));
    const QUrl main(QStringLiteral("http://mediafusion.example/D-bmV2ZXItYS1yZWFsLXNlY3JldA"));
    auto gatherEpisode = [&] {
        return drive(resolver(false, main).fetchStreams(QStringLiteral("series"), episode), clock);
    };
    const auto answered = gatherEpisode();
    ASSERT_EQ(answered.size(), 6u);
    // The form of the link is pinned first: the hash stands right after the service name, where a
    // Torrentio link has the key.
    ASSERT_TRUE(answered.front().url->contains(
        QLatin1String("/realdebrid/28c27031fe7162d732a1c2e209a40bbfcb5fef90/")));
    EXPECT_EQ(gatherEpisode(), answered);
    EXPECT_TRUE(loggedPart(QStringLiteral("cache-fresh 6 streams")));
}

TEST_F(GatheringTest, AFailingAddonIsPassedAndCountedAgainstItsKind) {
    publishExtras();
    // The 503 sends the gathering on to Comet, whose playable row ends it before MediaFusion is
    // asked.
    torrentio.server().onRegex("GET", QStringLiteral(".*/stream/.*")).reply(Reply::withStatus(503));
    comet.setStreams(QStringLiteral("movie"), kFilm, {cometRow(QStringLiteral("Film.2019.1080p.mkv"))});

    const auto rows = gather();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].provider, QStringLiteral("comet"));
    EXPECT_EQ(rows[0].infoHash, QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_EQ(rows[0].bytes, 2'000'000'000);
    // Failures are counted by kind of addon, and Comet's good answer adds none to its own count.
    EXPECT_EQ(health.failures(StreamProviderKind::torrentio), 1);
    EXPECT_EQ(health.failures(StreamProviderKind::comet), 0);
    EXPECT_TRUE(logged(QStringLiteral("[resolve] movie/tt0100001 Torrentio: http 503 after 0.0s")));
    EXPECT_EQ(streamRequests(mediafusion), 0);
}

TEST_F(GatheringTest, BarrenAnswersFromEveryAddonAreAVerdictAndUncachedCometNeedsItsSwitch) {
    struct Case {
        const char* name;
        bool keyInAddon;
        bool cometSwitch;
        bool uncachedCometAsked;
    };
    // The uncached retry needs both a key in the main addon's configuration and the Comet switch.
    // The first two cases take away one of them each, the third has both.
    const Case cases[] = {
        {"no key in the addon", false, true, false},
        {"key, Comet switched off", true, false, false},
        {"key, Comet switched on", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one cache entry and one log. Storing an empty list forgets the title, so
        // the rows of the case before cannot answer this one.
        cache->store({}, QStringLiteral("movie/") + kFilm);
        lines.clear();
        publishExtras(c.cometSwitch);
        torrentio.setStreams(QStringLiteral("movie"), kFilm, plainRows(2));
        comet.setStreams(QStringLiteral("movie"), kFilm, {});
        mediafusion.setStreams(QStringLiteral("movie"), kFilm, {});
        // This route answers only the retry's path; the ordinary Comet query gets the empty list
        // set above. Its hits therefore show whether the retry was made.
        auto& uncached = comet.server().on("GET", uncachedCometPath());
        uncached.reply(Reply::json(QJsonDocument(QJsonObject{
            {QStringLiteral("streams"),
             QJsonArray{cometRow(QStringLiteral("Film.2019.2160p.mkv"), false),
                        FakeStremioAddon::cometRow(QStringLiteral("Notice"), QStringLiteral("4k"), 1, 0, true,
                                                   QString(), QStringLiteral("https://comet.fast"))}}})));

        const auto rows = gather(c.keyInAddon ? addon() : addon(QStringLiteral("sort=size")));
        EXPECT_EQ(uncached.hits(), c.uncachedCometAsked ? 1 : 0);
        if (c.uncachedCometAsked) {
            // Its notice at the placeholder host is no row of the answer.
            EXPECT_EQ(names(rows), QStringList{QStringLiteral("Film.2019.2160p.mkv")});
            EXPECT_TRUE(logged(
                QStringLiteral("[resolve] movie/tt0100001 nothing cached — 1 uncached row(s) from Comet")));
            // The retry's one row is remembered, not the two plain rows Torrentio answered with.
            EXPECT_EQ(cache->anyStreams(QStringLiteral("movie/") + kFilm)->size(), 1u);
        } else {
            // The first answer, stored as it is: the caller may conclude there is no source.
            EXPECT_EQ(names(rows),
                      (QStringList{QStringLiteral("Plain.0.mkv"), QStringLiteral("Plain.1.mkv")}));
            EXPECT_EQ(cache->anyStreams(QStringLiteral("movie/") + kFilm)->size(), 2u);
        }
        // Both main and extra addon are logged as having answered without a playable row, whether
        // or not the retry follows.
        EXPECT_TRUE(
            logged(QStringLiteral("[resolve] movie/tt0100001 Torrentio: 2 streams, none debrid-playable")));
        EXPECT_TRUE(
            logged(QStringLiteral("[resolve] movie/tt0100001 MediaFusion: 0 streams, none debrid-playable")));
    }
}

// MediaFusion's notice ("Invalid MediaFusion configuration.", a video under /static/exceptions/) is no
// release: it neither wins the gathering nor is remembered, so the uncached Comet retry still runs, and it
// is said once a run, in the log and the Activity tab, however many titles bring it.
TEST_F(GatheringTest, AnAddonsNoticeIsNoReleaseAndIsSaidOnce) {
    publishExtras();
    const QString episode = QStringLiteral("tt11280740:2:3");
    const QString key = QStringLiteral("series/") + episode;
    // Between them the three addons bring plain rows, nothing and a notice, so no answer wins and
    // only the uncached Comet retry can supply a release.
    torrentio.setStreams(QStringLiteral("series"), episode, plainRows(2));
    comet.setStreams(QStringLiteral("series"), episode, {});
    mediafusion.setStreams(QStringLiteral("series"), episode,
                           realFormStreams("mediafusion-invalid-config.json"));
    const auto uncachedComet = StreamProvider::comet(kKey, QStringLiteral("comet.example"), false);
    // uncachedCometPath() is made for the film, so the path for an episode is put together here in
    // the same way.
    auto& uncached = comet.server().on("GET", uncachedComet->base.path() + QStringLiteral("stream/series/") +
                                                  episode + QStringLiteral(".json"));
    uncached.reply(Reply::json(QJsonDocument(QJsonObject{
        {QStringLiteral("streams"), QJsonArray{cometRow(QStringLiteral("Show.S02E03.1080p.mkv"), false)}}})));

    const auto gatherEpisode = [&] {
        return drive(resolver().fetchStreams(QStringLiteral("series"), episode), clock);
    };
    EXPECT_EQ(names(gatherEpisode()), QStringList{QStringLiteral("Show.S02E03.1080p.mkv")});
    EXPECT_EQ(uncached.hits(), 1);
    EXPECT_TRUE(
        logged(QStringLiteral("[resolve] ") + key + QStringLiteral(" MediaFusion: only notices in 0.0s")));
    const auto remembered = cache->anyStreams(key);
    // The title must have an entry at all, or the loop would have nothing to read.
    ASSERT_TRUE(remembered);
    for (const auto& row : *remembered)
        EXPECT_FALSE(row.url->contains(QLatin1String("/static/exceptions/")));

    // Forgetting the title makes the second gather ask the addons again. The notice thus arrives
    // twice, while the log line and the Activity entry must stay at one.
    cache->store({}, key);
    gatherEpisode();
    const QString said =
        QStringLiteral("[resolve] MediaFusion sent a notice in place of streams: \"Invalid "
                       "MediaFusion configuration. Delete and reconfigure the addon.\" — its "
                       "configuration needs putting right");
    EXPECT_EQ(lines.count(said), 1);
    ASSERT_EQ(activity.events().size(), 1);
    EXPECT_EQ(activity.events().front().kind, ActivityLog::Event::Kind::Warning);
    EXPECT_EQ(activity.events().front().title, QStringLiteral("MediaFusion configuration"));

    // A notice remembered by an earlier version is no candidate either.
    CachedStream notice;
    // A MediaFusion row needs no more than a web link to be playable, so it is the
    // /static/exceptions/ path that rules this one out.
    notice.url = QStringLiteral("https://mediafusion.example/static/exceptions/invalid_config.mp4");
    notice.provider = QStringLiteral("mediafusion");
    EXPECT_FALSE(isDebridPlayable(notice, StreamProviderKind::mediafusion));
}

// Every addon's error rows are notices, as MediaFusion's are: Torrentio's key error and its siblings (its
// own short videos), Comet's debrid error and its other notices (at its own host, no longer a placeholder
// host). Each is said once, in the Activity tab when the user must put something right; none is a release,
// and a reply of only notices is no answer: nothing is remembered, no verdict that the title has no source
// is given, the title's error says the notice to put right (every time, not only when first said) and
// never that the catalog is busy, and once the key is put right the addon is asked again.
TEST_F(GatheringTest, EveryAddonsErrorRowsAreNoticesAndNeverRemembered) {
    const QString key = QStringLiteral("movie/") + kFilm;
    const auto notice = [](const char* name, const char* text, const char* url) {
        return QJsonObject{{QStringLiteral("name"), QString::fromUtf8(name)},
                           {QStringLiteral("description"), QString::fromUtf8(text)},
                           {QStringLiteral("url"), QString::fromUtf8(url)}};
    };
    // Here the text stands under "title" instead of "description", so a notice must be recognised
    // and quoted from either key.
    QJsonObject torrentioError =
        notice("Torrentio\nRD error", "", "https://torrentio.example/videos/failed_access_v3.mp4");
    torrentioError.remove(QStringLiteral("description"));
    torrentioError.insert(QStringLiteral("title"), QStringLiteral("Invalid RealDebrid ApiKey/Token!"));
    struct Case {
        const char* what;
        // The fake that sends the row; `main` is the address the gather uses, which must lead to
        // the same fake.
        FakeStremioAddon* addon;
        QUrl main;
        QJsonObject row;
        // Given without the "[resolve]" prefix and the closing remark on the configuration, which
        // are added below according to toPutRight.
        QString said;    // what the log says
        bool toPutRight; // an Activity entry
        QString title;   // what the title's error says
    };
    const QUrl cometMain(QStringLiteral("http://comet.example/cfg"));
    // A line break inside a notice becomes a space when it is quoted, as in "Invalid API key.
    // Please check". The last case asks nothing of the user, so it gives no Activity entry and the
    // title keeps the general error text.
    const Case cases[] = {
        {"Torrentio's key error", &torrentio, addon(), torrentioError,
         QStringLiteral("Torrentio sent a notice in place of streams: \"Invalid RealDebrid ApiKey/Token!\""),
         true, QStringLiteral("Torrentio: Invalid RealDebrid ApiKey/Token!")},
        {"a sibling of it", &torrentio, addon(),
         notice("Torrentio\nRD error", "Your RealDebrid subscription has expired",
                "https://torrentio.example/videos/failed_rd_premium_v2.mp4"),
         QStringLiteral(
             "Torrentio sent a notice in place of streams: \"Your RealDebrid subscription has expired\""),
         true, QStringLiteral("Torrentio: Your RealDebrid subscription has expired")},
        {"Comet's debrid error", &comet, cometMain,
         notice("[❌] realdebrid", "realdebrid: Invalid API key.\nPlease check your configuration.",
                "https://comet.example"),
         QStringLiteral(
             "Comet sent a notice in place of streams: \"realdebrid: Invalid API key. Please check your "
             "configuration.\""),
         true, QStringLiteral("Comet: realdebrid: Invalid API key. Please check your configuration.")},
        // Only a search still under way: the catalog is busy indeed.
        {"Comet's search notice", &comet, cometMain,
         notice("[🔄] Comet",
                "First search for this media - More results will be available in a few seconds...",
                "https://comet.example/"),
         QStringLiteral(
             "Comet sent a notice in place of streams: \"First search for this media - More results will "
             "be available in a few seconds...\""),
         false, Error::description(Error::Case::catalogUnavailable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        // Activity entries add up over the cases, so the check below compares with the count at
        // this point.
        const qsizetype entries = activity.events().size();
        cache->store({}, key);
        c.addon->setStreams(QStringLiteral("movie"), kFilm, {c.row});
        // Two rounds, because the two messages differ in how often they appear: the log line once,
        // the error text both times.
        for (int i = 0; i < 2; ++i) { // no answer, and nothing remembered to serve
            try {
                gather(c.main);
                // Reached only if the gather returned rows or an empty verdict instead of
                // throwing.
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.errorCase(), Error::Case::catalogUnavailable);
                EXPECT_EQ(e.description(), c.title);
            }
        }
        EXPECT_FALSE(cache->anyStreams(key));
        // That line is for an addon that answered and had nothing playable; a reply of only
        // notices must not be taken for such an answer.
        EXPECT_FALSE(loggedPart(QStringLiteral("none debrid-playable")));
        const QString said =
            QStringLiteral("[resolve] ") + c.said +
            (c.toPutRight ? QStringLiteral(" — its configuration needs putting right") : QString());
        EXPECT_EQ(lines.count(said), 1);
        EXPECT_EQ(activity.events().size(), entries + (c.toPutRight ? 1 : 0));

        // Remembered rows are served as when the addon is away.
        cache->store(gatheredBefore(), key);
        EXPECT_EQ(names(gather(c.main)), QStringList{QStringLiteral("Film.2019.1080p.mkv")});
        // The remembered row is still there: the notice did not replace it.
        EXPECT_EQ(cache->anyStreams(key)->size(), 1u);

        // The key put right: the next resolve asks again.
        cache->store({}, key);
        const int asked = streamRequests(*c.addon);
        // A row is judged by the rule of the addon that delivered it, so the good one must have
        // that addon's form: a link and a file name for Comet, the debrid marker in the name for
        // Torrentio.
        const QJsonObject good = c.addon == &comet
                                     ? cometRow(QStringLiteral("Film.2019.1080p.mkv"))
                                     : torrentioRow(QStringLiteral("Film.2019.1080p.mkv"), 2'000'000'000);
        c.addon->setStreams(QStringLiteral("movie"), kFilm, {good});
        EXPECT_EQ(names(gather(c.main)), QStringList{QStringLiteral("Film.2019.1080p.mkv")});
        EXPECT_EQ(streamRequests(*c.addon), asked + 1);
    }

    // The main addon's key refused while another addon has nothing for the title: still the notice.
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("movie"), kFilm, {torrentioError});
    mediafusion.setStreams(QStringLiteral("movie"), kFilm, {});
    cache->store({}, key);
    try {
        gather();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), QStringLiteral("Torrentio: Invalid RealDebrid ApiKey/Token!"));
    }
    EXPECT_TRUE(logged(QStringLiteral("[resolve] ") + key +
                       QStringLiteral(" barren, but an addon never answered — not a no-source verdict")));
    // With the extras gone only Torrentio can supply the row expected below.
    registry.setStored({});
    torrentio.setStreams(QStringLiteral("movie"), kFilm,
                         {torrentioRow(QStringLiteral("Film.2019.1080p.mkv"), 2'000'000'000)});

    // A notice an earlier build remembered as the title's answer is no answer either: the addon is asked.
    CachedStream old;
    old.name = QStringLiteral("Torrentio\nRD error");
    old.url = QStringLiteral("https://torrentio.example/videos/failed_access_v3.mp4");
    old.provider = QStringLiteral("torrentio");
    // The entry was stored just now, so its age does not cause the new request; a notice as its
    // only row has to count as nothing remembered.
    cache->store({old}, key);
    const int asked = streamRequests(torrentio);
    EXPECT_EQ(names(gather()), QStringList{QStringLiteral("Film.2019.1080p.mkv")});
    EXPECT_EQ(streamRequests(torrentio), asked + 1);
}

// No extras are published, so Torrentio alone is every addon here.
TEST_F(GatheringTest, EmptyAnswersFromEveryAddonForgetTheTitle) {
    cache->store(gatheredBefore(), QStringLiteral("movie/") + kFilm);
    // Once past its fresh time the entry no longer answers by itself, and Torrentio is asked.
    cacheClock.advance(7h);
    torrentio.setStreams(QStringLiteral("movie"), kFilm, {});
    // An empty list that was properly answered is a verdict: the gather returns without an error
    // and the old row is dropped. Compare an addon that fails to answer, where remembered rows are
    // kept.
    EXPECT_TRUE(gather().empty());
    EXPECT_FALSE(cache->anyStreams(QStringLiteral("movie/") + kFilm));
}

TEST_F(GatheringTest, AnAddonThatNeverAnsweredKeepsBarrenRowsFromBeingAVerdict) {
    // Comet is left out, so the uncached retry cannot supply a row, and MediaFusion is the only
    // extra.
    publishExtras(false);
    torrentio.setStreams(QStringLiteral("movie"), kFilm, plainRows(1));
    // The connection closes without a reply, which counts as no answer, unlike an empty list.
    mediafusion.server()
        .onRegex("GET", QStringLiteral(".*/stream/.*"))
        .reply(Reply::stall(Reply::Behavior::CloseWithoutReply));

    // Torrentio did answer, with one unplayable row. That would be a verdict if MediaFusion had
    // answered too; as it is, the gather must throw, and the plain row must not be stored.
    try {
        gather();
        ADD_FAILURE() << "a verdict without every addon";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorCase(), Error::Case::catalogUnavailable);
    }
    EXPECT_TRUE(loggedPart(QStringLiteral("[resolve] movie/tt0100001 MediaFusion: no response after ")));
    EXPECT_TRUE(logged(QStringLiteral(
        "[resolve] movie/tt0100001 barren, but an addon never answered — not a no-source verdict")));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] movie/tt0100001 no addon answered and never cached")));
    EXPECT_FALSE(cache->anyStreams(QStringLiteral("movie/") + kFilm));

    // Rows remembered last week stand in, and stay as they were.
    cache->store(gatheredBefore(), QStringLiteral("movie/") + kFilm);
    // A week is far past the six hours of freshness, but age does not keep an entry from standing
    // in when no addon answers.
    cacheClock.advance(7 * 24h);
    // Now Torrentio fails as well, while MediaFusion still closes its connections.
    torrentio.server().onRegex("GET", QStringLiteral(".*/stream/.*")).reply(Reply::withStatus(500));
    EXPECT_EQ(gather(), gatheredBefore());
    EXPECT_TRUE(
        logged(QStringLiteral("[resolve] movie/tt0100001 no addon answered — serving 1 remembered streams")));
    // Serving the old rows must not renew their age, or the next resolve would take them for fresh
    // and not ask the addons.
    EXPECT_FALSE(cache->freshStreams(QStringLiteral("movie/") + kFilm));
}

TEST_F(GatheringTest, TrippedKindsAreLeftOutButNeverThePrimaryAlone) {
    publishExtras();
    // Just enough failures to trip the kind, with no success between them.
    for (int i = 0; i < ProviderHealth::kTripThreshold; ++i)
        health.record(StreamProviderKind::comet, false);
    // A new resolver is made each time, so the list reflects provider health at that moment.
    const auto kinds = [&] {
        QStringList out;
        for (const auto& p : resolver().providers())
            out << streamProviderKind::rawValue(p.kind);
        return out;
    };
    EXPECT_EQ(kinds(), (QStringList{QStringLiteral("torrentio"), QStringLiteral("mediafusion")}));
    // Now the other two kinds trip as well. Leaving out every tripped kind would give an empty
    // list, so the primary stays in although it has tripped itself.
    for (auto kind : {StreamProviderKind::torrentio, StreamProviderKind::mediafusion})
        for (int i = 0; i < ProviderHealth::kTripThreshold; ++i)
            health.record(kind, false);
    EXPECT_EQ(kinds(), QStringList{QStringLiteral("torrentio")});
    // Health reads the fixture's clock, not the cache's. Once the trip time has passed, the three
    // kinds are back without a success having been recorded.
    clock.inner.advance(Millis(ProviderHealth::kTripSeconds * 1000));
    EXPECT_EQ(kinds().size(), 3);
}

TEST_F(GatheringTest, RepliesThatAreTooLargeOrWronglyTypedAreNoAnswer) {
    // Goes to a single provider, past the cache and the other addons, and yields nothing when the
    // reply is no answer. "k" is only the label its log lines carry.
    const auto query = [&](const QByteArray& body) {
        torrentio.server().onRegex("GET", QStringLiteral(".*/stream/.*")).reply(Reply::json(body));
        return drive(resolver().queryProvider(StreamProvider::fromUrl(addon()), QStringLiteral("movie"),
                                              kFilm, QStringLiteral("k")),
                     clock);
    };
    const QByteArray head = "{\"streams\":[],\"pad\":\"";
    const qint64 cap = requestLimits::streams(StreamProviderKind::torrentio).maxBytes;
    // Makes a valid reply of exactly `size` bytes. The opening text has 21 bytes and the closing
    // quote and brace 2, so a size of 100 takes 77 fill characters. `size` must be at least 23.
    const auto padded = [&](qint64 size) { return head + QByteArray(size - head.size() - 2, 'x') + "\"}"; };
    // The cap itself is still allowed; one byte more is refused.
    EXPECT_TRUE(query(padded(cap)));
    EXPECT_FALSE(query(padded(cap + 1)));
    // One row with a number for its link spoils the whole reply; it is not read as a list with
    // that row left out.
    EXPECT_FALSE(query(R"({"streams":[{"name":"[RD+] Torrentio","url":42}]})"));
    // The two refused replies count as failures of the addon although they came with status 200,
    // which is also what the log line reports.
    EXPECT_EQ(health.failures(StreamProviderKind::torrentio), 2);
    EXPECT_TRUE(loggedPart(QStringLiteral("[resolve] k Torrentio: http 200 after ")));
}

TEST_F(GatheringTest, EachKindWaitsItsWholeTimeOutAndNoLonger) {
    publishExtras();
    // The extras were published with Comet first and MediaFusion second, so stored() has them in
    // that order. `servers` below must keep the same order, since one index picks both.
    const std::pair<StreamProvider, Millis> cases[] = {
        {StreamProvider::fromUrl(addon()), 30s},
        {registry.stored()[0], 120s},
        {registry.stored()[1], 60s},
    };
    // The headers arrive and the body does not, so the request has been accepted and only the time
    // limit can end it.
    for (FakeStremioAddon* addon : {&torrentio, &comet, &mediafusion})
        addon->server()
            .onRegex("GET", QStringLiteral(".*/stream/.*"))
            .reply(Reply::stall(Reply::Behavior::StallAfterHeaders));
    FakeStremioAddon* servers[] = {&torrentio, &comet, &mediafusion};
    for (int i = 0; i < 3; ++i) {
        const auto& [provider, timeout] = cases[i];
        SCOPED_TRACE(streamProviderKind::rawValue(provider.kind).toStdString());
        // For Torrentio this means still waiting at 29,999 ms and finished at 30,000 ms.
        auto task = test::runToTimeout(
            resolver().queryProvider(provider, QStringLiteral("movie"), kFilm, QStringLiteral("k")),
            clock.inner, servers[i]->server(), timeout);
        // A timeout comes out as no answer, not as an exception, so a gathering can go on to the
        // next addon.
        EXPECT_FALSE(task.result());
    }
}

TEST(DebridPlayable, ByTheKindOfAddonThatDeliveredTheRow) {
    // A null pointer leaves the field unset while "" sets it to an empty string; the table needs
    // both, as neither may count as a link or a file name.
    const auto row = [](const char* name, const char* url, const char* filename) {
        CachedStream r;
        if (name) r.name = QString::fromUtf8(name);
        if (url) r.url = QString::fromUtf8(url);
        if (filename) r.filename = QString::fromUtf8(filename);
        return r;
    };
    struct Case {
        CachedStream row;
        StreamProviderKind kind;
        bool playable;
    };
    const auto T = StreamProviderKind::torrentio, C = StreamProviderKind::comet,
               M = StreamProviderKind::mediafusion;
    // Torrentio rows need a marker in the name, and its case matters: [RD+] passes and [rd+] does
    // not. Comet rows need a file name that is not empty and a link away from Comet's notice host;
    // the same row fails at comet.fast and passes at h.example. MediaFusion rows need only a web
    // link, so a row without name or file name passes.
    const Case cases[] = {
        {row("Torrentio\n[RD download] 1080p", "https://h.example/a", nullptr), T, true},
        {row("[RD+] Torrentio", "https://h.example/a", nullptr), T, true},
        {row("[rd+] Torrentio", "https://h.example/a", nullptr), T, false},
        {row("Torrentio 1080p", "https://h.example/a", nullptr), T, false},
        {row("[RD+] Torrentio", "", nullptr), T, false},
        {row("[RD+] Torrentio", "file:///etc/passwd", nullptr), T, false}, // only web links are played
        {row("[RD⚡] Comet", "https://h.example/a", "Film.mkv"), C, true},
        {row("[RD⚡] Comet", "https://comet.fast/x", "Film.mkv"), C, false},
        {row("[RD⚡] Comet", "https://h.example/a", ""), C, false},
        {row("[RD⚡] Comet", "https://h.example/a", nullptr), C, false},
        {row(nullptr, "https://h.example/a", nullptr), M, true},
        {row(nullptr, "", nullptr), M, false},
        {row(nullptr, nullptr, nullptr), M, false},
    };
    // The rows have no names of their own, so a failure is reported by its place in the table,
    // counted from 0.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(isDebridPlayable(cases[i].row, cases[i].kind), cases[i].playable) << "case " << i;
}

TEST_F(GatheringTest, AnEpisodeIsPlayableByTheRuleOfEachRowsOwnProvider) {
    EpisodeMeta e;
    e.season = 2;
    e.episode = 5;
    // Made anew for each call, so the second one sees the row put into the cache in between.
    const auto playable = [&] {
        return drive(resolver().hasPlayableStream(QStringLiteral("tt0900001"), 2, e), clock);
    };
    torrentio.setStreams(QStringLiteral("series"), QStringLiteral("tt0900001:2:5"), plainRows(3));
    EXPECT_FALSE(playable());
    // The episode is asked for as series id, season and episode joined by colons, below the main
    // addon's configuration.
    EXPECT_EQ(torrentio.server().lastRequest().path,
              QStringLiteral("/realdebrid=RDTESTKEY/stream/series/tt0900001:2:5.json"));

    // A remembered Comet row is judged by the Comet rule although Torrentio is the primary.
    CachedStream row;
    // The row has no name and so no debrid marker: Torrentio's rule would refuse it, while Comet's
    // accepts its link and file name.
    row.url = QStringLiteral("https://h.example/a");
    row.filename = QStringLiteral("Show.S02E05.mkv");
    row.provider = QStringLiteral("comet");
    // Takes the place of whatever the first call left under this title. The entry is fresh, so the
    // plain rows Torrentio would still send do not come into it.
    cache->store({row}, QStringLiteral("series/tt0900001:2:5"));
    EXPECT_TRUE(playable());
}
