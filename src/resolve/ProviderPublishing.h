#pragma once

#include <QString>

#include <vector>

#include "core/AppConfig.h"
#include "resolve/StreamProvider.h"

namespace qm {

// The extra stream providers the settings imply, in order: Comet (on the public host, cached releases
// only) when the switch is on and the key makes one, then MediaFusion when its address normalises.
std::vector<StreamProvider> extraStreamProviders(const AppConfig::ProviderSettings& settings);

// Writes the registry from the settings: first the extra providers, then the resolving key (the one
// inside the main addon's address, else the key entered in Settings), each under the registry's lock.
void publishProviders(const AppConfig::ProviderSettings& settings, StreamProviderRegistry& registry);

// Makes every settings store publish into the process-wide registry. Call before the first AppConfig.
void installProviderPublishing();

} // namespace qm
