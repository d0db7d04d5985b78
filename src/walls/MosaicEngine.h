#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "walls/MosaicBytes.h"
#include "walls/MosaicMotion.h"
#include "walls/MosaicRenderer.h"
#include "walls/MosaicUploadScheduler.h"
#include "walls/MosaicWall.h"

namespace qm {

// Seconds on a monotonic clock; an engine reads every time it needs through one, so tests script it.
using MosaicTimeSource = std::function<double()>;
// The process's monotonic clock in seconds.
double mosaicMediaTime();

struct MosaicPoint {
    float x = 0, y = 0;
    friend bool operator==(const MosaicPoint&, const MosaicPoint&) = default;
};

struct MosaicEvent {
    enum class Kind : quint32 { wantPoster = 1, hover = 2 };
    Kind kind = Kind::wantPoster;
    quint64 key = 0;
    friend bool operator==(const MosaicEvent&, const MosaicEvent&) = default;
};

struct MosaicStats {
    float p50Ms = 0, worstMs = 0, cpuMs = 0;
    quint32 frames = 0, late = 0, textures = 0, textureMB = 0, poolMB = 0, queuedMB = 0, visible = 0;
};

// The dark, stable colour of a key whose poster is not loaded (red, green, blue, alpha).
std::array<float, 4> mosaicPlaceholderTint(quint64 key);

// The heart of every poster wall. One engine belongs to one view, which calls frame() on every display
// tick. The engine never calls out: the view and the wall's bridge put everything into mailboxes, each
// behind its own lock (held only to copy, swap or append, never two at once), and read what the engine
// publishes from others. A frame drains the inbox, lays the wall out, moves scroll, hover and springs,
// asks for posters, publishes, builds the GPU instances and draws them through its renderer.
// Once a frame leaves the wall at rest (rest()), the frames after it draw the same until mail comes or a
// timed change falls due, so the view's loop may sleep until then: a post rings the doorbell its owner
// set, the one signal the engine gives.
class MosaicEngine {
  public:
    struct PostedWall {
        std::vector<MosaicChapterSpan> chapters;
        std::vector<MosaicFilmRef> films;
        QString scope;
        bool opensAtEnd = true;
    };
    struct Size {
        float width = 0, height = 0, scale = 1, topInset = 0;
    };
    // Written by the interface side, taken whole at the start of each frame.
    struct Inbox {
        struct Wheel {
            float dy = 0; // positive scrolls the content up (towards larger offsets)
            bool ended = false;
            float rows = 0; // a notch of a wheel without pixel deltas, in rows of the wall (dy unused)
        };
        std::vector<Wheel> scroll;
        std::vector<MosaicPage> pages;
        // The keyboard moved the focus to this key; 0: the wall lost the keyboard.
        std::optional<quint64> keyFocus;
        // Absent: no news; present but empty: the pointer left the view; else its position in view points.
        std::optional<std::optional<MosaicPoint>> pointer;
        std::optional<PostedWall> wall;
        std::optional<Size> size;
        std::vector<quint64> missing;
        bool menuOpening = false;
        bool empty() const {
            return scroll.empty() && pages.empty() && !keyFocus && !pointer && !wall && !size &&
                   missing.empty() && !menuOpening;
        }
    };
    // One baked poster: premultiplied BGRA rows, top row first.
    struct Arrival {
        quint64 key = 0;
        MosaicBytes bytes;
        qint64 width = 0, height = 0, stride = 0;
        bool soft = false;   // shown until the sharp poster arrives
        qint64 rowsDone = 0; // rows written so far (a poster is written over several frames)
    };
    struct Published {
        float cellWidth = 0, cellHeight = 0, scrollY = 0;
        qint64 columns = 0;
        float topInset = 0;
        quint64 hoverKey = 0;
        MosaicRect hoverRect; // view points, unswollen; zero when nothing is hovered
    };
    struct Place {
        std::optional<std::pair<quint64, float>> anchor;
        bool atBottom = false;
    };
    struct CellShape {
        float width = 150, aspect = 1.5f;
    };
    struct Fan {
        qint64 cards = 3;
        float caption = 0;
    };
    struct HoverInfo {
        quint64 key = 0;
        double x = 0, y = 0, w = 0, h = 0;
    };
    // A wall at rest after a frame: nothing moves (scroll, glide, shift, springs), nothing waits to be
    // uploaded, asked for or drawn, and no mail is in. `wakeIn`: the seconds after which a frame changes
    // something all the same (a hover let go after the pointer left, a poster asked for again).
    struct Rest {
        std::optional<double> wakeIn;
    };

