#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

#include "platform/Tasks.h"
#include "playground/PlaygroundStore.h"
#include "walls/MosaicEngine.h"
#include "walls/MosaicGPUView.h"

namespace qm {

class Clock;
class MosaicPlaceholderView;

// Seams for tests: the engine, whether the wall shows, the media clock, the backing scale and the
// prefetch of an image. Left empty, each is the view's or the program's.
struct MosaicGPUBridgeOptions {
    std::function<MosaicEngine*()> engine;
    std::function<bool()> isShowing;
    MosaicTimeSource time;
    std::function<void(const QUrl&, const QSizeF&, qreal)> prefetch;
    Clock* clock = nullptr; // the hover naming delay; null: Clock::shared()
    MosaicGPUView::Options view; // the view's frame clock and time
    bool startPoll = true;
};

// Feeds one browse wall (a PlaygroundStore's chapters) to its mosaic view and engine. On a 20 Hz poll
// on the main thread, which runs while its surface is on screen, it takes the engine's events, answers poster
// requests from the image caches (a soft copy at once when that is all there is, the sharp one when it
// arrives), mirrors the hovered film for the overlays, and tells the store which dates are on screen, whether
// the wall scrolls and, after the pointer has rested on a poster for 0.14 s, which film has the focus.
class MosaicGPUBridge : public QObject {
    Q_OBJECT
  public:
    struct Ask {
        quint64 key = 0;
        double at = 0; // media time of the first ask
    };
    struct Hover {
        PlaygroundFilm film;
        QRectF rect; // view points
    };
    using Options = MosaicGPUBridgeOptions;

    static constexpr double kPollSeconds = 0.05;
    static constexpr double kAskLifetime = 8;
    static constexpr std::size_t kMaxEventsPerTick = 256;
    static constexpr std::size_t kMaxPending = 2048;
    static constexpr int kMaxServedPerRetry = 32;
    static constexpr int kNamingDelayMs = 140;

    explicit MosaicGPUBridge(Options options = {}, QObject* parent = nullptr);
    ~MosaicGPUBridge() override;

    // The GL view, or null where the window cannot show one (then the wall stands on a placeholder) and
    // in a bridge handed its engine.
    MosaicGPUView* view() const { return view_.data(); }
    // The widget the wall lays out: the GL view or its placeholder; null in a bridge handed its engine.
    QWidget* surface() const;
    void setShowing(bool showing);
    MosaicEngine* engine() const;
    PlaygroundStore* store() const { return store_; }
    void setStore(PlaygroundStore* store);

    void setWall(const std::vector<PlaygroundChapter>& chapters, const QSet<QString>& inPlex);
    QString scopeKey() const;
    QSizeF cellSize();

    const QHash<quint64, PlaygroundFilm>& films() const { return films_; }
    bool polling() const { return poll_.isActive(); }
    const std::vector<Ask>& pending() const { return pending_; }
    const QSet<quint64>& pendingSet() const { return pendingSet_; }
    const QSet<quint64>& softServed() const { return softServed_; }
    bool hasHeldWall() const { return held_.has_value(); }
    quint64 ticks() const { return ticks_; }
    const MosaicStats& stats() const { return stats_; }

    const std::optional<Hover>& hover() const { return hover_; }
    const std::optional<Hover>& picking() const { return picking_; }
    void setPicking(std::optional<Hover> picking);
    // Keeps the hovered cell lifted while a menu opened from it is open.
    void setMenuOpening();
    // The keyboard moved the wall's focus to this film (none: the wall lost the keyboard): the engine
    // hovers and rings its poster and brings it into view.
    void postKeyFocus(const std::optional<QString>& id);
    void postPage(MosaicPage page);

    // One poll tick (the timer's; tests call it directly).
    void tick();
    void retryPending();

  Q_SIGNALS:
    void hoverChanged();
    void pickingChanged();
    void ticked();

  protected:
    // The surface shown or hidden: the poll runs only while it is on screen.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The wall as the engine takes it; with `films`, the films by key too.
    MosaicEngine::PostedWall postedWall(const std::vector<PlaygroundChapter>& chapters, const QSet<QString>& inPlex,
                                        QHash<quint64, PlaygroundFilm>* films) const;
    // The wall held until the engine is made, as the engine would take it.
    std::optional<MosaicEngine::PostedWall> heldWall() const;
    struct Held {
        std::vector<PlaygroundChapter> chapters;
        QSet<QString> inPlex;
    };
    double now() const;
    bool showing() const;
    void servePoster(quint64 key);
    void handleHover(quint64 key);
    void syncHover();
    void dropPending(quint64 key);
    static QCoro::Task<void> nameAfterDelay(QPointer<MosaicGPUBridge> self, Clock* clock, QString id,
                                            CancelToken token);
    void deliver(const QImage& image, const QString& bakeKey, quint64 key, bool soft);

    Options options_;
    // Made here, one or the other; deleted with the bridge unless a widget took it in.
    QPointer<MosaicGPUView> view_;
    QPointer<MosaicPlaceholderView> placeholder_;
    QPointer<PlaygroundStore> store_;
    QHash<quint64, PlaygroundFilm> films_;
    std::vector<Ask> pending_;
    QSet<quint64> pendingSet_;
    QSet<quint64> softServed_;
    std::optional<Held> held_;
    QTimer poll_;
    quint64 ticks_ = 0;
    float lastScrollY_ = 0;
    double lastMovedAt_ = -1e9;
    TaskHandle naming_;
    std::optional<Hover> hover_;
    std::optional<Hover> picking_;
    QSizeF lastCell_;
    MosaicStats stats_; // nothing writes it: the engine's statistics mailbox is not copied
};

} // namespace qm
