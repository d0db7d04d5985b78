#pragma once

#include <QFileDevice>
#include <QString>

#include <optional>

namespace qm {

// The program's data folder and the UI-test mode that swaps it for a throw-away home.
//
//   QString path = qm::supportFileURL(QStringLiteral("library.json")); // creates the folder on demand
//
// The data folder is mode 0711 (the media server's own user must reach mount points inside it); every
// file the program writes into it is 0600 (see platform/Files.h).

// QM_UITEST_HOME when the environment holds it (an empty value counts as set), else none. Fixed on
// first use.
const std::optional<QString>& uiTestHome();

// The data folder: the UI-test home in UI-test mode, else $XDG_DATA_HOME/Quillmoor (default
// ~/.local/share/Quillmoor). Fixed on first use; computing it creates nothing.
const QString& appSupportFolder();

// Creates the data folder (with missing parents, mode 0711; a failure is ignored) and returns the path of
// the named file in it.
QString supportFileURL(const QString& fileName);
// Creates the data folder as above and returns its path.
QString ensureDataFolder();

// The same, for a given folder and UI-test home; the process-wide values above use these.
QString dataFolderFor(const std::optional<QString>& uiTestHome, const QString& xdgDataHome);
QString supportFilePath(const QString& folder, const QString& fileName);

inline constexpr auto kDataFolderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

} // namespace qm
