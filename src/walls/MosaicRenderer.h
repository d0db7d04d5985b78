#pragma once

#include <QtGlobal>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "walls/MosaicGpu.h"
#include "walls/MosaicWall.h"

namespace qm {

// The GPU side of one mosaic wall: every poster texture by wall key, a small pool of textures of the
// two latest poster sizes, least-recently-used eviction over a budget, and the frame's instance list,
// drawn only when it differs from the one on screen. The GPU itself is behind `MosaicGpu`, so all of
// these rules run (and are tested) without one. Runs on the thread that drives the engine.
class MosaicRenderer {
  public:
    struct Entry {
        MosaicTextureId texture = 0;
        quint64 clock = 0; // the renderer's clock at the last use
        bool soft = false; // a low-resolution poster
        qint64 bytes = 0;  // width × height × 4
        qint64 width = 0, height = 0;
    };

    static constexpr qint64 kPoolMaxBytes = 12 * 1024 * 1024;
    static constexpr std::size_t kPoolMaxCount = 32;

    // None when the GPU has no pipeline or the 1×1 white texture cannot be made.
    static std::unique_ptr<MosaicRenderer> create(MosaicGpu& gpu, float width, float height, float scale);
    ~MosaicRenderer();
    MosaicRenderer(const MosaicRenderer&) = delete;
    MosaicRenderer& operator=(const MosaicRenderer&) = delete;

    // Points and scale; a change of the pixel size or scale forces the next frame to be drawn.
    void resize(float width, float height, float scale);

    void beginFrame();
    void add(const MosaicInstance& instance, MosaicTextureId texture = 0);
    // The key's texture (0: none), marked as used in this frame.
    MosaicTextureId texture(quint64 key);
    // A baked poster, whole; ignored when malformed, when it is soft and a sharp one is resident, or when
    // no texture can be had for it.
    void upload(quint64 key, const uchar* bytes, qsizetype byteCount, qint64 width, qint64 height,
                qint64 stride, bool soft);

    // Posters in slices of rows, over frames: the rows [firstRow, firstRow + rows) of a baked poster.
    // Until its last rows are written the key keeps showing what it showed (its soft poster or the
    // placeholder); then the texture takes the key's place. One poster is written at a time.
    enum class Written { some, done, ignored, restart };
    // `restart`: the poster cannot go on now (the one begun before is gone, the device was lost or
    // another was begun; or no texture is ready for it yet): write it again from its first row.
    Written writeRows(quint64 key, const uchar* bytes, qsizetype byteCount, qint64 width, qint64 height,
                      qint64 stride, bool soft, qint64 firstRow, qint64 rows);
    // Gives the texture of a poster begun and not finished back to the pool.
    void abandonUpload();
    // How many posters of this size can be begun in this frame: with textures made ahead, as many as the
    // pool holds of its size (the size is remembered, so the next prepareTexture() makes them); without,
    // any number.
    qint64 texturesReady(qint64 width, qint64 height);

    // Textures made ahead: a frame never makes a texture (on a software GL the allocation alone takes
    // milliseconds); the owner calls prepareTexture() between frames, and posters wait in the queue
    // until the pool has a texture of their size.
    void setTexturesAhead(bool ahead) { texturesAhead_ = ahead; }
    bool texturesAhead() const { return texturesAhead_; }
    // Makes one pooled texture of a recent poster size while the pool holds fewer than `stockFor` of
    // them for `bytesPerFrame` of uploads (two frames' worth, at least two, within the pool's bounds).
    // False when none was wanted or it could not be made.
    bool prepareTexture(qint64 bytesPerFrame);
    // Once per frame: advances the clock and, over the budget, evicts the least recently used textures
    // down to 92 % of it.
    void evict(qint64 budget);
    // Keeps only textures whose key is in `keeping` (in fan mode also the covers of cards 1 and 2).
    void dropTextures(const std::unordered_set<quint64>& keeping, bool fan);
    // Encodes and presents this frame's list; milliseconds spent, 0 when the frame equals the one on
    // screen or could not be drawn.
    double draw();
    // Whether this frame's list is the one on screen (false after a draw that failed).
    bool showsFrame() const { return sameAsPresented(); }

    // The GPU lost its textures (its context went): forget them all and draw the next frame anew.
    void loseDevice();
    // The GPU is back: make the white texture again. False when it cannot.
    bool restoreDevice();

    qint64 pixelWidth() const { return pixelWidth_; }
    qint64 pixelHeight() const { return pixelHeight_; }
    float scale() const { return scale_; }
    std::size_t textureCount() const { return textures_.size(); }
    qint64 residentBytes() const { return residentBytes_; }
    qint64 pooledBytes() const { return pooledBytes_; }
    std::size_t pooledCount() const { return pool_.size(); }
    const Entry* entry(quint64 key) const;
    bool hasSharp(quint64 key) const {
        const Entry* e = entry(key);
        return e && !e->soft;
    }
    qint64 slotBytes(int slot) const { return qint64(instanceBuffers_[std::size_t(slot)].size()); }

  private:
    struct Pooled {
        MosaicTextureId texture = 0;
        qint64 width = 0, height = 0;
        bool fresh = false; // made ahead, never drawn
    };

    struct Pending {
        quint64 key = 0;
        MosaicTextureId texture = 0;
        qint64 width = 0, height = 0, rowsDone = 0;
        bool soft = false;
    };

    explicit MosaicRenderer(MosaicGpu& gpu);
    MosaicTextureId takeTexture(qint64 width, qint64 height);
    qint64 pooledOfSize(qint64 width, qint64 height) const;
    void rememberSize(qint64 width, qint64 height);
    void recycle(MosaicTextureId texture, qint64 width, qint64 height);
    bool sameAsPresented() const;
    void encode(MosaicFrame& frame);

    MosaicGpu& gpu_;
    MosaicTextureId blank_ = 0;
    std::unordered_map<quint64, Entry> textures_;
    std::vector<Pooled> pool_;
    qint64 pooledBytes_ = 0;
    qint64 residentBytes_ = 0;
    std::vector<std::pair<quint64, quint64>> ages_; // (clock, key)
    std::vector<quint64> doomed_;
    std::array<std::pair<qint64, qint64>, 2> sizes_{};
    quint64 clock_ = 0;
    float scale_ = 1;
    qint64 pixelWidth_ = 1, pixelHeight_ = 1;
    std::vector<MosaicInstance> instances_;
    std::vector<MosaicTextureId> instanceTextures_;
    std::vector<MosaicInstance> presentedInstances_;
    std::vector<MosaicTextureId> presentedTextures_;
    bool hasPresented_ = false;
    std::array<std::vector<std::byte>, 3> instanceBuffers_;
    int bufferIndex_ = 0;
    std::vector<MosaicDrawRun> runs_;
    std::optional<Pending> pending_;
    bool texturesAhead_ = false;
};

} // namespace qm
