#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "app/AppServices.h"
#include "engine/NetworkReach.h"
#include "support/ClockDriver.h"
#include "support/FakePlexAccount.h"
#include "support/FakePlexDiscover.h"
#include "support/FakePlexNotifications.h"
#include "support/FakePlexServer.h"
#include "support/FakeRealDebrid.h"
#include "support/FakeStremioAddon.h"
#include "support/FakeVideoHost.h"
#include "support/RunTask.h"

namespace qm::test {

// One title's source file on the media host: a short clip made by ffmpeg, then bytes of its own up to
// the size of a film (the resolver takes nothing smaller than 100 MB for a film). Never held whole.
struct Source {
    QString path; // on the media host
    qint64 size = 0;
    std::shared_ptr<const QByteArray> clip;
    quint64 seed = 0;

    QByteArray bytes(qint64 offset, qint64 length) const;
};

// A title the world's outside services know.
struct Title {
    QString imdbId;
    QString name;
    QString year;
    QString release;     // the release name the addon lists
    QString addon;       // the one stream addon that lists it: "torrentio" or "mediafusion"
    QString resolvePath; // on the media host: the addon's link, which redirects to the source
    int season = 0;      // an episode: its season and number
    int episode = 0;
    QString libraryName; // the file the library holds it as
    Source source;
};

// Everything the program talks to, on 127.0.0.1: the Plex account service, Discover, the user's Plex
// Media Server (its API and its notification websocket on one address; its sections read the real
// mounted library folders), Cinemeta, the three stream addons under their host names, Real-Debrid and a
// media host serving each title's source with Range. The program itself runs as AppServices on the
// test process's data folder, with this build's engine and FUSE mounter, on one recording virtual
// clock that is also the process's shared clock.
//
// What the outside services hold: a catalog of five films and a catalog of one show of two seasons on
// Cinemeta, and two films on the user's watchlist; each title has one cached release on one addon (one
// film only on MediaFusion, one only as a cinema recording, which the user's settings allow), and its own
// source.
class E2EWorld {
  public:
    static inline const QString kRdKey = QStringLiteral("RDE2EKEY0123456789");
    static inline const QString kServerName = QStringLiteral("Harbour Media");
    static inline const QString kShowId = QStringLiteral("tt2000001");
    static inline const QString kShowName = QStringLiteral("Harborlight");
    static inline const QString kShowYear =
        QStringLiteral("2021\u2013"); // as Cinemeta writes a running show's
    static inline const QString kFilmsCatalog = QStringLiteral("top");
    static inline const QString kShowsCatalog = QStringLiteral("top");

    // Why the world cannot run here (no FUSE, no ffmpeg or ffprobe, no test data), or none.
    static std::optional<QString> missingPrerequisite();
    // Whether this run is one whose result counts (the environment variable CI is set): there a missing
    // prerequisite fails the run instead of skipping it.
    static bool underCI();

    E2EWorld();
    ~E2EWorld();
    E2EWorld(const E2EWorld&) = delete;
    E2EWorld& operator=(const E2EWorld&) = delete;

    // ---- the program
    // Opens the services on the data folder and runs the launch bootstrap to its end.
    void startProgram();
    // Opens the services only: the launch bootstrap is left to whoever runs the program (its window).
    // `meanwhile` runs once the opening is under way, as the program makes its window while its stores
    // are read.
    void openProgram(const std::function<void()>& meanwhile = {});
    // What quitting does, then the services go (engines keep running, as when the program ends).
    void stopProgram();
    app::AppServices& program() const { return *program_; }
    bool programRuns() const { return program_ != nullptr; }

    // ---- time
    // The real time the whole run may take, inside ctest's limit for it (600 s, 2400 s under the
    // sanitizers), so that a wait that runs out still says what it waited for. Every wait draws on it,
    // none has a real-time bound of its own: a busy machine is slow at every step, and a step that needs
    // longer there is no failure as long as the run ends in time.
    static constexpr std::chrono::seconds kRunBound{kSlowBuild == 1 ? 560 : 2360};
    // What is left of it.
    std::chrono::milliseconds realTimeLeft() const;

