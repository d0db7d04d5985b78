// The one test main: a QApplication on the offscreen platform (unless a test asks for another), so
// coroutines, timers and sockets run on a real Qt event loop.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/HttpConnectionPool.h"
#include "platform/StallWatch.h"
#include "support/FakePosterService.h"
#include "support/RunTask.h"

int main(int argc, char** argv) {
    // A program that renders OpenGL asks for the display when there is one (Xvfb in CI).
    if (qEnvironmentVariableIsSet("QM_TEST_USE_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // No test touches the user's keyring, settings or data: secrets go to the file, and the per-user
    // folders point into a temporary folder that lives as long as the run.
    qputenv("QM_NO_KEYRING", "1");
    QTemporaryDir home;
    if (home.isValid()) {
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
    }
    qm::StallWatched<QApplication> app(argc, argv);
    // Work that keeps the event loop from its events for more than 50 ms is said on the test's output
    // (not in the system log, which tests read).
    qm::StallWatch::install(std::chrono::milliseconds(50),
                            [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    // Views ask the poster service for title posters, and a failed one is tried again after the test
    // that asked has ended: the service is served here for the whole run, so no test reaches out.
    const qm::test::FakePosterService posters;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A request the last tests left under way (their servers are gone, so it fails at once) ends here,
    // and the coroutines awaiting it with it: one the loop never resumes is memory nobody frees, which
    // the sanitizer build's leak check rightly reports.
    qm::test::spinUntil(
        [] {
            const auto replies = qm::HttpConnectionPool::forThread()->findChildren<qm::HttpReply*>();
            return std::all_of(replies.begin(), replies.end(), [](const qm::HttpReply* r) { return r->isFinished(); });
        },
        std::chrono::seconds(5));
    return result;
}
