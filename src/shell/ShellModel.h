#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

#include "playground/PlaygroundFilm.h"
#include "ui/Icons.h"

namespace qm {
class CatalogStore;
class PlaygroundStore;
} // namespace qm

namespace qm::shell {

// The main window's three sections, in their order.
enum class ShellSection { movies, shows, collections };

namespace shellSection {
const QList<ShellSection>& all();
QString rawValue(ShellSection section); // "movies", "shows", "collections"
std::optional<ShellSection> fromRawValue(const QString& text);
QString label(ShellSection section); // "Movies", "TV Shows", "Collections"
ui::Symbol symbol(ShellSection section);
} // namespace shellSection

// The main shell's state apart from its widgets: the section shown, the browse walls' filter (one for
// both), the collections wall's catalog, and keeping the two browse walls' stores in step with the
// filter and with the Plex watchlist. Main thread.
class ShellModel : public QObject {
    Q_OBJECT
  public:
    // catalogStore null: no watchlist (until one is set).
    ShellModel(PlaygroundStore& movies, PlaygroundStore& shows, CatalogStore* catalogStore,
               QObject* parent = nullptr);
    // The catalog store, once it is open: the watchlist follows it from then on.
    void setCatalogStore(CatalogStore* catalogStore);

    ShellSection section() const { return section_; }
    void setSection(ShellSection section);
    WallFilter filter() const { return filter_; }
    // Written to both stores, each only when it holds another value.
    void setFilter(WallFilter filter);
    // "movie" or "series".
    const QString& collectionsType() const { return collectionsType_; }
    void setCollectionsType(const QString& type);

    // The TV Shows store in TV Shows, the Movies store otherwise (Collections included).
    PlaygroundStore& currentStore() const;
    bool isActive(ShellSection section) const { return section_ == section; }
    // The filter button is lit: another catalog than films in Collections, another filter than "all" in
    // the browse walls.
    bool filterEngaged() const;
    QString filterTooltip() const;
    bool searchEnabled() const { return section_ != ShellSection::collections; }
    // Not in Collections, nor while the stills panel of the wall on screen is open: it would lie over
    // the panel's title row and its "Add to Plex", in the same corner.
    bool dateLabelVisible() const;

    // The members of the watchlist collection (none: the empty set) go to both stores.
    void syncWatchlist();

  Q_SIGNALS:
    void sectionChanged();
    void filterChanged();
    void collectionsTypeChanged();
    // A stills panel opened or closed (the section's change is sectionChanged).
    void stillsOpenChanged();

  private:
    PlaygroundStore& movies_;
    PlaygroundStore& shows_;
    QPointer<CatalogStore> catalogStore_;
    ShellSection section_ = ShellSection::movies;
    WallFilter filter_ = WallFilter::All;
    QString collectionsType_ = QStringLiteral("movie");
};

} // namespace qm::shell
