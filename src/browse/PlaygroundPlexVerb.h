#pragma once

#include <QString>

#include "browse/BrowseServices.h"
#include "core/CatalogMeta.h"
#include "playground/PlaygroundFilm.h"
#include "ui/TitleActionsMenu.h"

namespace qm {

class MosaicGPUBridge;

// What the verb of one wall title offers.
enum class PlexVerbMode : quint8 { cancel = 0, remove = 1, add = 2, hidden = 3 };

namespace plexVerb {

// The catalog record the services are handed for a wall title.
CatalogMeta catalogMeta(const PlaygroundFilm& film);
bool isSeries(const PlaygroundFilm& film);

// Worked out afresh from the services on every redraw: a job of the title (or of one of a series'
// episodes) being prepared offers "Cancel", a title in the library "Remove from Plex", any other "Add
// to Plex"; a title that a subscribed list or the watchlist holds offers nothing.
PlexVerbMode mode(const PlaygroundFilm& film, const BrowseServices& services);
// "Cancel", "Remove from Plex", "Add to Plex"; empty for hidden.
QString text(PlexVerbMode mode);
// The tap on the verb shown.
void perform(PlexVerbMode mode, const PlaygroundFilm& film, const BrowseServices& services);

// The wall's menu for the hovered title (empty without one).
ui::TitleActions menuActions(MosaicGPUBridge& bridge, const BrowseServices& services);

} // namespace plexVerb

} // namespace qm
