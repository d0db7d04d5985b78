/*
 * Chooses on every call between the object a field points to and the shared instance, so a field
 * changed later counts from the next call. The pointers are not owned: whatever they point to must
 * outlive the use of this environment.
 */
#include "resolve/ResolveEnvironment.h"

#include "core/ActivityLog.h"
#include "core/LogFile.h"
#include "platform/Clock.h"
#include "resolve/ResolveCache.h"
#include "resolve/StreamProvider.h"

namespace qm {

Clock& ResolveEnvironment::timeSource() const {
    return clock ? *clock : Clock::shared();
}

ResolveCache& ResolveEnvironment::resolveCache() const {
    return cache ? *cache : ResolveCache::shared();
}

ProviderHealth& ResolveEnvironment::providerHealth() const {
    return health ? *health : ProviderHealth::shared();
}

StreamProviderRegistry& ResolveEnvironment::providerRegistry() const {
    return registry ? *registry : StreamProviderRegistry::shared();
}

void ResolveEnvironment::write(const QString& line) const {
    // Calling an empty std::function throws, hence the test.
    if (log)
        log(line);
    else
        LogFile::shared().log(line);
}

ActivityLog& ResolveEnvironment::activityLog() const {
    return activity ? *activity : ActivityLog::shared();
}

} // namespace qm
