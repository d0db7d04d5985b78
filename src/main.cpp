#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppServices.h"
#include "app/ArtworkRequests.h"
#include "app/FirstPaint.h"
#include "app/MainWindow.h"
#include "app/ProgramViews.h"
#include "app/Startup.h"
#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/StallWatch.h"
#include "walls/MosaicGPUView.h"

namespace {
int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte down a socket; the event loop does the rest.
void quitOnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// The start decodes the stores and the wall on worker threads and draws its first frames: what it freed
// stays in the allocator's arenas, several megabytes, until given back. Once the start has settled it
// is given back, once. A program that ends sooner wakes it (`quitting`) so it ends with the program.
QCoro::Task<void> giveBackWhatTheStartFreed(qm::CancelToken quitting) {
    try {
        co_await qm::Clock::shared().sleep(qm::Millis(5'000), std::move(quitting));
    } catch (const qm::Cancelled&) {
        co_return;
    }
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// SIGINT and SIGTERM end the event loop cleanly, so queued log lines and store writes still land.
void installQuitOnSignals(QObject* owner) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        // A window the start waits on before the event loop runs (a start that cannot go on) ends too:
        // quit() ends only a running event loop.
        if (QWidget* waiting = QApplication::activeModalWidget()) waiting->close();
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = quitOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
} // namespace

int main(int argc, char* argv[]) {
    // Without a display (a shell over SSH, a server) there is no window to show, and with one that does not
    // answer Qt would abort: say so and end, rather than run unseen and look hung or crash.
    if (const auto problem = qm::app::displayProblem(argc, argv)) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return 2;
    }

    qm::StallWatched<QApplication> app(argc, argv);
#ifndef NDEBUG
    // A debug build says in its log where the window could not answer for more than 50 ms.
    qm::StallWatch::install(std::chrono::milliseconds(50),
                            [](const QString& line) { qm::LogFile::shared().log(line); });
#endif
    qm::app::prepareApplication(app);
    installQuitOnSignals(&app);

    // Before any store is touched: one copy per user, and one writer per data folder.
    const qm::app::Launch launch = qm::app::claimLaunch();
    switch (launch.outcome) {
    case qm::app::Launch::Outcome::Run:
        break;
    case qm::app::Launch::Outcome::HandedOver:
        std::fprintf(stderr, "Quillmoor is already running; it was brought to the front.\n");
        return 0;
    case qm::app::Launch::Outcome::DataFolderBusy:
        qm::app::sayStartProblem(QStringLiteral("Another copy of Quillmoor is using %1; this one ends.")
                                     .arg(qm::appSupportFolder()));
        return 1;
    case qm::app::Launch::Outcome::DataFolderUnusable:
        qm::app::sayStartProblem(launch.problem);
        return 1;
    }

    // The GL driver loads on a worker while the window is made: a window with GL views cannot be drawn
    // before it is loaded.
    qm::MosaicGPUView::prepareOpenGL();
    qm::app::startServices();
    // The services outlive the window: its views and sheets (the connect sheet among them) hold on to
    // them until they go.
    std::unique_ptr<qm::app::AppServices> services;
    // The stores' files are read on worker threads from here on, while the window is made and drawn
    // whole, once, with its shell and walls (the browse walls read their own files); the services are
    // made once both files are read, then the window takes them and runs the launch bootstrap.
    QCoro::Task<std::unique_ptr<qm::app::AppServices>> opening =
        qm::app::AppServices::open(qm::app::programSetup());
    qm::app::MainWindow window(qm::app::programSheets(), qm::app::makeMainShell());
    qm::app::showMainWindow(&window);
    if (launch.instance)
        QObject::connect(launch.instance.get(), &qm::SingleInstance::activationRequested, &window,
                         &qm::app::bringWindowsForward);
    qm::CancelToken quitting;
    QCoro::connect(std::move(opening), &window,
                   [&services, &window, quitting](std::unique_ptr<qm::app::AppServices> opened) {
                       services = std::move(opened);
                       qm::app::installArtworkRequests(services->config());
                       qm::app::attachMainShell(window.rootView()->shell(), *services);
                       window.attach(*services);
                       qm::LogFile::shared().log(QStringLiteral("[App] main window ready"));
                       QCoro::connect(giveBackWhatTheStartFreed(quitting), &window, [] {});
                   });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&services, quitting]() mutable {
        quitting.cancel();
        if (services) services->stopForQuit();
    });
    const int status = QApplication::exec();
    qm::LogFile::shared().waitUntilWritten(); // lines still queued reach the file
    return status;
}
