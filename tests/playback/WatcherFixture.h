#pragma once

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "core/ActivityLog.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "platform/SystemWake.h"
#include "platform/Tasks.h"
#include "playback/PlayIntentWatcher.h"
#include "support/ClockDriver.h"
#include "support/FakeEngineControl.h"
#include "support/FakePlexNotifications.h"
#include "support/FakePlexServer.h"

namespace qm::test {

// A notification socket driven by the test: it hands out what the test pushes, records pings (their
// handlers wait for the test) and cancels, and fails its receive once closed from either side.
class ScriptedSocket final : public NotificationSocket {
  public:
    QNetworkRequest request;
    const Clock* clock = nullptr;
    Millis openedAt{0};
    std::optional<Millis> cancelledAt; // the first cancel
    bool resumed = false;
    QList<int> cancels;
    QList<PongHandler> pings;

    void push(const QByteArray& text);
    void pushBinary(const QByteArray& bytes);
    // The server ends the connection.
    void close();
    bool isOpen() const { return !closed_; }

    void resume() override { resumed = true; }
    QCoro::Task<Message> receive(CancelToken token) override;
    void sendPing(PongHandler handler) override { pings.append(std::move(handler)); }
    void cancel(int closeCode) override;

  private:
    std::deque<Message> queue_;
    bool closed_ = false;
    Event arrived_;
};

// The episode resolver as the watcher sees it, answering from the library: an episode without a stream
// is taken (and the call recorded); the next episode is the library's; the on-demand resolve gives what
// the test set.
class FakeEpisodes final : public EpisodeOnDemand {
  public:
    explicit FakeEpisodes(LibraryStore& store) : store_(store) {}
    QList<std::pair<QString, bool>> asked; // resolveIfNeeded(key, nextEpisode) that found no stream
    QStringList resolved;                  // resolve(key)
    std::optional<LibraryTitle> resolveAnswer;
    CatalogStore* catalog = nullptr;

    bool resolveIfNeeded(const QString& episodeKey, bool nextEpisode) override;
    std::optional<LibraryTitle> nextEpisode(const QString& afterKey) const override;
    QCoro::Task<std::optional<LibraryTitle>> resolve(QString playingKey) override;
    CatalogStore* catalogStore() const override { return catalog; }

  private:
    LibraryStore& store_;
};

// A play-intent watcher on a temporary data folder with the fake Plex server (its API and its
// notification websocket on one address), the fake engine control APIs, a recording clock for the
// watcher's own pauses and a clock for request deadlines that never moves (no request times out unless a
// test says so). Sockets come from `sockets` unless a test uses the real ones.
class WatcherFixture : public ::testing::Test {
  protected:
    // A new clock held in a list that is never freed, so the leak checker sees it as kept, not lost.
    template <typename C> static C& kept() {
        static auto* const clocks = new std::vector<std::unique_ptr<Clock>>;
        clocks->push_back(std::make_unique<C>());
        return static_cast<C&>(*clocks->back());
    }

    WatcherFixture();
    ~WatcherFixture() override;

    // Makes the watcher (again) with the fixture's setup; `realSockets` uses QtWebSockets.
    void make(bool realSockets = false);

    // Library names and the server's paths of their files.
    static QString filmName(int n);
    static QString episodeName(int season, int episode);
    QString filmPath(const QString& name) const { return data + QStringLiteral("/Library/") + name; }
    QString seriesPath(const QString& name) const { return data + QStringLiteral("/Library TV/") + name; }
    // The server's item for a library file; its rating key.
    QString addFilmItem(const QString& name);
    QString addEpisodeItem(const QString& name);
    // Stores a library title (with a stream unless `url` is empty).
    void addTitle(const QString& name, const QString& url = QStringLiteral("https://cdn.example/f.mkv"));
    FakePlexServer::Session& play(const QString& ratingKey, const QString& state,
                                  std::optional<qint64> viewOffset, const QString& sessionKey = {});

    // Until no request of the watcher is in flight.
    void settle();
    // Ends the control request a fake engine holds at its time-out, then settles. The time-out counts
    // from when the client hears that the request is on a connection, which can be after the fake has
    // it: the request clock moves only once that limit is waiting on it.
    void timeOutHeldRequest();
    // Moves the watcher's clock on by `by`, stopping at each of its own wake-ups to let what it starts
    // finish.
    void advance(Millis by);
    // The scripted socket opened last (waits for it).
    ScriptedSocket& socket();
    void frame(const QByteArray& text);

    QStringList calls(const QString& engine, const QString& path) const; // their sorted "names" joined
    QList<QJsonObject> bodies(const QString& path) const;
    QList<bool> playbackCalls() const; // "active" of each control/playback, in order
    bool logged(const QString& line) const { return lines.contains(line); }
    int sessionRequests();
    int itemRequests(const QString& ratingKey);

    QTemporaryDir dir;
    QString data;
    // Kept for the life of the process: a control request still in flight when a test ends measures its
    // time-out on them.
    RecordingClock& clock = kept<RecordingClock>();
    VirtualClock& requestClock = kept<VirtualClock>();
    std::shared_ptr<DefaultsStore> defaults;
    std::unique_ptr<SecretStore> secrets;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<LibraryStore> store;
    std::unique_ptr<ActivityLog> activity;
    FakePlexServer plex{&requestClock};
    FakePlexNotifications notifications;
    FakeEngineControl engines{&requestClock};
    SystemWake wake;
    QString filmSection;
    QString seriesSection;
    std::shared_ptr<FakeEpisodes> episodes;
    QStringList lines;
    QList<std::shared_ptr<ScriptedSocket>> sockets;
    QList<QSet<QString>> watched;
    std::unique_ptr<PlayIntentWatcher> watcher;
};

} // namespace qm::test
