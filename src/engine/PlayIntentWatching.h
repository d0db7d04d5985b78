#pragma once

#include <QDate>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QTime>

#include <functional>
#include <memory>

namespace qm {

class EngineSupervisor;

// What the engine supervisor needs of the play-intent watcher, which follows what Plex plays to prewarm
// and boost it in the engines. The supervisor makes it on first use (through its factory), starts it when
// the film engine becomes ready and stops it when the film engine stops and at quit. Main thread only.
class PlayIntentWatching {
  public:
    virtual ~PlayIntentWatching() = default;

    // Starts watching Plex playback unless it already does.
    virtual void start() = 0;
    // Stops watching; engines it had paused for a playback are told that playback ended.
    virtual void stop() = 0;

    // File names Plex plays now: pruning and removal leave these titles alone.
    QSet<QString> inSession;
    // Called once when playback ends (pruning puts its re-run here).
    std::function<void()> onPlaybackEnded;
    // Called with the titles being watched.
    std::function<void(const QSet<QString>&)> onWatching;
    // When Plex last reported a change of its library's timeline (the distant past until it does): the
    // publishing work waits for Plex to go quiet.
    QDateTime lastTimelineEvent{QDate(1, 1, 1), QTime(0, 0), Qt::UTC};
};

// How the supervisor makes its watcher; given the supervisor, whose config, store and log it uses.
using PlayIntentFactory = std::function<std::unique_ptr<PlayIntentWatching>(EngineSupervisor&)>;

// The process-wide playback flag: set while a Plex playback holds the engines paused. The watcher writes
// it; an entries resend and the replacement of an adopted engine wait while it is set. Main thread only.
bool playbackActive();
void setPlaybackActive(bool active);

} // namespace qm