    // Runs the event loop until `done` holds. Whenever nothing is under way (no request in flight, no
    // child process, no engine still coming up) the clock moves to the next sleep, so the program's
    // pauses and loops go by as they would, but never past `limit` from now. False when `done` does
    // not hold within `realBound` of real time, or before the run's real time is up.
    bool runUntil(const std::function<bool()>& done, Millis limit = Millis(3'600'000),
                  std::optional<std::chrono::milliseconds> realBound = std::nullopt);
    // Lets the program run for that long on the clock.
    void letTimePass(Millis duration);
    template <typename T> T run(QCoro::Task<T> task, Millis limit = Millis(3'600'000)) {
        auto started = startTask(std::move(task));
        if (!runUntil([&] { return started.done(); }, limit)) throw std::runtime_error("task did not finish");
        return started.result();
    }

    // ---- what the user sees
    QString dataFolder() const;
    QString filmsFolder() const; // the mounted library folders
    QString seriesFolder() const;
    // The supervisor's log: its own lines, the engines' (tailed from their logs) and the watcher's.
    QStringList supervisorLog() const;
    bool supervisorLogged(const QString& start) const;
    // A line of either engine's own log file holding the text, read from the files themselves: the
    // program's tail of them goes by its clock, which a wait may have moved to its limit, and keeps only
    // the newest lines.
    bool engineLogged(const QString& text);
    // The program's log file as written so far.
    QString logFileText() const;
    // Reads a file's bytes (or its size, with length < 0) on a worker thread while the event loop
    // serves the media host the engine reads from.
    std::optional<QByteArray> readFile(const QString& path, qint64 offset, qint64 length);
    std::optional<qint64> fileSize(const QString& path);

    // ---- the outside world
    QList<Title> catalogFilms;
    QList<Title> watchlistFilms;
    QList<Title> episodes;
    QList<Title> everyTitle() const;
    // The source moves to another address on the media host; the old one answers 404 and the addon's
    // link sends players to the new one.
    void moveSource(Title& title, const QString& path);
    // The film's own release comes out beside its cinema recording, with a source of its own.
    void offerProperRelease(Title& film);
    // Another release of the film comes out beside the one it has (`film` becomes it), with a source of
    // its own.
    void offerAnotherRelease(Title& film, const QString& release);
    // Stream requests the addons had for the world's titles (the catalog health check's films aside), or
    // for one title.
    int streamRequests(const QString& imdbId = {});

    RecordingClock& clock = keptClock();
    FakePlexServer plex{&clock};
    FakePlexNotifications notifications;
    FakePlexAccount account{&clock};
    FakePlexDiscover discover{&clock};
    FakeStremioAddon cinemeta{&clock};
    FakeStremioAddon torrentio{&clock};
    FakeStremioAddon comet{&clock};
    FakeStremioAddon mediafusion{&clock};
    FakeRealDebrid rd{&clock};
    FakeVideoHost media{&clock};
    // The computer's network as the program sees it: online unless a step says otherwise.
    NetworkReach network{false};

  private:
    void describeTitles();
    void serve(Title& title, int n);
    QJsonObject torrentioRow(const Title& title) const;
    bool workUnderWay();
    bool engineComingUp() const;

    std::unique_ptr<ScopedSharedClock> sharedClock_;
    std::unique_ptr<app::AppServices> program_;
    std::shared_ptr<const QByteArray> clip_;
    quint16 controlPort_ = 0;
    quint16 filmsNfsPort_ = 0;
    quint16 seriesNfsPort_ = 0;
    QString defaultAddonBase_;
    std::size_t openSleeps_ = 0; // every sleep before it has ended
    QDeadlineTimer runBound_{kRunBound};
    // Each engine log read so far: where the next read starts, and the start of a line not yet ended.
    struct LogTail {
        qint64 offset = 0;
        QByteArray pending;
    };
    LogTail filmsLog_, seriesLog_;
    QStringList engineLines_; // every whole line of both, in the order read
    void readEngineLogs();
};

} // namespace qm::test
