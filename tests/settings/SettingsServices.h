#pragma once

#include "app/AppWorld.h"
#include "resolve/ResolveEndpoints.h"
#include "support/FakeEngineControl.h"
#include "support/FakeRealDebrid.h"

namespace qm::test {

// The program's services (offline, on a recording clock) with the engines' control APIs and Real-Debrid
// as fakes, so a usage measurement the settings start never leaves this machine and ends quickly.
struct SettingsServices {
    FakeEngineControl engines;
    FakeRealDebrid rd;
    AppWorld world{[this](AppConfig& config, LibraryStore&, CatalogStore&) {
        config.setControlURLString(engines.controlURL().toString());
    }};

    SettingsServices() { resolveEndpoints::setRealDebridBase(rd.base()); }
    ~SettingsServices() { resolveEndpoints::resetToDefaults(); }
};

} // namespace qm::test
