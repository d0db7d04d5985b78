/*
 * Runs a play-intent watcher against fakes and lets a test move time by hand. The constructor
 * builds settings, library and fake servers first and the watcher last, because the watcher is
 * handed plain pointers to them. A test then fills the library and the fake Plex server, pushes
 * frames into a scripted socket and reads back what reached the engines. Pauses and request
 * deadlines run on separate clocks, and settle() uses the second one to tell when requests have
 * ended.
 */
#include "WatcherFixture.h"

#include <QJsonArray>

#include "core/ImdbIds.h"
#include "engine/EngineStatusClient.h"
#include "support/RunTask.h"

namespace qm::test {

// ---- ScriptedSocket

void ScriptedSocket::push(const QByteArray& text) {
    queue_.push_back({Message::Kind::text, text});
    arrived_.set();
}

void ScriptedSocket::pushBinary(const QByteArray& bytes) {
    queue_.push_back({Message::Kind::data, bytes});
    arrived_.set();
}

// Leaves the queue alone, so messages pushed before the close are still handed out before
// receive() throws.
void ScriptedSocket::close() {
    closed_ = true;
    arrived_.set();
}

QCoro::Task<NotificationSocket::Message> ScriptedSocket::receive(CancelToken token) {
    for (;;) {
        // The queue is checked before closed_, which gives pending messages precedence over the
        // end of the connection.
        if (!queue_.empty()) {
            Message m = queue_.front();
            queue_.pop_front();
            co_return m;
        }
        if (closed_) throw Closed();
        // A set event would end the next wait at once and make this loop spin, so it is replaced
        // by a new one. Nothing suspends between the queue check and the wait, so a push from the
        // same thread cannot be missed.
        if (arrived_.isSet()) arrived_ = Event();
        const Event arrived = arrived_;
        co_await arrived.wait(token);
    }
}

// Unlike close(), drops what is still queued, so the next receive() throws Closed instead of
// delivering old messages. Each close code is recorded, but the time only for the first cancel and
// only if a clock was given.
void ScriptedSocket::cancel(int closeCode) {
    if (!cancelledAt && clock) cancelledAt = clock->monotonic();
    cancels.append(closeCode);
    queue_.clear();
    close();
}

// ---- FakeEpisodes

bool FakeEpisodes::resolveIfNeeded(const QString& episodeKey, bool nextEpisode) {
    // An unknown key and an episode that already has a stream both give false and are not
    // recorded.
    const auto title = store_.titlesByEpisodeKey().constFind(episodeKey);
    if (title == store_.titlesByEpisodeKey().cend() || !title->url.isEmpty()) return false;
    asked.append({episodeKey, nextEpisode});
    return true;
}

std::optional<LibraryTitle> FakeEpisodes::nextEpisode(const QString& afterKey) const {
    const auto parts = parseEpisodeKey(afterKey);
    if (!parts) return std::nullopt;
    // Returns the first later episode in the order the store lists the series, so that order
    // decides which one is next. After season 1 episode 3, season 2 episode 1 qualifies by its
    // season alone, although its episode number is lower.
    for (const LibraryTitle& title : store_.titlesBySeries().value(parts->seriesId))
        if (title.season > parts->season || (title.season == parts->season && title.episode > parts->episode))
            return title;
    return std::nullopt;
}

QCoro::Task<std::optional<LibraryTitle>> FakeEpisodes::resolve(QString playingKey) {
    resolved.append(playingKey);
    co_return resolveAnswer;
}

// ---- WatcherFixture

WatcherFixture::WatcherFixture() : data(dir.path() + QStringLiteral("/data")) {
    QDir().mkpath(data + QStringLiteral("/Library"));
    QDir().mkpath(data + QStringLiteral("/Library TV"));
    defaults = std::make_shared<DefaultsStore>(dir.path() + QStringLiteral("/settings.json"));
    secrets = std::make_unique<SecretStore>(nullptr, dir.path() + QStringLiteral("/secrets.json"));
    config = std::make_unique<AppConfig>(defaults, *secrets);
    config->setControlURLString(engines.controlURL().toString());
    config->setToken(plex.token);
    notifications.token = plex.token;
    // Plain HTTP requests to the notification server are passed on to the fake Plex server, so the
    // single address set as the PMS URL serves both.
    notifications.forwardHttpTo(plex.server().port());
    config->setPmsURLString(notifications.serverURL().toString());
    store = std::make_unique<LibraryStore>(dir.path() + QStringLiteral("/library.json"), clock);
    activity = std::make_unique<ActivityLog>(std::nullopt, clock);
    filmSection = plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"),
                                  {data + QStringLiteral("/Library")});
    seriesSection = plex.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"),
                                    {data + QStringLiteral("/Library TV")});
    episodes = std::make_shared<FakeEpisodes>(*store);
    make();
}

WatcherFixture::~WatcherFixture() {
    // The watcher goes first, so nothing it does while being destroyed can come after the playback
    // flag is cleared for the next test.
    watcher.reset();
    setPlaybackActive(false);
}

void WatcherFixture::make(bool realSockets) {
    // The old watcher is destroyed before its successor is built, so two never share the store and
    // the engines. The recorded lines, sockets and watched sets are not cleared and run on across
    // watchers.
    watcher.reset();
    PlayIntentWatcher::Setup setup;
    setup.config = config.get();
    setup.store = store.get();
    setup.log = [this](const QString& line) { lines.append(line); };
    setup.episodeResolver = episodes;
    setup.clock = &clock;
    setup.requestClock = &requestClock;
    setup.dataFolder = data;
    setup.activity = activity.get();
    setup.wake = &wake;
    if (!realSockets)
        setup.openSocket = [this](const QNetworkRequest& request) {
            // Ownership is shared with the fixture's list, so a test can still inspect a socket
            // after the watcher has let go of it.
            auto socket = std::make_shared<ScriptedSocket>();
            socket->request = request;
            socket->clock = &clock;
            socket->openedAt = clock.monotonic();
            sockets.append(socket);
            return socket;
        };
    watcher = std::make_unique<PlayIntentWatcher>(std::move(setup));
    watcher->onWatching = [this](const QSet<QString>& names) { watched.append(names); };
}

