/*
 * Turns the map of failing store files into a sorted list and the banner's wording.
 */
#include "shell/FailingSaves.h"

#include <QFileInfo>

#include <algorithm>

#include "platform/StoreHealth.h"

namespace qm::shell::FailingSaves {

QList<File> files(const QHash<QString, QString>& failing) {
    QList<File> out;
    out.reserve(failing.size());
    for (auto it = failing.cbegin(); it != failing.cend(); ++it)
        out.append({it.key(), QFileInfo(it.key()).fileName(), it.value()});
    // QHash has no fixed order. Paths are its keys and so unique, which makes this order definite:
    // equal maps give equal lists, and rows do not jump about.
    std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return out;
}

QList<File> files(const StoreHealth& health) {
    return files(health.failingFiles());
}

// Meant for a list with entries; an empty one would read "0 of its files".
QString headline(const QList<File>& files) {
    if (files.size() == 1) return QStringLiteral("Quillmoor can't save ") + files.first().name;
    return QStringLiteral("Quillmoor can't save %1 of its files").arg(files.size());
}

QString detail() {
    return QStringLiteral("It keeps what changed and tries again on its own, but quitting before a save works "
                          "loses those changes. Make room on the disk or check that the folder can be "
                          "written to.");
}

} // namespace qm::shell::FailingSaves
