#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"

namespace qm::test {

// A play-intent watcher that only holds what Plex plays.
class QuietWatcher final : public PlayIntentWatching {
  public:
    void start() override {}
    void stop() override {}
};

// An engine supervisor for the quality duties: its own settings, library and logs in `folder`, on the
// given clock, no engine launched, its Plex sync passes counted instead of run.
class DutySupervisor {
  public:
    // `configure` changes the settings before the supervisor is made (its engines read them then).
    DutySupervisor(Clock& clock, const QString& folder,
                   const std::function<void(AppConfig&)>& configure = {});
    ~DutySupervisor();

    QStringList logLines() const { return supervisor->log()->lines(); }
    bool logged(const QString& line) const { return logLines().contains(line); }
    QuietWatcher& watcher() { return static_cast<QuietWatcher&>(*supervisor->intentWatcher()); }

    QString data;
    int syncPasses = 0;
    std::shared_ptr<DefaultsStore> defaults;
    std::unique_ptr<SecretStore> secrets;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<LibraryStore> store;
    std::unique_ptr<LogFile> logFile;
    std::unique_ptr<EngineSupervisor> supervisor;
};

} // namespace qm::test
