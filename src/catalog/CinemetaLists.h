#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

#include "core/CatalogCollection.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"

namespace qm {

class CatalogStore;

// One subscribable list of the directory.
struct CatalogListRow {
    QString title;
    QString catalogId; // "top", "year", "imdbRating", or a collection's catalog
    std::optional<QString> genre;
    QString mediaType; // "movie" or "series"

    // "movie|year|2025", "series|top|-": the row's identity in lists and in the preview cache.
    QString key() const;
    friend bool operator==(const CatalogListRow&, const CatalogListRow&) = default;
};

struct CatalogListSection {
    QString mediaType;
    QString id() const { return mediaType; }
    friend bool operator==(const CatalogListSection&, const CatalogListSection&) = default;
};

// The directory of public lists the collections wall offers: per media type "Popular", "New releases",
// "Top rated", one row per genre of Cinemeta's "top" catalog, and a row for each of the user's own
// catalog collections that is not one of those; with a few poster addresses per row for the previews.
// Built once per run from Cinemeta's manifest (again on the next call while no genre list could be
// read). Previews are kept in memory; callers of one row share one fetch. Main thread only; the
// application shell makes the one instance beside the catalog store.
class CinemetaLists : public QObject {
    Q_OBJECT
  public:
    static constexpr qsizetype kPreviewPosters = 8;

    explicit CinemetaLists(CatalogStore& store, Clock& clock = Clock::shared(), QObject* parent = nullptr);

    const QList<CatalogListSection>& sections() const { return sections_; }
    const QHash<QString, QList<CatalogListRow>>& rowsByType() const { return rowsByType_; }
    bool loaded() const { return loaded_; }
    bool buildingRows() const { return buildingRows_; }
    const QHash<QString, QStringList>& previews() const { return previews_; }

    // Builds the rows from Cinemeta's genres and the given collections; nothing while a build runs or
    // once a build found genres.
    QCoro::Task<void> buildRows(QList<CatalogCollection> collections);
    // Up to 8 poster addresses of the row's Cinemeta catalog (whatever addon a collection row uses); an
    // empty answer is not kept, so the next call asks again.
    QCoro::Task<QStringList> previewPosters(CatalogListRow row);

  Q_SIGNALS:
    void sectionsChanged();
    void rowsByTypeChanged();
    void loadedChanged();
    void buildingRowsChanged();

  private:
    void setBuildingRows(bool building);
    struct TypeRows {
        QList<CatalogListRow> rows;
        bool hasGenres = false;
    };
    QCoro::Task<TypeRows> rowsOf(QString mediaType, QString year, QList<CatalogCollection> collections);

    QPointer<CatalogStore> store_;
    Clock& clock_;
    QList<CatalogListSection> sections_;
    QHash<QString, QList<CatalogListRow>> rowsByType_;
    bool loaded_ = false;
    bool buildingRows_ = false;
    QHash<QString, QStringList> previews_;
    InFlight<QString, QStringList> previewTasks_;
};

} // namespace qm
