/*
 * Turns what the services know of a film into its one Plex action and carries that action out.
 * mode() asks in a fixed order (running jobs, library, watchlist), text() labels the answer and
 * perform() acts on it; menuActions() builds the hover menu on the same private helpers. No state
 * is kept here, so an answer holds only for the moment of the call. The service pointers tested
 * here may be null: a null one answers "no" or skips its step.
 */
#include "browse/PlaygroundPlexVerb.h"

#include "browse/MosaicGPUBridge.h"
#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"
#include "playback/WatchNowService.h"

namespace qm::plexVerb {

CatalogMeta catalogMeta(const PlaygroundFilm& film) {
    CatalogMeta meta;
    meta.id = film.id();
    meta.name = film.name();
    meta.year = QString::number(film.year());
    meta.posterURL = film.posterURL();
    meta.mediaType = film.mediaType();
    return meta;
}

bool isSeries(const PlaygroundFilm& film) {
    // An exact, case-sensitive match: any other media type, an empty one included, is handled as a
    // film.
    return film.mediaType() == u"series";
}

namespace {

bool inLibrary(const QString& id, const BrowseServices& s) {
    return s.library && CatalogStore::isInLibrary(id, *s.library);
}
bool inCatalogOrWatchlist(const QString& id, const BrowseServices& s) {
    return s.catalogStore && s.catalogStore->isInCatalogOrWatchlist(id);
}
bool onWatchlist(const QString& id, const BrowseServices& s) {
    return s.catalogStore && s.catalogStore->isOnWatchlist(id);
}

void addToPlex(const PlaygroundFilm& film, const BrowseServices& s) {
    if (!s.watchNow) return;
    if (isSeries(film))
        s.watchNow->continueSeries(catalogMeta(film));
    else
        s.watchNow->watch(catalogMeta(film));
}

void removeFromPlex(const QString& id, const BrowseServices& s) {
    // The two guards are separate, so without an engine the job is still forgotten.
    if (s.engine) s.engine->removeFromPlex(id, s.catalogStore);
    if (s.watchNow) s.watchNow->forget(id);
}

} // namespace

PlexVerbMode mode(const PlaygroundFilm& film, const BrowseServices& s) {
    const QString& id = film.id();
    const auto preparing = [&] { return inCatalogOrWatchlist(id, s) ? PlexVerbMode::hidden : PlexVerbMode::cancel; };
    if (s.watchNow) {
        // Jobs are tested before the library: a title both in flight and in the library gets
        // cancel, not remove.
        if (const auto phase = s.watchNow->phase(id); phase && phase->inFlight()) return preparing();
        if (const auto job = s.watchNow->activeEpisodeJob(id); job && job->phase.inFlight()) return preparing();
    }
    if (inLibrary(id, s)) return inCatalogOrWatchlist(id, s) ? PlexVerbMode::hidden : PlexVerbMode::remove;
    // Asks about the watchlist alone, so a title outside the library that is in the catalog but
    // not on the watchlist still gets add.
    return onWatchlist(id, s) ? PlexVerbMode::hidden : PlexVerbMode::add;
}

QString text(PlexVerbMode mode) {
    switch (mode) {
    case PlexVerbMode::cancel:
        return QStringLiteral("Cancel");
    case PlexVerbMode::remove:
        return QStringLiteral("Remove from Plex");
    case PlexVerbMode::add:
        return QStringLiteral("Add to Plex");
    case PlexVerbMode::hidden:
        break;
    }
    return QString();
}

// Acts on the mode it is given without working it out again, so the tap does what the label said
// even if the services have moved on since.
void perform(PlexVerbMode mode, const PlaygroundFilm& film, const BrowseServices& s) {
    switch (mode) {
    case PlexVerbMode::add:
        addToPlex(film, s);
        break;
    case PlexVerbMode::remove:
        removeFromPlex(film.id(), s);
        break;
    case PlexVerbMode::cancel:
        if (s.watchNow) s.watchNow->forget(film.id());
        break;
    case PlexVerbMode::hidden:
        break;
    }
}

ui::TitleActions menuActions(MosaicGPUBridge& bridge, const BrowseServices& s) {
    ui::TitleActions actions;
    if (!bridge.hover()) return actions;
    const PlaygroundFilm film = bridge.hover()->film;
    const QString id = film.id();
    const bool series = isSeries(film);
    // The callbacks can run after this call has returned, so they hold copies of the services and
    // the film rather than references into the hover.
    const BrowseServices services = s;
    actions.isInPlex = inLibrary(id, s);
    actions.isShow = series;
    std::optional<LibraryTitle> title;
    if (s.library && s.library->titlesByImdb().contains(id)) title = s.library->titlesByImdb().value(id);
    actions.hasSource = title.has_value();
    actions.onOpenInPlex = [services, id, series] {
        if (services.openInPlex) services.openInPlex(id, series);
    };
    if (!actions.isInPlex && !onWatchlist(id, s))
        actions.onAddToPlex = [services, film] { addToPlex(film, services); };
    if (series) {
        QPointer<MosaicGPUBridge> b(&bridge);
        // Reads the hover when the entry is chosen, not when the menu was built; the guarded
        // pointer makes this a no-op once the bridge is gone.
        actions.onPickEpisode = [b] {
            if (b) b->setPicking(b->hover());
        };
    } else {
        actions.onChooseSource = [services, film] {
            if (services.chooseSource) services.chooseSource(catalogMeta(film));
        };
        if (title) {
            actions.onAddSubtitles = [services, copy = *title] {
                if (services.addSubtitles) services.addSubtitles(copy);
            };
        }
    }
    if (!inCatalogOrWatchlist(id, s)) actions.onRemoveFromPlex = [services, id] { removeFromPlex(id, services); };
    return actions;
}

} // namespace qm::plexVerb
