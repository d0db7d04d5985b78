#include "core/SettingsDefaults.h"

#include <QFile>

#include "core/DataFolder.h"
#include "platform/Files.h"

namespace qm {

QString uiTestSecretsPath() {
    return DefaultsStore::configFolder() + QStringLiteral("/settings-uitest-secrets.json");
}

std::shared_ptr<DefaultsStore> openSettingsDefaults(const std::optional<QString>& testHome) {
    if (!testHome) return DefaultsStore::standard();
    const QString home = dataFolderFor(testHome, QString());
    try {
        ensureDirectory(home, kDataFolderMode);
    } catch (const FileError&) {
        // Ignored: the stores in it fail on their own terms.
    }
    const QString marker = home + QStringLiteral("/.settings-owned");
    if (!QFile::exists(marker)) {
        // A fresh home: wipe whatever an earlier test left in the suite, then claim the home.
        DefaultsStore::removeSuite(kUiTestSuite);
        QFile::remove(uiTestSecretsPath());
        QFile file(marker);
        if (file.open(QIODevice::WriteOnly, kPrivateFile)) file.close();
    }
    return DefaultsStore::suite(kUiTestSuite);
}

std::shared_ptr<DefaultsStore> settingsDefaults() {
    static const std::shared_ptr<DefaultsStore> store = openSettingsDefaults(uiTestHome());
    return store;
}

SecretStore& settingsSecrets() {
    if (!uiTestHome()) return SecretStore::shared();
    // UI tests keep their secrets beside their suite, never in the user's keyring or secrets file.
    settingsDefaults(); // wipes a fresh home's secrets first
    static SecretStore store(nullptr, uiTestSecretsPath());
    return store;
}

} // namespace qm
