#pragma once

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "platform/Mount.h"
#include "support/RunTask.h"

namespace qm::test {

inline bool fuseMissing() {
    return !QFileInfo::exists(QStringLiteral("/dev/fuse")) ||
           QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty();
}

// The engine's export mounted on its library folder through the FUSE mounter, taken off at the end.
struct MountedFolder {
    QString path;
    bool ok = false;
    // Mounts the export on `port` (the engine's, unless something stands between).
    explicit MountedFolder(const EngineProcess& engine, uint16_t port = 0)
        : path(engine.dataDir() + QStringLiteral("/Library")) {
        const Mount::Result mounted =
            runTask(Mount::mountNfs(port ? port : engine.nfsPort(), path, QStringLiteral(DMNFS_MOUNT_BINARY)),
                    std::chrono::seconds(30));
        ok = mounted.ok();
        EXPECT_TRUE(ok) << mounted.output.toStdString();
    }
    ~MountedFolder() {
        if (ok) Mount::forceUnmountSync(path);
    }
    std::string file(const char* name) const {
        return (path + QLatin1Char('/') + QLatin1String(name)).toStdString();
    }
    // How far the kernel reads ahead of a reader of the folder's files, as the system has it now: the
    // kernel's own 128 KiB unless someone set the folder's read_ahead_kb (sysfs) otherwise.
    qint64 readAheadWindow() const {
        struct stat st {};
        if (::stat(path.toLocal8Bit().constData(), &st) == 0) {
            QFile f(QStringLiteral("/sys/class/bdi/%1:%2/read_ahead_kb")
                        .arg(major(st.st_dev))
                        .arg(minor(st.st_dev)));
            bool read = false;
            const qint64 kib = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong(&read) : 0;
            if (read) return kib << 10;
        }
        return 128 << 10;
    }
};

// A whole file read through the folder in reads of `chunk` bytes; its bytes, or the errno of the read
// that failed.
struct WholeRead {
    QByteArray bytes;
    int error = 0;
};
inline WholeRead readWhole(const std::string& path, size_t chunk = 1 << 20) {
    WholeRead out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {{}, errno};
    std::vector<char> buf(chunk);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) out.error = errno;
        if (n <= 0) break;
        out.bytes.append(buf.data(), n);
    }
    ::close(fd);
    return out;
}

} // namespace qm::test
