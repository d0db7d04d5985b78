#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "engine/NetworkReach.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "resolve/ResolveCache.h"
#include "resolve/StreamProvider.h"
#include "support/ClockDriver.h"
#include "support/FakeEngineControl.h"
#include "support/FakeHttpServer.h"
#include "support/FakePlexServer.h"
#include "support/FakeRealDebrid.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeVideoHost.h"

namespace qm::test {

// A play-intent watcher that only holds the timeline stamp.
class StillWatcher final : public PlayIntentWatching {
  public:
    void start() override {}
    void stop() override {}
};

// An engine supervisor on a temporary data folder and a recording virtual clock, no engine launched, with
// the catalog store, the engines' control APIs and a Plex server with a section on each library folder.
// Its Plex sync passes are counted and, unless `mirrorToPlex` is off, show Plex what the engines would
// serve: each visible entry becomes an item of its folder's section, as a scan would find it.
class PublishWorld : public ::testing::Test {
  protected:
    PublishWorld();
    ~PublishWorld() override;

    static QString filmId(int n) { return QStringLiteral("tt%1").arg(2'000'000 + n); }
    static QString filmName(int n) {
        return QStringLiteral("Film %1 (2001) {imdb-%2}.mkv").arg(n).arg(filmId(n));
    }
    static QString showId(int n) { return QStringLiteral("tt%1").arg(3'000'000 + n); }
    static QString episodeName(int show, int season, int episode);
    static QString episodeKeyOf(int show, int season, int episode);
    // A resolved film or episode in the library.
    LibraryTitle addFilm(int n);
    LibraryTitle addEpisode(int show, int season, int episode);
    // A subscribed (published) collection of the given members.
    CatalogCollection subscribe(int n, const QStringList& members, bool staged,
                                CollectionSource source = CollectionSource::manual());
    // The ids of films first to last.
    static QStringList filmIds(int first, int last);

    // Resolve batches run no publish pass: the collections of each are appended to `batches`.
    void recordBatches();
    QList<QList<QUuid>> batches;

    QStringList logLines() const { return supervisor->log()->lines(); }
    bool logged(const QString& line) const { return logLines().contains(line); }
    int logCount(const QString& start) const;
    StillWatcher& watcher() { return static_cast<StillWatcher&>(*supervisor->intentWatcher()); }

    // Runs the event loop, moving the clock to the end of the next pause whenever nothing waits on the
    // network (every request has a time-out of 8 s or more on the clock; the pauses of this world are
    // shorter, or the follow-up delays), until `done` holds. False when it does not within `limit` of
    // clock time.
    bool runUntil(const std::function<bool()>& done, Millis limit = Millis(3'600'000));
    template <typename T> T run(QCoro::Task<T> task, Millis limit = Millis(3'600'000)) {
        auto started = startTask(std::move(task));
        if (!runUntil([&] { return started.done(); }, limit)) throw std::runtime_error("task did not finish");
        return started.result();
    }
    Millis now() const { return clock.inner.monotonic(); }

    QTemporaryDir dir;
    QString data;
    RecordingClock clock;
    FakeEngineControl engines{&clock};
    FakePlexServer plex{&clock};
    NetworkReach network{false}; // reports only what a test tells it
    QString filmSection;
    QString seriesSection;
    std::shared_ptr<DefaultsStore> defaults;
    std::unique_ptr<SecretStore> secrets;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<LibraryStore> store;
    std::unique_ptr<LogFile> logFile;
    std::unique_ptr<CatalogStore> catalog;
    std::unique_ptr<EngineSupervisor> supervisor;
    int syncPasses = 0;
    bool mirrorToPlex = true;
    // How many films Plex was shown after each sync pass.
    QList<int> filmsShown;
    // Waits runUntil takes for pauses besides its own list (a test that sends no request of that length).
    std::vector<Millis> alsoPauses;

  private:
    void mirror();
};

// The world with what a resolve talks to, on its clock: Cinemeta, Torrentio (at torrentio.example, the
// main addon, with the key in its address), Real-Debrid and a video host (cdn.example). They are the
// supervisor's resolve environment, and the key is the settings' and the provider registry's.
class PublishResolveWorld : public PublishWorld {
  protected:
    static inline const QString kKey = QStringLiteral("RDPASSKEY");

    PublishResolveWorld();
    ~PublishResolveWorld() override;

    // Cinemeta knows "Film <n>" of 2019.
    void knownFilm(int n);
    // A known film the addon lists one cached 1080p release of.
    void goodFilm(int n);
    // The addon fails for it every time.
    void busyFilm(int n);
    // The library name the resolve gives a good film.
    static QString resolvedName(int n) {
        return QStringLiteral("Film %1 (2019) {imdb-%2}.mkv").arg(n).arg(filmId(n));
    }

    FakeStremioAddon cinemeta{&clock.inner};
    FakeStremioAddon torrentio{&clock.inner};
    FakeRealDebrid rd{&clock.inner};
    FakeVideoHost cdn{&clock.inner};
    VirtualClock cacheClock; // apart, so the cache's write timer is never taken for a pause of the world
    ResolveCache cache{dir.filePath(QStringLiteral("resolve-cache.json")), &cacheClock};
    ProviderHealth health{&clock};
    StreamProviderRegistry registry;
};

} // namespace qm::test
