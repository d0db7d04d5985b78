#pragma once

#include <QString>

#include <functional>

#include "platform/Cancel.h"

namespace qm {

class ActivityLog;
class Clock;
class ProviderHealth;
class ResolveCache;
class StreamProviderRegistry;

// What one resolve reaches beyond its own values: the clock its waits and time-outs run on, the shared
// resolve cache, the provider health and registry, the log, the Activity tab's history and the token that
// cancels its requests.
// Every pointer left null means the process-wide instance; tests put their own in place.
struct ResolveEnvironment {
    Clock* clock = nullptr;
    ResolveCache* cache = nullptr;
    ProviderHealth* health = nullptr;
    StreamProviderRegistry* registry = nullptr;
    // One line of the application log; empty: LogFile::shared().
    std::function<void(const QString&)> log;
    ActivityLog* activity = nullptr;
    CancelToken token;

    Clock& timeSource() const;
    ResolveCache& resolveCache() const;
    ProviderHealth& providerHealth() const;
    StreamProviderRegistry& providerRegistry() const;
    void write(const QString& line) const;
    ActivityLog& activityLog() const;
};

} // namespace qm
