#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <sys/types.h>

#include "engine/EngineTypes.h"
#include "platform/Tasks.h"

namespace qm {

class AppConfig;
class EngineProcess;

// Everything the supervisor knows about one library engine: its fixed addresses, folders and files, its
// life state, its process and the tasks that watch it. A reference type (held by std::shared_ptr; tasks
// hold it weakly), used only on the main thread. Its state changes only through the supervisor.
class EngineInstance {
  public:
    enum class Kind { movie, tv };

    // Reads the control address settings once; creates nothing on disk. `dataFolder` empty: the program's
    // data folder. `nfsAddress` empty: the port below the control port, "127.0.0.1:12049" (films) and
    // "127.0.0.1:12051" (series) by default (tests pass free ports).
    EngineInstance(Kind kind, const AppConfig& config, QString dataFolder = {}, QString nfsAddress = {});

    const Kind kind;
    const QString label;      // "[supervisor]" or "[tv-supervisor]": prefix of every log line about it
    const QString dataFolder; // where the engine executable is installed
    const QString
        nfsAddr; // one below the control port: "127.0.0.1:12049" (films), "127.0.0.1:12051" (series)
    const QString mountpoint; // <data>/Library or <data>/Library TV
    const QString configURL;  // <data>/entries.json or <data>/tv/entries.json
    const QString pidFileURL; // dmnfs.pid beside configURL
    // Where the engine listens and is called: 127.0.0.1 whatever host the control address setting names.
    const std::optional<QUrl> controlURL; // none when the control address setting is not a URL
    const QString controlHostPort;        // "127.0.0.1:12050" (films) or "127.0.0.1:12052" (series)

    EngineState state = EngineState::stopped;
    int entryCount = 0;
    int generation = 0; // raised by every stop: a start that waited notices it
    std::optional<QString> launchedRDKey;
    QString launchToken;                       // the owner's token the launched engine was given
    std::shared_ptr<EngineProcess> process;    // the engine this program launched
    std::optional<pid_t> adoptedPID;           // an engine left running by an earlier run
    std::shared_ptr<EngineProcess> exitSource; // watches (and signals) the adopted engine
    quint64 logOffset = 0;
    TaskHandle logTask;
    int restartAttempts = 0;
    TaskHandle restartTask;
    TaskHandle stableTask;
    TaskHandle mountWatchdogTask;
    std::optional<QString> lastConfigFingerprint;
    std::optional<QString> lastVisibleConfigFingerprint;
    bool resendScheduled = false;
    bool scanWhenApplied = false;

    // The engine's own log: "engine.log" beside configURL.
    QString engineLogPath() const;
    // The installed engine executable and FUSE mounter in the data folder.
    QString installedEngine() const;
    QString installedMounter() const;
    // "movie" or "tv": the settings key "engineLogOffset." + this.
    QString kindName() const;
    // The port part of nfsAddr, 0 when it has none.
    quint16 nfsPort() const;
};

} // namespace qm
