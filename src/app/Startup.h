#pragma once

#include <memory>

#include "core/AppConfig.h"

namespace qm::app {

// The long-lived services the program makes at start, before its window opens.
struct Services {
    std::unique_ptr<AppConfig> config;
};

// Creates the data folder (0711) and the settings store, with the seams of the settings wired to the
// subsystems that give them meaning.
Services startServices();

} // namespace qm::app
