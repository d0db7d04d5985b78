#pragma once

#include <QString>

#include "core/AppConfig.h"
#include "platform/Clock.h"
#include "subtitles/sources/Providers.h"
#include "subtitles/sources/Relay.h"

namespace qm::test {

// Points the subtitle services at test addresses for the life of a test, on a clock of the test's own;
// the relay is off, the request meter fresh and OPENSUBTITLES_KEY set to `key` (unset when empty).
class SubtitleServicesScope {
  public:
    SubtitleServicesScope(Clock& clock, AppConfig::SubtitleServices services, const QString& key)
        : clock_(clock) {
        AppConfig::setSubtitleServices(services);
        Relay::setInUse(false);
        Providers::Meter::shared().reset();
        if (key.isEmpty())
            qunsetenv("OPENSUBTITLES_KEY");
        else
            qputenv("OPENSUBTITLES_KEY", key.toUtf8());
    }
    ~SubtitleServicesScope() {
        AppConfig::setSubtitleServices({});
        Relay::setInUse(false);
        Providers::Meter::shared().reset();
        qunsetenv("OPENSUBTITLES_KEY");
    }
    SubtitleServicesScope(const SubtitleServicesScope&) = delete;
    SubtitleServicesScope& operator=(const SubtitleServicesScope&) = delete;

  private:
    ScopedSharedClock clock_;
};

} // namespace qm::test
