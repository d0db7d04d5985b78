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
#include "core/CatalogTrouble.h"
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
// read). Previews are kept in memory; callers of one row share one fetch. A row whose preview came back
// empty or failed has "no preview" for a while: 1 minute, doubling with each further miss up to 30
// minutes, or until networkRestored(); previewDue() says when it may be asked again. Main thread only;
// the application shell makes the one instance beside the catalog store.
class CinemetaLists : public QObject {
    Q_OBJECT
  public:
    static constexpr qsizetype kPreviewPosters = 8;
    static constexpr Millis kFirstPreviewRest{60'000};
    static constexpr Millis kLongestPreviewRest{30 * 60'000};

    explicit CinemetaLists(CatalogStore& store, Clock& clock = Clock::shared(), QObject* parent = nullptr);
    ~CinemetaLists() override;

    const QList<CatalogListSection>& sections() const { return sections_; }
    const QHash<QString, QList<CatalogListRow>>& rowsByType() const { return rowsByType_; }
    bool loaded() const { return loaded_; }
    bool buildingRows() const { return buildingRows_; }
    const QHash<QString, QStringList>& previews() const { return previews_; }
    // Cinemeta could not be read: the last build found no genre list, or the last preview request failed.
    bool unreachable() const { return unreachable_; }
    // Why the last build found no genre list, while Cinemeta could not be read; none when unknown.
    const std::optional<CatalogTrouble>& trouble() const { return trouble_; }

    // Builds the rows from Cinemeta's genres and the given collections; nothing while a build runs or
    // once a build found genres.
    QCoro::Task<void> buildRows(QList<CatalogCollection> collections);
    // Up to 8 poster addresses of the row's Cinemeta catalog (whatever addon a collection row uses). An
    // empty or failed answer is kept as "no preview" until its rest is over: calls meanwhile get it at
    // once, without a request.
    QCoro::Task<QStringList> previewPosters(CatalogListRow row);
    // The network is back: every row without a preview may be asked again now, and a directory built
    // without genres may be built again.
    void networkRestored();
    // The wall's "Try Again": the same as the network coming back.
    void tryAgain() { networkRestored(); }

  Q_SIGNALS:
    void sectionsChanged();
    void rowsByTypeChanged();
    void loadedChanged();
    void buildingRowsChanged();
    void unreachableChanged();
    void troubleChanged();
    // Cinemeta answered one of the directory's requests (its manifest, a preview's page). Said after the
    // flags above are brought up to date, and only for an answer: never for a flag that merely changed.
    void catalogAnswered();
    // A build of the directory got no answer from Cinemeta, for this cause (after the flags above).
    void catalogFailed(const qm::CatalogTrouble& trouble);
    // A row without a preview (by its key) may be asked again.
    void previewDue(const QString& rowKey);
    // The network came back while the directory had no genres: a build may find them now.
    void rebuildDue();

  private:
    // A row whose preview came back empty or failed: how often in a row, and when it may be asked again.
    struct NoPreview {
        int misses = 0;
        Millis retryAt{0};
        TaskHandle wake;
    };

    void setBuildingRows(bool building);
    void setUnreachable(bool unreachable);
    static QCoro::Task<QStringList> fetchPreview(QPointer<CinemetaLists> self, QPointer<CatalogStore> store,
                                                 CatalogListRow row);
    void notePreview(const QString& key, const std::optional<QStringList>& posters);
    struct TypeRows {
        QList<CatalogListRow> rows;
        bool hasGenres = false;
        bool answered = false;                 // Cinemeta sent its manifest
        std::optional<CatalogTrouble> trouble; // why the genres could not be read
    };
    void setTrouble(const std::optional<CatalogTrouble>& trouble);
    QCoro::Task<TypeRows> rowsOf(QString mediaType, QString year, QList<CatalogCollection> collections);

    QPointer<CatalogStore> store_;
    Clock& clock_;
    QList<CatalogListSection> sections_;
    QHash<QString, QList<CatalogListRow>> rowsByType_;
    bool loaded_ = false;
    bool buildingRows_ = false;
    bool unreachable_ = false;
    std::optional<CatalogTrouble> trouble_;
    QHash<QString, QStringList> previews_;
    QHash<QString, NoPreview> noPreview_;
    InFlight<QString, QStringList> previewTasks_;
    CancelToken lifetime_;
};

} // namespace qm