// For n = 5 this gives "Film 5 (2019) {imdb-tt1000005}.mkv", so different numbers give different
// ids.
QString WatcherFixture::filmName(int n) {
    return QStringLiteral("Film %1 (2019) {imdb-tt%2}.mkv").arg(n).arg(1000000 + n);
}

QString WatcherFixture::episodeName(int season, int episode) {
    // Both uses of %1 are filled by the first arg(). Season 1, episode 2 ends in "Season
    // 01/Signals (2020) - s01e02.mkv".
    return QStringLiteral("Signals (2020) {imdb-tt7000001}/Season %1/Signals (2020) - s%1e%2.mkv")
        .arg(season, 2, 10, QLatin1Char('0'))
        .arg(episode, 2, 10, QLatin1Char('0'));
}

QString WatcherFixture::addFilmItem(const QString& name) {
    const QString key = plex.addItem(filmSection, filmPath(name));
    plex.item(key)->duration = 6'000'000;
    return key;
}

QString WatcherFixture::addEpisodeItem(const QString& name) {
    const QString key = plex.addItem(seriesSection, seriesPath(name));
    plex.item(key)->duration = 2'400'000;
    return key;
}

void WatcherFixture::addTitle(const QString& name, const QString& url) {
    LibraryTitle title;
    title.name = name;
    title.url = url;
    // Only a name that yields an episode key gets series fields; a film keeps their defaults.
    if (const auto key = episodeKey(name)) {
        const auto parts = parseEpisodeKey(*key);
        title.seriesImdbId = parts->seriesId;
        title.season = parts->season;
        title.episode = parts->episode;
    }
    store->upsert(title);
}

FakePlexServer::Session& WatcherFixture::play(const QString& ratingKey, const QString& state,
                                              std::optional<qint64> viewOffset, const QString& sessionKey) {
    FakePlexServer::Session session;
    // Without a given key, the first session gets 40 and the second 41.
    session.sessionKey = sessionKey.isEmpty() ? QString::number(40 + plex.sessions.size()) : sessionKey;
    session.ratingKey = ratingKey;
    session.state = state;
    session.viewOffset = viewOffset;
    plex.sessions.append(session);
    // The reference points into the session list, so a later play() may invalidate it.
    return plex.sessions.last();
}

void WatcherFixture::settle() {
    // Runs first because a delivered answer may start another request, which the wait below then
    // sees as a sleeper on the request clock.
    QCoreApplication::processEvents(); // answers handed over through the event loop
    ASSERT_TRUE(spinUntil([&] { return requestClock.sleeperCount() == 0; })) << "a request never ended";
}

void WatcherFixture::timeOutHeldRequest() {
    // The request clock stands still until here, so the held request's limit falls exactly this
    // far from now.
    const Millis at = requestClock.monotonic() + Millis(EngineStatusClient::kCommandTimeoutMs);
    ASSERT_TRUE(limitSleepsUntil(requestClock, at)) << "the held request's time-out never started";
    requestClock.advance(at - requestClock.monotonic());
    settle();
}

void WatcherFixture::advance(Millis by) {
    const Millis target = clock.monotonic() + by;
    // Lets running requests finish first, so that pauses they lead to are pending before the loop
    // looks for them.
    settle();
    for (;;) {
        const auto next = clock.pendingPause(Millis::max());
        // A pause ending exactly at the target is still run. With back-to-back pauses of 4 s and a
        // move of 10 s, the clock stops at 4, 8 and then 10, so each new pause starts from its
        // true time.
        if (!next || next->at + next->duration > target) break;
        clock.inner.advance(next->at + next->duration - clock.monotonic());
        settle();
    }
    clock.inner.advance(target - clock.monotonic());
    settle();
}

ScriptedSocket& WatcherFixture::socket() {
    EXPECT_TRUE(spinUntil([&] { return !sockets.isEmpty(); }));
    return *sockets.last();
}

void WatcherFixture::frame(const QByteArray& text) {
    socket().push(text);
    settle();
}

// Gives one entry per request to that engine, in call order. Names "a" and "b" become "a|b" in the
// order the body holds them, and a body without names gives an empty string.
QStringList WatcherFixture::calls(const QString& engine, const QString& path) const {
    QStringList out;
    for (const auto& call : engines.callsTo(path)) {
        if (call.engine != engine) continue;
        QStringList names;
        for (const auto& name : call.body.value(QStringLiteral("names")).toArray())
            names.append(name.toString());
        out.append(names.join(u'|'));
    }
    return out;
}

// Covers calls to all engines together, unlike calls().
QList<QJsonObject> WatcherFixture::bodies(const QString& path) const {
    QList<QJsonObject> out;
    for (const auto& call : engines.callsTo(path))
        out.append(call.body);
    return out;
}

QList<bool> WatcherFixture::playbackCalls() const {
    QList<bool> out;
    for (const auto& call : engines.callsTo(QStringLiteral("control/playback")))
        out.append(call.body.value(QStringLiteral("active")).toBool());
    return out;
}

int WatcherFixture::sessionRequests() {
    return int(plex.server().requestsTo(QStringLiteral("/status/sessions")).size());
}

int WatcherFixture::itemRequests(const QString& ratingKey) {
    return int(plex.server().requestsTo(QStringLiteral("/library/metadata/") + ratingKey).size());
}

} // namespace qm::test
