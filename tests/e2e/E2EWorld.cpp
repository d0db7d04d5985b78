/*
 * Runs the program's services and its engines against fake outside services inside one test
 * process. The constructor points the endpoints, environment variables and settings at the fakes
 * and describes the titles, so it has to finish before openProgram; the destructor takes the
 * mounts, leftover processes and endpoints back down. Each title's media is computed from a seed
 * and an offset, so any range can be served or checked without keeping the file. Waiting goes
 * through runUntil, which turns the event loop and moves the shared clock only while no timed work
 * is open. The fakes answer on the same thread, so a step that blocks it would also block the
 * answers it waits for.
 */
#include "E2EWorld.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>

#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "platform/Mount.h"
#include "plex/PlexEndpoints.h"
#include "release/QualityLevel.h"
#include "resolve/ResolveEndpoints.h"
#include "resolvepasses/PassSupport.h"
#include "support/LocalProcesses.h"
#include "support/ReadWhileServing.h"

namespace qm::test {

namespace {

using namespace std::chrono_literals;

constexpr qint64 kSmallestSource = 100'000'000; // the resolver's floor for a film is 100 MB

// A counter-based generator: the same bytes at the same offset, whatever is asked first.
quint64 mix(quint64 x) {
    // The added constant keeps 0 from mapping to 0. Adding, xoring with a right shift and
    // multiplying by an odd number can each be undone in 64 bits, so two different inputs never
    // give the same result. Overflow simply wraps, as the type is unsigned.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A short clip with picture and sound, made once per run.
std::shared_ptr<const QByteArray> makeClip() {
    // The folder goes away with this object at the end of the function, so the clip has to be read
    // into memory before returning.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.mkv"));
    QProcess ffmpeg;
    // Two generated inputs, a test picture of 2 seconds at 10 frames a second (20 frames) and a
    // sine tone, are encoded into one Matroska file.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("testsrc=duration=2:size=160x90:rate=10"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=duration=2"),
                  QStringLiteral("-shortest"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                  QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-f"),
                  QStringLiteral("matroska"), path});
    // waitForFinished also returns false when the program did not start or took longer than 60
    // seconds, so all three failures end in this exception.
    if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
        throw std::runtime_error("ffmpeg could not make the clip: " +
                                 ffmpeg.readAllStandardError().toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the clip cannot be read");
    // The pointer is shared, so the titles' sources and the copies the media host keeps all use
    // one clip in memory.
    return std::make_shared<const QByteArray>(file.readAll());
}

// The engines' ports, four free ones below the range of outgoing connections (a port from that range may
// become the local end of another test program's long connection before the engine listens on it): the
// films engine's control port, the series engine's two above it, and an NFS port for each. All four are
// held until all are picked, so no two of them are the same.
struct EnginePorts {
    quint16 control = 0;
    quint16 filmsNfs = 0;
    quint16 seriesNfs = 0;
};
EnginePorts freeEnginePorts() {
    // Each attempt has its own four servers. When one of them cannot listen, those already
    // listening are closed before the next attempt. On success the numbers are copied out first
    // and the sockets close on return, leaving the ports for the engines to bind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer control;
        QTcpServer seriesControl;
        QTcpServer filmsNfs;
        QTcpServer seriesNfs;
        if (listenBelowOutgoingRange(control, 2) &&
            seriesControl.listen(QHostAddress::LocalHost, quint16(control.serverPort() + 2)) &&
            listenBelowOutgoingRange(filmsNfs) && listenBelowOutgoingRange(seriesNfs))
            return {control.serverPort(), filmsNfs.serverPort(), seriesNfs.serverPort()};
    }
    throw std::runtime_error("no four free engine ports");
}

QString text(const char* s) {
    return QString::fromUtf8(s);
}

// At least two digits: 3 gives "03" and 12 stays "12". A longer number is not cut.
QString pad(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

// The front of a source is the real clip, so that media tools find a playable file; the rest is
// generated filler. The source's size plays no part here, so keeping a range within the file is up
// to the caller.
QByteArray Source::bytes(qint64 offset, qint64 length) const {
    QByteArray out(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) {
        const qint64 at = offset + i;
        if (at < clip->size()) {
            out[i] = clip->at(at);
            continue;
        }
        // One mixed value covers eight bytes: the offset divided by 8 picks the value and the
        // remainder picks the byte in it. Offset 13, for example, uses value 1 shifted right by 40
        // bits. The result depends on the seed and the offset alone, so overlapping reads agree.
        out[i] = char(mix(seed ^ quint64(at >> 3)) >> ((at & 7) * 8));
    }
    return out;
}

// Gives the first reason the tests cannot run here, or nothing when all is in place. An unset
// QM_TEST_DATA is treated like an empty one, and the folder it names must hold both service
// folders.
std::optional<QString> E2EWorld::missingPrerequisite() {
    if (!fuseAvailable())
        return QStringLiteral("FUSE is not available here (/dev/fuse or fusermount3 missing): the library "
                              "folder cannot be mounted");
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        return QStringLiteral("ffmpeg is not installed: the titles' media cannot be made");
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        return QStringLiteral("ffprobe is not installed: Plex's reads of the files cannot be made");
    const QString data = qEnvironmentVariable("QM_TEST_DATA");
    if (data.isEmpty() || !QFileInfo(data + QStringLiteral("/stremio")).isDir() ||
        !QFileInfo(data + QStringLiteral("/realdebrid")).isDir())
        return QStringLiteral("the test data (QM_TEST_DATA) is not there: the outside services' replies "
                              "cannot be served");
    return std::nullopt;
}

// Any text in the variable counts, even "0" or "false"; unset and empty both mean no.
bool E2EWorld::underCI() {
    return !qEnvironmentVariableIsEmpty("CI");
}

E2EWorld::E2EWorld() : sharedClock_(std::make_unique<ScopedSharedClock>(clock)), clip_(makeClip()) {
    // The user's server takes the access token the account lists for it; Discover the account token.
    // The server reads every file it finds, as Plex's scanner does.
    plex.token = QStringLiteral("SERVERTOKEN-") + kServerName;
    plex.readsFiles = true;
    // The account lists the notification server's address for the user's server and its HTTP
    // requests are forwarded to plex, so both have to take the same token.
    notifications.token = plex.token;
    discover.token = account.token;
    notifications.forwardHttpTo(plex.server().port());
    account.addPlayer(QStringLiteral("Living Room TV"));
    account.addServer(kServerName, plex.machineIdentifier,
                      {{account.deadAddress(QStringLiteral("local")), true, false},
                       {notifications.serverURL().toString(), true, false}});
    plexEndpoints::setPlexTV(account.apiBase());
    plexEndpoints::setDiscover(discover.baseURL());
    plexEndpoints::setMetadataProvider(discover.baseURL());
    plexEndpoints::setLocalServerIdentity(
        QUrl(notifications.serverURL().toString() + QStringLiteral("/identity")));

    // These names have to match the addresses set below and the MediaFusion address in the
    // settings further down.
    cinemeta.server().aliasHost(QStringLiteral("cinemeta.example"));
    torrentio.server().aliasHost(QStringLiteral("torrentio.example"));
    comet.server().aliasHost(QStringLiteral("comet.example"));
    mediafusion.server().aliasHost(QStringLiteral("mediafusion.example"));
    resolveEndpoints::setCinemetaBase(QUrl(QStringLiteral("http://cinemeta.example")));
    resolveEndpoints::setCometHost(QStringLiteral("comet.example"));
    resolveEndpoints::setPlaceholderVideoHost(QStringLiteral("placeholder.example"));
    resolveEndpoints::setRealDebridBase(rd.base());
    // Read before it is overwritten, so that the destructor can put it back.
    defaultAddonBase_ = AppConfig::defaultStreamAddonBase();
    AppConfig::setDefaultStreamAddonBase(QStringLiteral("http://torrentio.example/"));
    rd.token = kRdKey;
    // The engine asks Real-Debrid for fresh links itself. A read keeps a file in use (a new release
    // of it waits) for a second, not half a minute.
    qputenv("DMNFS_RD_API_BASE", rd.base().toUtf8());
    // Both variables belong to the whole process. The destructor unsets them, whatever they held
    // before.
    qputenv("DMNFS_IN_USE_MS", "1000");

    // The stream addons list the films the catalog health check asks for.
    for (const QString& id : StreamResolver::healthProbeIds())
        torrentio.setStreams(
            QStringLiteral("movie"), id,
            {FakeStremioAddon::torrentioRow(QStringLiteral("Probe.1994.1080p.WEB-DL.x264-P.mkv"),
                                            QStringLiteral("1080p"), QStringLiteral("2.1 GB"), 40, true,
                                            media.server().url(QStringLiteral("/probe")).toString())});
    describeTitles();

    // The user's settings before the first start: the engines' control and NFS ports are free ones, and
    // MediaFusion is among the user's addons.
    app::AppServices::prepareProcess();
    // The series engine's control port was tried too but is not returned, because it follows from
    // the first one: with 20000 here it is 20002.
    const EnginePorts ports = freeEnginePorts();
    controlPort_ = ports.control;
    filmsNfsPort_ = ports.filmsNfs;
    seriesNfsPort_ = ports.seriesNfs;
    AppConfig settings;
    settings.setControlURLString(QStringLiteral("http://127.0.0.1:%1").arg(controlPort_));
    settings.setMediafusionURL(QStringLiteral("http://mediafusion.example/e2e"));
    settings.setAllowTS(true); // a film out only as a cinema recording is published as one
    settings.setQuality(QualityLevel::balanced);
}

// The order matters: the folders are unmounted while the program still holds its engines, then the
// program goes, then whatever is left is cleared by path. Only after that are the process-wide
// settings put back for the next world.
E2EWorld::~E2EWorld() {
    // Null when the program was never opened or stopProgram has already run.
    if (program_) {
        for (const auto& instance : {program_->engine().movie(), program_->engine().tvInstance()})
            if (instance) Mount::forceUnmountSync(instance->mountpoint);
        program_.reset();
    }
    // Unmounting by path also reaches a mount left behind when no program is held any more.
    Mount::forceUnmountSync(filmsFolder());
    Mount::forceUnmountSync(seriesFolder());
    // Catches engines and mounters that outlived the program. SIGKILL cannot be ignored, so even a
    // stuck process goes.
    for (const pid_t pid : processesRunningFrom(dataFolder()))
        ::kill(pid, SIGKILL);
    qunsetenv("DMNFS_RD_API_BASE");
    qunsetenv("DMNFS_IN_USE_MS");
    AppConfig::setDefaultStreamAddonBase(defaultAddonBase_);
    resolveEndpoints::resetToDefaults();
    plexEndpoints::resetToDefaults();
}

// Fills the fakes and the title lists together, so that a test can compare what the program
// publishes with what was offered. The position in the table matters: the first five films go into
// the catalog and the last two onto the watchlist.
void E2EWorld::describeTitles() {
    struct Film {
        const char* id;
        const char* name;
        const char* year;
        const char* addon;
        const char* kind = "1080p.WEB-DL"; // what the release is
    };
    // The last one is out only as a cinema recording so far.
    const Film films[] = {{"tt1000001", "The Quiet Harbor", "2019", "torrentio"},
                          {"tt1000002", "Northern Lights Express", "2020", "torrentio"},
                          {"tt1000003", "A Garden in Winter", "2018", "torrentio"},
                          {"tt1000004", "Paper Moons", "2021", "torrentio"},
                          {"tt1000005", "The Last Lighthouse", "2017", "mediafusion"},
                          {"tt1000006", "Salt and Cedar", "2022", "torrentio"},
                          {"tt1000007", "The Glass Orchard", "2016", "torrentio", "HDTS"}};
    // Counts on through films (1 to 7) and episodes (8 to 11). Sizes, seeds and paths come from
    // it, so no two titles share a file.
    int n = 0;
    QJsonArray catalog;
    for (const Film& f : films) {
        Title t;
        t.imdbId = text(f.id);
        t.name = text(f.name);
        t.year = text(f.year);
        t.addon = text(f.addon);
        // The first film gives "The.Quiet.Harbor.2019.1080p.WEB-DL.x264-QM.mkv". The name is
        // copied first because replace changes the string it is called on.
        t.release = QStringLiteral("%1.%2.%3.x264-QM.mkv")
                        .arg(QString(t.name).replace(u' ', u'.'), t.year, text(f.kind));
        t.libraryName = QStringLiteral("%1 (%2) {imdb-%3}.mkv").arg(t.name, t.year, t.imdbId);
        cinemeta.setMeta(QStringLiteral("movie"), t.imdbId,
                         {{QStringLiteral("id"), t.imdbId},
                          {QStringLiteral("type"), QStringLiteral("movie")},
                          {QStringLiteral("name"), t.name},
                          {QStringLiteral("year"), t.year},
                          {QStringLiteral("released"), t.year + QStringLiteral("-05-01T00:00:00.000Z")},
                          {QStringLiteral("runtime"), QStringLiteral("1h 52min")}});
        // Has to come before the title is added to a list: serve fills in its resolve path and
        // source, and the lists hold copies.
        serve(t, ++n);
        if (n <= 5) {
            catalog.append(QJsonObject{{QStringLiteral("id"), t.imdbId},
                                       {QStringLiteral("type"), QStringLiteral("movie")},
                                       {QStringLiteral("name"), t.name},
                                       {QStringLiteral("releaseInfo"), t.year}});
            catalogFilms.append(t);
        } else {
            discover.watchlist.append(
                FakePlexDiscover::entry(QStringLiteral("movie"), t.name, t.year.toInt(), 100 + n, t.imdbId));
            watchlistFilms.append(t);
        }
    }
    cinemeta.setCatalog(QStringLiteral("movie"), kFilmsCatalog, catalog);

    QJsonArray videos;
    for (int season = 1; season <= 2; ++season)
        for (int episode = 1; episode <= 2; ++episode) {
            Title t;
            t.imdbId = kShowId;
            t.name = kShowName;
            t.year = kShowYear;
            t.season = season;
            t.episode = episode;
            t.addon = QStringLiteral("torrentio");
            t.release =
                QStringLiteral("Harborlight.S%1E%2.1080p.WEB-DL.x264-QM.mkv").arg(pad(season), pad(episode));
            // All five values are put in by one call, so %1 and %2 can appear twice. Season 1,
            // episode 2 ends in "/Season 01/", the show's name and year, and " - s01e02.mkv".
            t.libraryName = QStringLiteral("%1 (%2) {imdb-%3}/Season %4/%1 (%2) - s%4e%5.mkv")
                                .arg(kShowName, kShowYear, kShowId, pad(season), pad(episode));
            // Season 1, episode 2 is released on 2021-04-01 and season 2, episode 1 on 2022-03-01.
            // The zero before the month is part of the pattern, so this form holds up to episode
            // 7.
            videos.append(QJsonObject{
                {QStringLiteral("id"), QStringLiteral("%1:%2:%3").arg(kShowId).arg(season).arg(episode)},
                {QStringLiteral("season"), season},
                {QStringLiteral("episode"), episode},
                {QStringLiteral("name"), QStringLiteral("Chapter %1").arg(episode)},
                {QStringLiteral("released"),
                 QStringLiteral("202%1-0%2-01T00:00:00.000Z").arg(season).arg(episode + 2)}});
            serve(t, ++n);
            episodes.append(t);
        }
    cinemeta.setMeta(QStringLiteral("series"), kShowId,
                     {{QStringLiteral("id"), kShowId},
                      {QStringLiteral("type"), QStringLiteral("series")},
                      {QStringLiteral("name"), kShowName},
                      {QStringLiteral("year"), kShowYear},
                      {QStringLiteral("videos"), videos}});
    cinemeta.setCatalog(QStringLiteral("series"), kShowsCatalog,
                        {QJsonObject{{QStringLiteral("id"), kShowId},
                                     {QStringLiteral("type"), QStringLiteral("series")},
                                     {QStringLiteral("name"), kShowName}}});
}

// The title's source on the media host, and the one addon row that leads to it. The row's link is the
// addon's resolve address, which sends the player on to the file's current address (as Torrentio sends
// it to Real-Debrid's download host): Torrentio's with the user's key in its path, MediaFusion's with a
// sealed configuration of its own.
void E2EWorld::serve(Title& title, int n) {
    title.resolvePath = title.addon == QLatin1String("mediafusion")
                            ? QStringLiteral("/streaming_provider/sealed-e2e/stream/%1").arg(title.release)
                            : QStringLiteral("/resolve/realdebrid/%1/%2").arg(kRdKey, title.release);
    // Title 1 comes to 100,000,000 + 7,340,033 + 4,099 = 107,344,132 bytes, and each later title
    // is 7,340,033 bytes larger.
    title.source.size = kSmallestSource + qint64(n) * 7'340'033 + 4099; // no multiple of a block
    title.source.clip = clip_;
    title.source.seed = mix(quint64(n));
    // Comes after size, clip and seed are set, because the media host is given a copy of the
    // source as it is at this moment.
    moveSource(title, QStringLiteral("/d/%1/%2").arg(n).arg(title.release));

    const QString link = media.server().url(title.resolvePath).toString();
    // A season above 0 marks an episode, which the addons know as show:season:episode; a film goes
    // by its IMDb id alone.
    const bool episode = title.season > 0;
    const QString type = episode ? QStringLiteral("series") : QStringLiteral("movie");
    const QString id = episode
                           ? QStringLiteral("%1:%2:%3").arg(title.imdbId).arg(title.season).arg(title.episode)
                           : title.imdbId;
    if (title.addon == QLatin1String("mediafusion")) {
        mediafusion.setStreams(type, id,
                               {FakeStremioAddon::mediafusionRow(title.release, QStringLiteral("1080p"),
                                                                 2'100'000'000, 40, true, link)});
        // The other two addons are told to list nothing for this title, so it can be found only
        // through MediaFusion.
        torrentio.setStreams(type, id, {});
        comet.setStreams(type, id, {});
    } else {
        torrentio.setStreams(type, id, {torrentioRow(title)});
    }
}

QJsonObject E2EWorld::torrentioRow(const Title& title) const {
    // The quality is read from the release name, so a row follows the title's current release and
    // resolve path.
    const bool recording = title.release.contains(QLatin1String(".HDTS."));
    return FakeStremioAddon::torrentioRow(
        title.release, recording ? QStringLiteral("HDTS") : QStringLiteral("1080p"), QStringLiteral("2.1 GB"),
        40, true, media.url(title.resolvePath).toString());
}

// Meant for a film whose release name holds ".HDTS.": "The.Glass.Orchard.2016.HDTS.x264-QM.mkv"
// becomes "The.Glass.Orchard.2016.1080p.WEB-DL.x264-QM.mkv". Any other film would keep its name.
void E2EWorld::offerProperRelease(Title& film) {
    offerAnotherRelease(
        film, QString(film.release).replace(QLatin1String(".HDTS."), QLatin1String(".1080p.WEB-DL.")));
}

void E2EWorld::offerAnotherRelease(Title& film, const QString& release) {
    // Built before the title changes, as the row is made from its release and resolve path. The
    // addon then lists the old release next to the new one.
    const QJsonObject current = torrentioRow(film);
    film.release = release;
    film.resolvePath = QStringLiteral("/resolve/realdebrid/%1/%2").arg(kRdKey, film.release);
    // A new seed gives the new release other bytes after the clip, so a read shows which release
    // it came from. The size stays the same.
    film.source.seed = mix(film.source.seed);
    // With no old path to withdraw, moveSource leaves the earlier release's file being served.
    film.source.path.clear();
    moveSource(film, QStringLiteral("/d/other/") + film.release);
    torrentio.setStreams(QStringLiteral("movie"), film.imdbId, {current, torrentioRow(film)});
}

// Gives the file a new address behind an unchanged resolve link: the old address answers 404, the
// new one serves the source, and the redirect leads there. Links already followed go stale, as
// with an expired download.
void E2EWorld::moveSource(Title& title, const QString& path) {
    if (!title.source.path.isEmpty()) media.fail(title.source.path, 404);
    title.source.path = path;
    FakeVideoHost::Video& video = media.add(path, title.source.size);
    // The source is captured by value, so later changes to the title do not alter a file already
    // on offer. The clip inside it is shared, not copied.
    video.content = [source = title.source](qint64 offset, qint64 length) {
        return source.bytes(offset, length);
    };
    media.redirect(title.resolvePath, path);
}

// Counts stream requests over all three addons, leaving out ids that begin with "tt0". An empty id
// matches every path, and a show's id also matches its episodes, whose ids begin with it. The
// count is a running total, so compare the values before and after a step.
int E2EWorld::streamRequests(const QString& imdbId) {
    int n = 0;
    const QString title = imdbId.isEmpty() ? QString() : u'/' + imdbId;
    for (FakeStremioAddon* addon : {&torrentio, &comet, &mediafusion})
        for (const FakeHttpServer::Request& r : addon->server().requests())
            if (r.path.contains(QLatin1String("/stream/")) && !r.path.contains(QLatin1String("/tt0")) &&
                r.path.contains(title))
                ++n;
    return n;
}

QList<Title> E2EWorld::everyTitle() const {
    return catalogFilms + watchlistFilms + episodes;
}

void E2EWorld::startProgram() {
    openProgram();
    run(program_->launch());
}

// Opens the services without launching them. The optional callback runs once, after the opening
// has started and before the event loop is turned for it. program_ is set only when the opening is
// done, so until then helpers that look at it see the earlier value.
void E2EWorld::openProgram(const std::function<void()>& meanwhile) {
    app::AppServices::Setup setup;
    setup.clock = &clock;
    setup.uiTest = false;
    setup.engine.bundledEngine = QStringLiteral(DMNFS_BINARY);
    setup.engine.bundledMounter = QStringLiteral(DMNFS_MOUNT_BINARY);
    setup.engine.movieNfsAddress = QStringLiteral("127.0.0.1:%1").arg(filmsNfsPort_);
    setup.engine.tvNfsAddress = QStringLiteral("127.0.0.1:%1").arg(seriesNfsPort_);
    setup.engine.network = &network;
    auto opening = startTask(app::AppServices::open(std::move(setup)));
    if (meanwhile) meanwhile();
    if (!runUntil([&] { return opening.done(); })) throw std::runtime_error("the services did not open");
    program_ = opening.result();
}

void E2EWorld::stopProgram() {
    program_->stopForQuit();
    program_.reset();
}

// True while a started engine process does not yet accept connections on its control port.
// Starting takes real time, so runUntil holds the clock meanwhile; otherwise the program's waits
// could run out before the engine had a chance to answer.
bool E2EWorld::engineComingUp() const {
    if (!program_) return false;
    for (const auto& instance : {program_->engine().movie(), program_->engine().tvInstance()}) {
        // Only an engine being started is probed: a probe at every turn of the loop flooded a running
        // engine's control port past its limit of open connections, and it refused the program's own.
        if (!instance || instance->state != EngineState::starting || !instance->process ||
            !instance->process->isRunning() || !instance->controlURL)
            continue;
        if (!portAccepts(quint16(instance->controlURL->port()))) return true;
    }
    return false;
}

bool E2EWorld::workUnderWay() {
    // Moves past the sleeps that are finished for good, so later calls do not scan them again.
    // With the first two done and the third open, the index stops at 2.
    while (openSleeps_ < clock.sleeps.size() && clock.sleeps[openSleeps_]->done)
        ++openSleeps_;
    // A sleep that serves as a timeout guards work still going on in real time, so the clock must
    // not jump while one is open. Ordinary sleeps do not count, since they are what the clock is
    // moved for.
    for (std::size_t i = openSleeps_; i < clock.sleeps.size(); ++i)
        if (!clock.sleeps[i]->done && clock.sleeps[i]->timeout) return true;
    return false;
}

std::chrono::milliseconds E2EWorld::realTimeLeft() const {
    // The bound turns the -1 that Qt gives for a deadline without end into 0 as well, so a run
    // needs a finite one.
    return std::chrono::milliseconds(std::max<qint64>(0, runBound_.remainingTime()));
}

// Turns the event loop until `done` holds. `limit` is measured on the test clock and `realBound`
// in real time, never past the time left for the run. Reaching `limit` does not end the wait: the
// clock then stands still and the loop goes on until real time runs out, which is the only way to
// get false.
bool E2EWorld::runUntil(const std::function<bool()>& done, Millis limit,
                        std::optional<std::chrono::milliseconds> realBound) {
    const Millis end = clock.inner.monotonic() + limit;
    QDeadlineTimer deadline(realBound ? std::min(*realBound, realTimeLeft()) : realTimeLeft());
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        // Asked before the deadline is checked, so a condition met on the last turn still counts.
        if (done()) return true;
        if (deadline.hasExpired()) return false;
        if (workUnderWay() || engineComingUp()) continue;
        // Nothing under way: what is queued runs before time moves.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return true;
        if (workUnderWay()) continue;
        std::shared_ptr<RecordingClock::Sleep> next;
        // Finds the open sleep that ends first, not the one that began first: one begun at 10 s
        // for 5 s ends at 15 s and loses to one begun at 12 s for 1 s. On a tie the earlier entry
        // stays.
        for (std::size_t i = openSleeps_; i < clock.sleeps.size(); ++i) {
            const auto& s = clock.sleeps[i];
            if (!s->done && (!next || s->at + s->duration < next->at + next->duration)) next = s;
        }
        // With nobody asleep there is no moment to stop at, so the clock goes straight to the
        // limit.
        if (!next) {
            if (clock.inner.monotonic() < end) clock.inner.advance(end - clock.inner.monotonic());
            continue;
        }
        // Time goes no further than the limit; after that only work outside the clock can still bring
        // `done` about.
        const Millis target = std::min(next->at + next->duration, end);
        // With the clock at 100, a limit of 20 and a sleep due at 150, it moves to 120 and stays
        // there. A sleep already due gives no step, as the clock is never moved back.
        if (target > clock.inner.monotonic()) clock.inner.advance(target - clock.inner.monotonic());
    }
}

QString E2EWorld::dataFolder() const {
    return appSupportFolder();
}
QString E2EWorld::filmsFolder() const {
    return dataFolder() + QStringLiteral("/Library");
}
QString E2EWorld::seriesFolder() const {
    return dataFolder() + QStringLiteral("/Library TV");
}

// The lines belong to the running program, so there are none once it is stopped; take them before
// that if they are needed.
QStringList E2EWorld::supervisorLog() const {
    return program_ ? program_->engine().log()->lines() : QStringList();
}

bool E2EWorld::supervisorLogged(const QString& start) const {
    for (const QString& line : supervisorLog())
        if (line.startsWith(start)) return true;
    return false;
}

// Takes in only what was added to the two logs since the last call. `offset` counts the bytes read
// and `pending` keeps a line whose end has not been written yet. A log that cannot be opened, such
// as one not created yet, is passed over until the next call.
void E2EWorld::readEngineLogs() {
    for (auto [path, tail] : {std::pair{dataFolder() + QStringLiteral("/engine.log"), &filmsLog_},
                              std::pair{dataFolder() + QStringLiteral("/tv/engine.log"), &seriesLog_}}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        if (file.size() < tail->offset) *tail = LogTail(); // a launched engine starts its log afresh
        if (!file.seek(tail->offset)) continue;
        const QByteArray chunk = file.readAll();
        tail->offset += chunk.size();
        tail->pending += chunk;
        const qsizetype end = tail->pending.lastIndexOf('\n');
        if (end < 0) continue;
        // Only whole lines are decoded, so a character split between two reads is not broken. From
        // "a\nb" the line "a" is added and "b" waits for its newline.
        engineLines_ += QString::fromUtf8(tail->pending.left(end)).split(u'\n', Qt::SkipEmptyParts);
        tail->pending.remove(0, end + 1);
    }
}

// Searches the lines gathered so far from both engines, so a line from an earlier start of an
// engine matches as well.
bool E2EWorld::engineLogged(const QString& text) {
    readEngineLogs();
    for (const QString& line : engineLines_)
        if (line.contains(text)) return true;
    return false;
}

void E2EWorld::letTimePass(Millis duration) {
    // The limit equals the duration, so runUntil stops the clock exactly here, waking the sleeps
    // due on the way in order. The exception means real time ran out first.
    const Millis until = clock.inner.monotonic() + duration;
    if (!runUntil([&] { return clock.inner.monotonic() >= until; }, duration))
        throw std::runtime_error("the clock did not get there");
}

QString E2EWorld::logFileText() const {
    // Waits for the log's pending lines to be written; without it the newest ones might not be in
    // the file yet.
    LogFile::shared().waitUntilWritten();
    QFile file(LogFile::shared().fileURL());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

std::optional<QByteArray> E2EWorld::readFile(const QString& path, qint64 offset, qint64 length) {
    // The engine reads from the media host, which answers on this thread. A read still waiting when the
    // run's time is up fails the step with what it read, and is left to its thread.
    return readWhileServing(path, offset, length, realTimeLeft());
}

std::optional<qint64> E2EWorld::fileSize(const QString& path) {
    // A length of -1 asks for the size instead of the contents, and it comes back as decimal text.
    const auto size = readFile(path, 0, -1);
    if (!size) return std::nullopt;
    return size->toLongLong();
}

} // namespace qm::test
