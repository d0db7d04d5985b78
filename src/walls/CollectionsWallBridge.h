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

#include "platform/Clock.h"
#include "walls/CollectionsWallEntry.h"
#include "walls/MosaicEngine.h"
#include "walls/MosaicHost.h"
#include "walls/MosaicPosterSource.h"

namespace qm {

// Stands between the collections wall's screen and its engine in fan mode: turns the dealt lists into
// the engine's wall, answers its poster requests with up to three baked covers per list (its own titles'
// posters, else the catalog's previews), works out where the list titles stand and which list the
// pointer is on. Everything runs on the main thread on a 20 Hz tick; covers are baked on the bake queue.
// Nothing is asked again on every tick: a list whose preview came back empty waits for previewDue(), a
// cover that is not in the cache is prefetched at most once a minute, and a card is baked again only
// when its poster or width changes or the engine lost the list's front card.
class CollectionsWallBridge : public QObject {
    Q_OBJECT
  public:
    static constexpr MosaicEngine::CellShape kCellShape{267.5445f, 1.15f};
    static constexpr MosaicEngine::Fan kFan{3, 24};
    static constexpr int kEventsPerTick = 256;
    static constexpr Millis kPrefetchRest{60'000}; // as long as the image loader rests a failed address
    // The poll: 20 Hz while anything happens on the wall; once a second after a second without anything
    // (no event from the engine, no hover, the labels where they were), until the wall scrolls, the pointer
    // comes onto a list, lists are dealt or covers arrive; none while the wall is not on screen.
    static constexpr int kPollMs = 50;
    static constexpr int kRestingPollMs = 1000;
    static constexpr int kQuietTicksBeforeRest = 20;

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

    // `poll` false: no timer, the owner calls tick() (tests). `clock` times the prefetches. The poll runs
    // while the host's widget is on screen.
    CollectionsWallBridge(MosaicHost& host, MosaicPosterSource& posters, PreviewSource previews, Clock& clock,
                          bool poll = true, QObject* parent = nullptr);

    // The full list of entries in display order, and the scope (the media type).
    void deal(QList<CollectionsWallEntry> entries, QString scope);

    // The keyboard's focus among the lists: a key moves it from the list it is on, or from the list the
    // pointer hovered since (the first key with neither shows it on the first list in view); the engine
    // hovers and rings that list and brings it into view. False when the key would leave the wall.
    bool moveKeyFocus(MosaicKeyMove move);
    // The wall took the keyboard (Tab): the focus shows where it was, or on the first list in view.
    void showKeyFocus();
    // The wall was tabbed into from outside: the focus goes to the first list (forwards) or the last.
    void enterKeyFocus(bool fromStart);
    // The wall lost the keyboard: the ring goes; the place is kept for its return.
    void endKeyFocus();
    // The list the keys act on (Enter): the one they move from; and its place on the wall.
    std::optional<CollectionsWallEntry> keyFocusEntry() const;
    std::optional<qsizetype> keyFocusIndex() const { return keyBase(); }
    // How many lists the wall holds.
    qsizetype listCount() const { return order_.size(); }

    const std::optional<Hover>& hover() const { return hover_; }
    const QList<ShelfLabel>& labels() const { return labels_; }
    double labelScroll() const { return labelScroll_; }
    MosaicHost& host() const { return host_; }

    void tick();
    // The list's preview (by its list key) may be asked again: its rest is over or the network is back.
    void previewDue(const QString& listKey);
    // After every engine frame: the labels follow the scroll; a scroll drops the hover.
    void followScroll();
    // The poll's interval now (0: not polling).
    int pollInterval() const { return poll_.isActive() ? poll_.interval() : 0; }

  Q_SIGNALS:
    void hoverChanged();
    void labelsChanged();
    void labelScrollChanged();
    void keyFocusChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Something happens on the wall: the poll runs at its full rate again.
    void wake();
    QSizeF cellSize();
    QSizeF cardSize();
    void servePosters(quint64 key);
    void retryPending();
    QStringList faces(quint64 key, const CollectionsWallEntry& entry);
    void placeLabels();
    void syncHover();
    void setHover(std::optional<Hover> hover);
    // Where the keys move from: the list the pointer hovered since, else the focused list; none when
    // neither is on the wall.
    std::optional<qsizetype> keyBase() const;
    // The first list in view, else the first; none on an empty wall.
    std::optional<qsizetype> firstInView() const;
    void focusList(qsizetype index);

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
    bool polls_ = false;
    int quietTicks_ = 0;
    QSet<quint64> pending_;
    QHash<quint64, QStringList> faceURLs_;
    QHash<quint64, QString> dealt_; // card key → "<card width>|<poster URL>"
    QSet<quint64> resolving_;
    QSet<quint64> faceless_;            // lists whose preview came back empty, until previewDue()
    QHash<QString, Millis> prefetched_; // image cache key → when it was last prefetched
    Clock& clock_;
    QSizeF lastCell_;
    QList<quint64> order_;
    qint64 hoverGrace_ = 0;
    std::optional<quint64> keyFocus_;
    std::optional<quint64> pointerList_; // the list the pointer hovered since the keys last moved
};

} // namespace qm
