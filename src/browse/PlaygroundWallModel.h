#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

#include "platform/Tasks.h"
#include "playground/PlaygroundStore.h"
#include "walls/MosaicMotion.h"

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

    // The keys of the wall: the keyboard moved the store's focus (its poster is ringed and brought into
    // view), the wall lost the keyboard, a page key.
    void showKeyFocus();
    void endKeyFocus();
    void scrollPage(MosaicPage page);
    // What a screen reader says of the wall's focus: the focused title's name.
    QString focusedTitle() const;

    void feedWall();
    // Feeds the wall when its count, in-Plex set or key changed since the last feed.
    void feedIfChanged();
    void tapWall();
    int feeds() const { return feeds_; }

    // The one line an empty wall says instead of a blank dark wall: nothing matches the search, or
    // nothing is on Plex or on the watchlist yet. Empty while the wall has titles, and while its search
    // is still asked of the catalog (the loading train shows then).
    static QString emptyLine(qint64 wallCount, const QString& catalogType, WallFilter filter,
                             const std::optional<QString>& search, bool searching);
    const QString& emptyLine() const { return emptyLine_; }

  Q_SIGNALS:
    void emptyLineChanged();

  private:
    void refreshEmptyLine();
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
    QString emptyLine_;
    TaskHandle fill_;
};

} // namespace qm