    static constexpr qint64 kQueueMaxBytes = 24 * 1024 * 1024;
    // A frame's share of poster uploads; what does not fit waits for the next frame.
    static constexpr qint64 kUploadPerFrameBytes = 1024 * 1024;
    static constexpr double kUploadPerFrameSeconds = 0.0008;
    static constexpr qint64 kTextureBudget = 160LL * 1024 * 1024;
    static constexpr std::size_t kOutboxMax = 512;
    static constexpr std::size_t kPlacesMax = 8;
    static constexpr int kRequestsPerFrame = 20;

    // None when no renderer can be made on the GPU (the view then stays empty). A cell shape replaces
    // the wall's target width and aspect; a fan turns every cell into a fan of cards over a caption band.
    static std::unique_ptr<MosaicEngine> create(float width, float height, float scale, MosaicGpu& gpu,
                                                std::optional<CellShape> cellShape = std::nullopt,
                                                std::optional<Fan> fan = std::nullopt,
                                                MosaicTimeSource time = {});
    ~MosaicEngine();
    MosaicEngine(const MosaicEngine&) = delete;
    MosaicEngine& operator=(const MosaicEngine&) = delete;

    // One frame, on the thread that drives the wall.
    void frame();
    // Whether the last frame left the wall at rest, and until when; none: the next frame is due at once.
    std::optional<Rest> rest() const;
    // The loop that calls frame() slept since the last frame: the next frame steps by `interval` (the
    // seconds between refreshes), as one from a loop that never stopped would, not by the time asleep
    // (nor counts that as a late frame).
    void resume(double interval) { resumeStep_ = interval; }
    // Rung after each post, on the posting thread (arrivals only when they find their mailbox empty);
    // set once, before the engine is handed to anyone who posts.
    void setDoorbell(std::function<void()> bell) { doorbell_ = std::move(bell); }

    // The hovered cell and its on-screen rectangle, from the published state.
    std::optional<HoverInfo> hover() const;
    // The keys of the first and last film on the rows in view; none when no film is in view.
    std::optional<std::pair<quint64, quint64>> visibleKeyRange();

    // Mailboxes of the other side.
    void postScroll(float dy, bool ended);
    // A wheel that reports no pixel deltas: `rows` rows of the wall, glided to; a run of notches adds up
    // to one glide.
    void postWheelRows(float rows);
    // Page Up and Down (the view less a row), Home and End: a glide.
    void postPage(MosaicPage page);
    // The keyboard moved the wall's focus to this key: its cell is hovered and ringed and glided into
    // view; the pointer takes the hover back once it moves, the wheel or a page key once used. 0 ends
    // it (the wall lost the keyboard).
    void postKeyFocus(quint64 key);
    void postPointer(MosaicPoint point);
    void postPointerLeft();
    void postWall(PostedWall wall);
    void postSize(Size size);
    void postMissing(quint64 key);
    void setMenuOpening();
    void postArrival(Arrival arrival); // any thread
    std::vector<MosaicEvent> takeEvents();
    Published published() const;
    MosaicStats stats() const;

    // State of the frame thread, for the view and for tests.
    MosaicRenderer& renderer() { return *renderer_; }
    const MosaicWall& wall() const { return wall_; }
    const MosaicScroll& scroll() const { return scroll_; }
    float swell(MosaicCursor cursor) const;
    // The key the keyboard's focus is on, while it holds the hover.
    std::optional<quint64> keyFocus() const { return keyFocus_; }
    qint64 queuedBytes() const { return queuedBytes_; }

