#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "platform/Tasks.h"
#include "playground/PlaygroundStore.h"

namespace qm {

class Clock;
class MosaicGPUBridge;

// The rules of one browse wall apart from its widgets: when the wall is fed to its bridge, whether it
// draws, the background fill started shortly after it appears, and what a click on it opens (the
// episode picker of a series, the stills of a film). Main thread.
class PlaygroundWallModel : public QObject {
    Q_OBJECT
  public:
    static constexpr Millis kFillDelay{400};

    // clock null: Clock::shared().
    PlaygroundWallModel(PlaygroundStore& store, MosaicGPUBridge& bridge, Clock* clock = nullptr,
                        QObject* parent = nullptr);
    ~PlaygroundWallModel() override;

    // The films on the wall, and search | filter | watchlist: a change of either feeds the wall again.
    qint64 wallCount() const;
    QString wallKey() const;

    void setInPlex(const QSet<QString>& inPlex);
    const QSet<QString>& inPlex() const { return inPlex_; }
    void setActive(bool active);
    bool isActive() const { return isActive_; }

    // The view joined the window: the bridge gets its store and the wall, and the fill waits its turn.
    void attached();
    // The view left it: a fill not yet started never starts.
    void detached();

    void feedWall();
    // Feeds the wall when its count, in-Plex set or key changed since the last feed.
    void feedIfChanged();
    void tapWall();
    int feeds() const { return feeds_; }

  private:
    static QCoro::Task<void> fillAfterDelay(QPointer<PlaygroundStore> store, Clock* clock, CancelToken token);

    QPointer<PlaygroundStore> store_;
    MosaicGPUBridge& bridge_;
    Clock* clock_;
    QSet<QString> inPlex_;
    bool isActive_ = false;
    qint64 fedCount_ = -1;
    QString fedKey_;
    QSet<QString> fedInPlex_;
    int feeds_ = 0;
    TaskHandle fill_;
};

} // namespace qm
