#include "catalog/CinemetaLists.h"

#include "catalog/CatalogStore.h"

namespace qm {

namespace {

QCoro::Task<QStringList> posterAddresses(QPointer<CatalogStore> store, CatalogListRow row) {
    QStringList urls;
    if (!store) co_return urls;
    const QList<CatalogMeta> metas = co_await store->previewMetas(row.catalogId, row.genre, row.mediaType);
    for (const CatalogMeta& meta : metas)
        if (meta.posterURL) urls.append(*meta.posterURL);
    co_return urls;
}

} // namespace

QString CatalogListRow::key() const {
    return mediaType + QLatin1Char('|') + catalogId + QLatin1Char('|') + genre.value_or(QStringLiteral("-"));
}

CinemetaLists::CinemetaLists(CatalogStore& store, Clock& clock, QObject* parent)
    : QObject(parent), store_(&store), clock_(clock) {}

void CinemetaLists::setBuildingRows(bool building) {
    if (buildingRows_ == building) return;
    buildingRows_ = building;
    Q_EMIT buildingRowsChanged();
}

QCoro::Task<void> CinemetaLists::buildRows(QList<CatalogCollection> collections) {
    if (loaded_ || buildingRows_) co_return;
    setBuildingRows(true);
    QPointer<CinemetaLists> self(this);
    const QString year = QString::number(clock_.now().toLocalTime().date().year());
    const TypeRows films = co_await rowsOf(QStringLiteral("movie"), year, collections);
    if (!self) co_return;
    const TypeRows series = co_await rowsOf(QStringLiteral("series"), year, collections);
    if (!self) co_return;

    const QHash<QString, QList<CatalogListRow>> rows{{QStringLiteral("movie"), films.rows},
                                                     {QStringLiteral("series"), series.rows}};
    if (rows != rowsByType_) {
        rowsByType_ = rows;
        Q_EMIT rowsByTypeChanged();
    }
    const QList<CatalogListSection> sections{{QStringLiteral("movie")}, {QStringLiteral("series")}};
    if (sections != sections_) {
        sections_ = sections;
        Q_EMIT sectionsChanged();
    }
    // Without any genre list Cinemeta was out of reach: the next call builds again.
    if (films.hasGenres || series.hasGenres) {
        loaded_ = true;
        Q_EMIT loadedChanged();
    }
    setBuildingRows(false);
}

QCoro::Task<CinemetaLists::TypeRows> CinemetaLists::rowsOf(QString mediaType, QString year,
                                                           QList<CatalogCollection> collections) {
    TypeRows out;
    out.rows = {{QStringLiteral("Popular"), QStringLiteral("top"), std::nullopt, mediaType},
                {QStringLiteral("New releases"), QStringLiteral("year"), year, mediaType},
                {QStringLiteral("Top rated"), QStringLiteral("imdbRating"), std::nullopt, mediaType}};
    QStringList genres;
    if (store_) genres = co_await store_->genreOptions(QStringLiteral("top"), mediaType);
    out.hasGenres = !genres.isEmpty();
    for (const QString& genre : genres)
        out.rows.append({genre, QStringLiteral("top"), genre, mediaType});

    QSet<QString> keys;
    for (const auto& row : std::as_const(out.rows))
        keys.insert(row.key());
    for (const auto& c : std::as_const(collections)) {
        if (!c.source.isStremioCatalog() || c.source.type != mediaType) continue;
        const CatalogListRow row{c.name, c.source.catalogId, c.source.genre, mediaType};
        if (keys.contains(row.key())) continue;
        keys.insert(row.key());
        out.rows.append(row);
    }
    co_return out;
}

QCoro::Task<QStringList> CinemetaLists::previewPosters(CatalogListRow row) {
    const QString key = row.key();
    if (const auto cached = previews_.constFind(key); cached != previews_.constEnd()) co_return *cached;
    QPointer<CinemetaLists> self(this);
    // A named fetch: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    InFlight<QString, QStringList>::Fetch fetch = [store = store_, row] {
        return posterAddresses(store, row);
    };
    const QStringList posters = co_await previewTasks_.run(key, std::move(fetch));
    if (self && !posters.isEmpty()) previews_.insert(key, posters);
    co_return posters;
}

} // namespace qm