  private:
    MosaicEngine(MosaicTimeSource time);

    double now() const { return time_(); }
    void applyWall(float viewW, float viewH, PostedWall posted, double t);
    void relayoutKeepingPlace(float viewW, float viewH);
    void rememberPlace(const QString& scope, const Place& place);
    void animateShift(double t);
    void uploadArrivals();
    void publish();
    void recordFrame(double dt, double cpuMs);
    void clearHover();
    void ring() const {
        if (doorbell_) doorbell_();
    }
    // Whether the frame just made leaves nothing moving or waiting (the mailboxes aside).
    bool settled() const;

    // Motion (MosaicEngine+Motion.cpp).
    void applyKeyFocus(bool reveal, float viewH);
    void endKeyFocus();
    void updatePointer(double elapsed, const Inbox& inbox);
    void hitTestHover(float x, float y);
    std::optional<std::pair<quint64, MosaicRect>> hoverTarget() const;
    void ensureSprings(MosaicCursor around);
    void stepSprings(float dt);
    bool springsAtRest() const;
    void requestPosters(float viewH, float moved, float step, double elapsed);

    // Instances (MosaicEngine+Instances.cpp).
    double buildInstances(float scrollY);
    // Returns the front card, for the focus ring.
    MosaicInstance buildFan(quint64 key, bool inPlex, MosaicRect rect, float lift, float alpha);

    MosaicTimeSource time_;
    std::unique_ptr<MosaicRenderer> renderer_;
    mutable std::mutex inboxLock_, arrivalsLock_, outboxLock_, statsLock_, publishedLock_;
    Inbox inbox_;
    std::vector<Arrival> arrivals_;
    std::deque<MosaicEvent> outbox_;
    MosaicStats sharedStats_;
    Published published_;

    MosaicWall wall_;
    std::unordered_map<MosaicCursor, MosaicSpring, MosaicCursorHash> springs_;
    QString scope_;
    bool opensAtEnd_ = true;
    std::unordered_map<QString, Place> places_;
    std::vector<QString> placeOrder_;
    MosaicScroll scroll_;
    std::unordered_map<quint64, MosaicPoint> shiftFrom_;
    double shiftAt_ = 0;
    std::optional<MosaicCursor> hovered_;
    bool active_ = false;
    std::optional<MosaicPoint> pointer_;
    std::optional<double> releaseAt_;
    bool menuHold_ = false;
    std::optional<quint64> keyFocus_;
    std::vector<MosaicPlaced> cells_;
    std::vector<std::pair<float, qint64>> order_;
    std::vector<quint64> wanted_;
    std::unordered_map<quint64, double> requested_;
    std::unordered_set<quint64> dead_;
    std::deque<Arrival> queue_;
    MosaicUploadScheduler uploads_{kUploadPerFrameBytes};
    std::vector<MosaicUploadScheduler::Job> jobs_;
    std::unordered_set<quint64> queuedSharp_;
    std::vector<std::pair<qint64, qint64>> beginning_; // sizes of the posters a frame's plan begins
    qint64 queuedBytes_ = 0;
    std::vector<float> intervals_, sorted_;
    std::optional<double> lastFrame_;
    std::optional<double> resumeStep_; // the next frame's dt after the loop slept
    // The last frame's word on rest: whether it settled, and the elapsed time of its next timed change.
    bool settled_ = false;
    std::optional<double> due_;
    bool requestsCut_ = false;      // the frame asked for fewer posters than it wanted
    std::optional<double> nextAsk_; // when a poster asked for without answer may be asked again
    std::function<void()> doorbell_;
    MosaicStats stats_;
    double started_ = 0;
    qint64 cards_ = 1;
    float captionHeight_ = 0;
    std::vector<MosaicEvent> frameEvents_;
    std::vector<Arrival> taken_;
    std::vector<quint64> rangeKeys_;
};

} // namespace qm
