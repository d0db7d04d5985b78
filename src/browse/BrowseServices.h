#pragma once

#include <QString>

#include <functional>

#include "core/CatalogMeta.h"
#include "core/LibraryTitle.h"

class QWidget;

namespace qm {

class CatalogStore;
class EngineSupervisor;
class LibraryStore;
class NetworkReach;
class WatchNowService;

// What the browse walls are handed by the window that makes them. A null service or an unset action
// means "not here": the entries that lead to it still show and do nothing.
struct BrowseServices {
    CatalogStore* catalogStore = nullptr;
    LibraryStore* library = nullptr;
    WatchNowService* watchNow = nullptr;
    EngineSupervisor* engine = nullptr;
    NetworkReach* network = nullptr; // whether the network is there; a wall that could not load tries again
    // The poster-action hub's parts: open the title in the Plex web app, ask for the source picker, ask
    // for the add-subtitles sheet.
    std::function<void(const QString& imdbId, bool isShow)> openInPlex;
    std::function<void(const CatalogMeta& meta)> chooseSource;
    std::function<void(const LibraryTitle& title)> addSubtitles;
    // The episode picker of a series (the pickers' view), shown in the wall's popover.
    std::function<QWidget*(const CatalogMeta& series, WatchNowService& watchNow, QWidget* parent)> episodePicker;
};

} // namespace qm
