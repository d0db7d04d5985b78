/*
 * Gives each tool's file name and absolute path, both looked up through the kTools table.
 */
#include "platform/SystemTools.h"

#include <QStandardPaths>
#include <QStringList>

#include <array>
#include <utility>

namespace qm {

namespace {
const std::array<std::pair<SystemTool, const char*>, 4> kTools{{
    {SystemTool::Mount, "mount"},
    {SystemTool::Umount, "umount"},
    {SystemTool::MountNfs, "mount.nfs"},
    {SystemTool::Fusermount3, "fusermount3"},
}};
} // namespace

QString systemToolName(SystemTool tool) {
    for (const auto& [t, name] : kTools)
        if (t == tool) return QString::fromLatin1(name);
    return {};
}

// The first call searches for all the tools and keeps the results for the process's life, so a
// tool installed later stays empty until a restart. paths and kTools share their index; the
// folders are tried in the listed order.
QString systemToolPath(SystemTool tool) {
    static const std::array<QString, kTools.size()> paths = [] {
        std::array<QString, kTools.size()> found;
        const QStringList folders{QStringLiteral("/usr/bin"), QStringLiteral("/bin"),
                                  QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
        for (size_t i = 0; i < kTools.size(); ++i)
            found[i] = QStandardPaths::findExecutable(QString::fromLatin1(kTools[i].second), folders);
        return found;
    }();
    for (size_t i = 0; i < kTools.size(); ++i)
        if (kTools[i].first == tool) return paths[i];
    return {};
}

} // namespace qm
