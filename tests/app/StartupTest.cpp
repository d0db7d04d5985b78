#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "app/MainWindow.h"
#include "app/Startup.h"
#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "core/SettingsDefaults.h"
#include "platform/NotificationSystem.h"
#include "platform/StoreHealth.h"
#include "platform/SystemWake.h"
#include "platform/desktop/DesktopNotificationSystem.h"
#include "platform/desktop/LogindWake.h"
#include "platform/desktop/UrlOpener.h"
#include "support/FileMode.h"
#include "support/Printers.h"
#include "support/RunTask.h"

namespace {

struct RecordingOpener final : qm::UrlOpener {
    QList<QUrl> opened;
    bool launch(const QUrl& url) override {
        opened.append(url);
        return true;
    }
};

// The test runs in UI-test mode (QM_UITEST_HOME set by ctest), so the data folder is that home.
TEST(Startup, CreatesTheDataFolderAndOpensTheWindow) {
    const QString home = qEnvironmentVariable("QM_UITEST_HOME");
    ASSERT_FALSE(home.isEmpty());
    QDir(home).removeRecursively();

    qm::app::startServices();
    EXPECT_EQ(qm::appSupportFolder(), home);
    EXPECT_EQ(qm::test::fileMode(home), 0711);
    // Notices reach the desktop's notification service, waking from sleep is heard from logind, and the
    // services open links in the browser.
    EXPECT_TRUE(dynamic_cast<qm::DesktopNotificationSystem*>(&qm::NotificationSystem::shared()));
    EXPECT_TRUE(dynamic_cast<qm::LogindWake*>(&qm::SystemWake::shared()));
    RecordingOpener opener;
    qm::UrlOpener::setShared(&opener);
    const QUrl link(QStringLiteral("https://app.plex.tv/desktop/"));
    qm::app::programSetup().openInBrowser(link);
    qm::UrlOpener::setShared(nullptr);
    EXPECT_EQ(opener.opened, QList<QUrl>({link}));

    // A store that cannot be saved is said in the program's log file too.
    qm::StoreHealth::shared().reportFailure(home + QStringLiteral("/library.json"),
                                            QStringLiteral("No space left on device"));
    QCoreApplication::processEvents();
    qm::LogFile::shared().waitUntilWritten();
    QFile log(qm::LogFile::shared().fileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[store] couldn't save library.json (No space left on device)"));
    qm::StoreHealth::shared().reportSaved(home + QStringLiteral("/library.json"));

    qm::app::MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillmoor"));
    EXPECT_EQ(window.minimumSize(), QSize(920, 560));
    EXPECT_EQ(window.size(), QSize(1280, 820));
}

} // namespace
