#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace qm {
class StoreHealth;
}

namespace qm::shell {

// What the Activity tab and the jobs button say of store files whose last save failed (StoreHealth's
// `failingFiles()`): a headline naming them, why it matters, and a line per file with the system's reason.
namespace FailingSaves {

struct File {
    QString path;
    QString name;   // the file's own name, "library.json"
    QString reason; // as the save failed: "cannot write /…/library.json: No space left on device"
    friend bool operator==(const File&, const File&) = default;
};

// The failing files, by path.
QList<File> files(const QHash<QString, QString>& failing);
QList<File> files(const StoreHealth& health);

// "Quillmoor can't save library.json" for one file, "Quillmoor can't save 3 of its files" for more.
QString headline(const QList<File>& files);
// Why it matters and what mends it.
QString detail();

} // namespace FailingSaves

} // namespace qm::shell
