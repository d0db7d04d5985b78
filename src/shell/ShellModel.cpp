/*
 * Holds which section is shown and what the walls filter by, and passes the filter on to the two
 * browse stores. The section setter only records and signals, while the filter and the watchlist
 * are also written into both stores, so the two walls agree whichever is on screen. Whether the
 * date label shows and the filter button is lit is worked out on demand, not stored.
 */
#include "shell/ShellModel.h"

#include "catalog/CatalogStore.h"
#include "playground/PlaygroundStore.h"

namespace qm::shell {

namespace shellSection {

const QList<ShellSection>& all() {
    static const QList<ShellSection> sections{ShellSection::movies, ShellSection::shows,
                                              ShellSection::collections};
    return sections;
}

QString rawValue(ShellSection section) {
    switch (section) {
    case ShellSection::movies:
        return QStringLiteral("movies");
    case ShellSection::shows:
        return QStringLiteral("shows");
    case ShellSection::collections:
        return QStringLiteral("collections");
    }
    return {};
}

// Matches exactly, capitals included: "shows" gives the TV Shows section, "Shows" gives nullopt.
std::optional<ShellSection> fromRawValue(const QString& text) {
    for (const ShellSection section : all())
        if (rawValue(section) == text) return section;
    return std::nullopt;
}

QString label(ShellSection section) {
    switch (section) {
    case ShellSection::movies:
        return QStringLiteral("Movies");
    case ShellSection::shows:
        return QStringLiteral("TV Shows");
    case ShellSection::collections:
        return QStringLiteral("Collections");
    }
    return {};
}

ui::Symbol symbol(ShellSection section) {
    switch (section) {
    case ShellSection::movies:
        return ui::Symbol::film;
    case ShellSection::shows:
        return ui::Symbol::tv;
    case ShellSection::collections:
        return ui::Symbol::rectangleStack;
    }
    return ui::Symbol::film;
}

} // namespace shellSection

ShellModel::ShellModel(PlaygroundStore& movies, PlaygroundStore& shows, CatalogStore* catalogStore,
                       QObject* parent)
    : QObject(parent), movies_(movies), shows_(shows) {
    setCatalogStore(catalogStore);
}

void ShellModel::setCatalogStore(CatalogStore* catalogStore) {
    // Without this the former store would go on triggering syncWatchlist.
    if (catalogStore_) disconnect(catalogStore_, nullptr, this, nullptr);
    catalogStore_ = catalogStore;
    if (catalogStore_)
        connect(catalogStore_, &CatalogStore::collectionsChanged, this, &ShellModel::syncWatchlist);
    for (PlaygroundStore* store : {&movies_, &shows_})
        connect(store, &PlaygroundStore::stillsOpenChanged, this, &ShellModel::stillsOpenChanged);
    // Runs at once, since the new store may have been filled before it was connected; with a null
    // store it hands both walls an empty watchlist.
    syncWatchlist();
}

void ShellModel::setSection(ShellSection section) {
    if (section == section_) return;
    section_ = section;
    Q_EMIT sectionChanged();
}

void ShellModel::setFilter(WallFilter filter) {
    if (filter == filter_) return;
    // Set before the stores are written, so a slot they trigger already reads the new filter;
    // filterChanged follows once both have been written.
    filter_ = filter;
    for (PlaygroundStore* store : {&movies_, &shows_})
        if (store->wallFilter() != filter) store->setWallFilter(filter);
    Q_EMIT filterChanged();
}

void ShellModel::setCollectionsType(const QString& type) {
    if (type == collectionsType_) return;
    collectionsType_ = type;
    Q_EMIT collectionsTypeChanged();
}

PlaygroundStore& ShellModel::currentStore() const {
    return section_ == ShellSection::shows ? shows_ : movies_;
}

bool ShellModel::dateLabelVisible() const {
    // currentStore() gives the Movies store for Collections too, so that section is ruled out
    // first.
    return section_ != ShellSection::collections && !currentStore().stillsOpen();
}

bool ShellModel::filterEngaged() const {
    // Each kind of wall counts its own choice: with collectionsType_ "series" the button is lit in
    // Collections, yet not in Movies while filter_ is All.
    if (section_ == ShellSection::collections) return collectionsType_ != QLatin1String("movie");
    return filter_ != WallFilter::All;
}

QString ShellModel::filterTooltip() const {
    return section_ == ShellSection::collections ? QStringLiteral("Which catalog the shelf shows")
                                                 : QStringLiteral("Which titles the wall shows");
}

void ShellModel::syncWatchlist() {
    // Stays empty without a catalog store or a watchlist collection, which replaces the ids set
    // earlier.
    QSet<QString> ids;
    if (catalogStore_)
        if (const std::optional<CatalogCollection> watchlist = catalogStore_->watchlistCollection())
            ids = QSet<QString>(watchlist->itemImdbIds.cbegin(), watchlist->itemImdbIds.cend());
    // The stores keep a set equal to the one they hold without telling anyone.
    movies_.setWatchlistIds(ids);
    shows_.setWatchlistIds(ids);
}

} // namespace qm::shell
