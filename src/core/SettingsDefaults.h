#pragma once

#include <QString>

#include <memory>
#include <optional>

#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"

namespace qm {

// The user-defaults store that holds every setting of the program (AppConfig's and the keys other parts
// keep there), and the secret storage for the Plex token and the Real-Debrid key.
//
// Outside UI-test mode these are the standard settings suite and the shared SecretStore. In UI-test mode
// (QM_UITEST_HOME set) both are a separate suite reserved for UI tests, wiped exactly once per fresh
// UI-test home (the home gains a ".settings-owned" marker), so tests never see or change the user's
// settings, and a test that reuses its home keeps what it wrote there.
std::shared_ptr<DefaultsStore> settingsDefaults();
SecretStore& settingsSecrets();

inline const QString kUiTestSuite = QStringLiteral("settings-uitest");

// What settingsDefaults() does on first use, for a given UI-test home (none: the standard suite).
std::shared_ptr<DefaultsStore> openSettingsDefaults(const std::optional<QString>& uiTestHome);
// The file of the UI-test suite's secrets; wiped together with the suite.
QString uiTestSecretsPath();

} // namespace qm
