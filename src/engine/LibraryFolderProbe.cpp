#include "engine/LibraryFolderProbe.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include "platform/Tasks.h"

namespace qm {

FolderProbeResult probeLibraryFolder(const QString& path) {
    const QByteArray folder = QFileInfo(path).absoluteFilePath().toLocal8Bit();
    const QByteArray parent = QFileInfo(QFileInfo(path).absolutePath()).absoluteFilePath().toLocal8Bit();
    struct stat self {
    }, above{};
    if (::lstat(folder.constData(), &self) != 0) {
        // A FUSE mount whose mounter has gone answers "not connected": nothing serves it any more, and
        // mounting again clears it.
        const bool gone = errno == ENOENT || errno == ENOTCONN || errno == ECONNABORTED;
        return gone ? FolderProbeResult::NotMounted : FolderProbeResult::Failed;
    }
    if (::lstat(parent.constData(), &above) != 0) return FolderProbeResult::Failed;
    return self.st_dev != above.st_dev ? FolderProbeResult::Mounted : FolderProbeResult::NotMounted;
}

QCoro::Task<FolderProbeResult> race(Millis limit, std::function<FolderProbeResult()> probe, Clock* clock,
                                    CancelToken token) {
    // Touched only on the main thread: the probe's thread hands its result over through the event loop.
    struct Outcome {
        Event done;
        FolderProbeResult result = FolderProbeResult::Failed;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, probe = std::move(probe)] {
        const FolderProbeResult result = probe();
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [outcome, result] {
                    if (outcome->done.isSet()) return; // too late: already counted as failed
                    outcome->result = result;
                    outcome->done.set();
                },
                Qt::QueuedConnection);
    }).detach();

    std::function<QCoro::Task<void>(CancelToken)> wait = [outcome](CancelToken workToken) {
        return outcome->done.wait(workToken);
    };
    try {
        co_await withDeadline<void>(limit, std::move(wait), token, clock);
    } catch (const DeadlineExceeded&) {
        outcome->done.set();
        co_return FolderProbeResult::Failed;
    } catch (const Cancelled&) {
        outcome->done.set();
        throw;
    }
    co_return outcome->result;
}

} // namespace qm
