#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "walls/CollectionsWallEntry.h"
#include "walls/MosaicEngine.h"
#include "walls/MosaicHost.h"
#include "walls/MosaicPosterSource.h"

namespace qm {

// Stands between the collections wall's screen and its engine in fan mode: turns the dealt lists into
// the engine's wall, answers its poster requests with up to three baked covers per list (its own titles'
// posters, else the catalog's previews), works out where the list titles stand and which list the
// pointer is on. Everything runs on the main thread on a 20 Hz tick; covers are baked on the bake queue.
class CollectionsWallBridge : public QObject {
    Q_OBJECT
  public:
    static constexpr MosaicEngine::CellShape kCellShape{267.5445f, 1.15f};
    static constexpr MosaicEngine::Fan kFan{3, 24};
    static constexpr int kEventsPerTick = 256;

    struct ShelfLabel {
        quint64 key = 0;
        QString title;
        QRectF frame; // the list's whole cell in content coordinates
        friend bool operator==(const ShelfLabel&, const ShelfLabel&) = default;
    };
    struct Hover {
        CollectionsWallEntry entry;
        QRectF rect; // the unswollen cell in view points
    };
    // The catalog's preview poster URLs of a row (CinemetaLists::previewPosters).
    using PreviewSource = std::function<QCoro::Task<QStringList>(CatalogListRow)>;

    // `poll` false: no timer, the owner calls tick() (tests).
    CollectionsWallBridge(MosaicHost& host, MosaicPosterSource& posters, PreviewSource previews,
                          bool poll = true, QObject* parent = nullptr);

    // The full list of entries in display order, and the scope (the media type).
    void deal(QList<CollectionsWallEntry> entries, QString scope);

    const std::optional<Hover>& hover() const { return hover_; }
    const QList<ShelfLabel>& labels() const { return labels_; }
    double labelScroll() const { return labelScroll_; }
    MosaicHost& host() const { return host_; }

    void tick();
    // After every engine frame: the labels follow the scroll; a scroll drops the hover.
    void followScroll();

  Q_SIGNALS:
    void hoverChanged();
    void labelsChanged();
    void labelScrollChanged();

  private:
    QSizeF cellSize();
    QSizeF cardSize();
    void servePosters(quint64 key);
    void retryPending();
    QStringList faces(quint64 key, const CollectionsWallEntry& entry);
    void placeLabels();
    void syncHover();
    void setHover(std::optional<Hover> hover);

    MosaicHost& host_;
    MosaicPosterSource& posters_;
    PreviewSource previews_;
    std::optional<Hover> hover_;
    QList<ShelfLabel> labels_;
    double labelScroll_ = 0;
    QHash<quint64, CollectionsWallEntry> entries_;
    std::optional<QList<CollectionsWallEntry>> held_;
    QString scope_;
    QTimer poll_;
    QSet<quint64> pending_;
    QHash<quint64, QStringList> faceURLs_;
    QHash<quint64, QString> dealt_; // card key → "<card width>|<poster URL>"
    QSet<quint64> resolving_;
    QSizeF lastCell_;
    QList<quint64> order_;
    qint64 hoverGrace_ = 0;
};

} // namespace qm
