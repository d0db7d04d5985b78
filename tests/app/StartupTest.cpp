#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/MainWindow.h"
#include "app/Startup.h"
#include "core/DataFolder.h"
#include "core/SettingsDefaults.h"
#include "support/FileMode.h"
#include "support/Printers.h"

namespace {

// The test runs in UI-test mode (QM_UITEST_HOME set by ctest), so the data folder is that home.
TEST(Startup, CreatesTheDataFolderAndTheSettingsStoreAndOpensTheWindow) {
    const QString home = qEnvironmentVariable("QM_UITEST_HOME");
    ASSERT_FALSE(home.isEmpty());
    QDir(home).removeRecursively();

    const qm::app::Services services = qm::app::startServices();
    EXPECT_EQ(qm::appSupportFolder(), home);
    EXPECT_EQ(qm::test::fileMode(home), 0711);
    EXPECT_EQ(qm::test::fileMode(home + QStringLiteral("/.settings-owned")), 0600);
    ASSERT_TRUE(services.config);
    EXPECT_EQ(qm::settingsDefaults()->stringValue(qm::AppConfig::Keys::clientIdentifier),
              services.config->clientIdentifier());
    EXPECT_NE(qm::settingsDefaults()->filePath(), qm::DefaultsStore::standard()->filePath());

    qm::app::MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillmoor"));
    EXPECT_EQ(window.minimumSize(), QSize(920, 560));
    EXPECT_EQ(window.size(), QSize(1280, 820));
}

} // namespace
