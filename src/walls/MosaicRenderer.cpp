/*
 * Keeps poster textures by key within a byte budget and presents the instance list when it differs
 * from the last one presented. Uploads fill one pending texture by rows; its last row makes it
 * resident, and textures that are replaced, evicted or dropped go to the pool or are released. A
 * frame runs beginFrame, add, then draw, while texture() and evict() share a clock that orders
 * textures by last use. Clearing hasPresented_ is how a resize, a reused texture or a restored
 * device forces the next draw.
 */
#include "walls/MosaicRenderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace qm {

namespace {

// Rounds to the nearest pixel, at least 1, so an empty view still has a drawable: 100.3 points at
// scale 1.5 are 150 pixels.
qint64 pixels(float points, float scale) {
    return std::max<qint64>(qint64(std::round(points * scale)), 1);
}

} // namespace

MosaicRenderer::MosaicRenderer(MosaicGpu& gpu) : gpu_(gpu) {}

std::unique_ptr<MosaicRenderer> MosaicRenderer::create(MosaicGpu& gpu, float width, float height,
                                                       float scale) {
    if (!gpu.isReady()) return nullptr;
    std::unique_ptr<MosaicRenderer> renderer(new MosaicRenderer(gpu));
    renderer->scale_ = scale;
    if (!renderer->restoreDevice()) return nullptr;
    renderer->resize(width, height, scale);
    return renderer;
}

MosaicRenderer::~MosaicRenderer() {
    // Releases through gpu_, which is held by reference and so must outlive the renderer.
    loseDevice();
}

bool MosaicRenderer::restoreDevice() {
    // A white texture still in place means the device was not lost, so a repeated call changes
    // nothing.
    if (blank_ != 0) return true;
    blank_ = gpu_.makeTexture(1, 1);
    if (blank_ == 0) return false;
    const uchar white[4] = {0xff, 0xff, 0xff, 0xff};
    gpu_.writeTexture(blank_, white, 1, 0, 1, 4);
    hasPresented_ = false;
    return true;
}

void MosaicRenderer::loseDevice() {
    if (pending_) gpu_.releaseTexture(pending_->texture);
    pending_.reset();
    for (const auto& [key, e] : textures_)
        gpu_.releaseTexture(e.texture);
    for (const Pooled& p : pool_)
        gpu_.releaseTexture(p.texture);
    if (blank_ != 0) gpu_.releaseTexture(blank_);
    textures_.clear();
    pool_.clear();
    // Zero lets restoreDevice make the white texture again. The remembered sizes stay, so
    // prepareTexture can restock the pool at once.
    blank_ = 0;
    residentBytes_ = 0;
    pooledBytes_ = 0;
    presentedTextures_.clear();
    presentedInstances_.clear();
    hasPresented_ = false;
}

void MosaicRenderer::resize(float width, float height, float scale) {
    const qint64 w = pixels(width, scale);
    const qint64 h = pixels(height, scale);
    if (w == pixelWidth_ && h == pixelHeight_ && scale == scale_) return;
    pixelWidth_ = w;
    pixelHeight_ = h;
    scale_ = scale;
    gpu_.setDrawableSize(w, h);
    hasPresented_ = false;
}

void MosaicRenderer::beginFrame() {
    instances_.clear();
    instanceTextures_.clear();
}

void MosaicRenderer::add(const MosaicInstance& instance, MosaicTextureId texture) {
    instances_.push_back(instance);
    instanceTextures_.push_back(texture);
}

MosaicTextureId MosaicRenderer::texture(quint64 key) {
    const auto found = textures_.find(key);
    if (found == textures_.end()) return 0;
    // Marks the texture as used now, which puts it at the back of the eviction order.
    found->second.clock = clock_;
    return found->second.texture;
}

const MosaicRenderer::Entry* MosaicRenderer::entry(quint64 key) const {
    const auto found = textures_.find(key);
    return found == textures_.end() ? nullptr : &found->second;
}

void MosaicRenderer::upload(quint64 key, const uchar* bytes, qsizetype byteCount, qint64 width, qint64 height,
                            qint64 stride, bool soft) {
    // Needed although writeRows does the same: that returns on malformed input before its own
    // call, and a whole upload ends the pending one either way.
    abandonUpload();
    writeRows(key, bytes, byteCount, width, height, stride, soft, 0, height);
}

qint64 MosaicRenderer::pooledOfSize(qint64 width, qint64 height) const {
    return std::count_if(pool_.begin(), pool_.end(),
                         [&](const Pooled& p) { return p.width == width && p.height == height; });
}

MosaicTextureId MosaicRenderer::takeTexture(qint64 width, qint64 height) {
    const auto pooled = std::find_if(pool_.begin(), pool_.end(),
                                     [&](const Pooled& p) { return p.width == width && p.height == height; });
    if (pooled != pool_.end()) {
        const MosaicTextureId texture = pooled->texture;
        // A recycled texture may be the very object of an instance on screen: what it shows changes
        // now, so the next frame is drawn even when its list looks the same.
        if (!pooled->fresh) hasPresented_ = false;
        pooledBytes_ -= width * height * 4;
        pool_.erase(pooled);
        return texture;
    }
    // With textures made ahead, 0 makes writeRows answer restart until the pool has this size.
    if (texturesAhead_) return 0;
    return gpu_.makeTexture(width, height);
}

qint64 MosaicRenderer::texturesReady(qint64 width, qint64 height) {
    // An invalid size counts as ready too: writeRows ignores such a poster, so it need not wait
    // for a texture.
    if (!texturesAhead_ || width < 1 || height < 1) return std::numeric_limits<qint64>::max();
    rememberSize(width, height);
    return pooledOfSize(width, height);
}

MosaicRenderer::Written MosaicRenderer::writeRows(quint64 key, const uchar* bytes, qsizetype byteCount,
                                                  qint64 width, qint64 height, qint64 stride, bool soft,
                                                  qint64 firstRow, qint64 rows) {
    // `bytes` is the first row of the whole poster, not of the slice, so the buffer must cover the
    // full height on each call.
    if (width < 1 || height < 1 || stride < width * 4 || bytes == nullptr ||
        qint64(byteCount) < stride * height || firstRow < 0 || rows < 1 || firstRow + rows > height)
        return Written::ignored;
    if (firstRow == 0) {
        abandonUpload();
        if (soft && hasSharp(key)) return Written::ignored;
        // Remembered before taking, so that prepareTexture knows which size to make when the pool
        // has none.
        rememberSize(width, height);
        const MosaicTextureId texture = takeTexture(width, height);
        if (texture == 0) return texturesAhead_ ? Written::restart : Written::ignored;
        pending_ = Pending{key, texture, width, height, 0, soft};
    } else if (!pending_ || pending_->key != key || pending_->rowsDone != firstRow || pending_->width != width ||
               pending_->height != height) {
        return Written::restart;
    }
    gpu_.writeTexture(pending_->texture, bytes + firstRow * stride, width, firstRow, rows, stride);
    pending_->rowsDone += rows;
    if (pending_->rowsDone < height) return Written::some;

    // Copied out and cleared first, so the texture has one owner before it is recycled or made
    // resident.
    const Pending done = *pending_;
    pending_.reset();
    // A sharp poster may have landed while a soft one was on its way.
    if (done.soft && hasSharp(key)) {
        recycle(done.texture, width, height);
        return Written::ignored;
    }
    const qint64 size = width * height * 4;
    residentBytes_ += size;
    Entry fresh{done.texture, clock_, done.soft, size, width, height};
    // try_emplace leaves an existing entry alone, which gives the chance to recycle its old
    // texture before the new one takes the key.
    const auto [slot, inserted] = textures_.try_emplace(key, fresh);
    if (!inserted) {
        const Entry old = slot->second;
        slot->second = fresh;
        residentBytes_ -= old.bytes;
        recycle(old.texture, old.width, old.height);
    }
    return Written::done;
}

void MosaicRenderer::abandonUpload() {
    if (!pending_) return;
    recycle(pending_->texture, pending_->width, pending_->height);
    pending_.reset();
}

// Makes at most one texture per call, trying the latest size first.
bool MosaicRenderer::prepareTexture(qint64 bytesPerFrame) {
    for (const auto& [width, height] : sizes_) {
        if (width < 1 || height < 1) continue;
        const qint64 bytes = width * height * 4;
        // Two frames of uploads, rounded up: 200 × 300 is 240,000 bytes, so 1,000,000 bytes a
        // frame asks for 9.
        const qint64 stock = std::max<qint64>(2, (2 * bytesPerFrame + bytes - 1) / bytes);
        const qint64 have = pooledOfSize(width, height);
        if (have >= stock || pool_.size() >= kPoolMaxCount || pooledBytes_ + bytes > kPoolMaxBytes) continue;
        const MosaicTextureId texture = gpu_.makeTexture(width, height);
        if (texture == 0) return false;
        pool_.push_back(Pooled{texture, width, height, /*fresh*/ true});
        pooledBytes_ += bytes;
        return true;
    }
    return false;
}

// Latest size first. Two sizes in turn only swap places; a third pushes out the older one and
// releases its pooled textures.
void MosaicRenderer::rememberSize(qint64 width, qint64 height) {
    const std::pair<qint64, qint64> size{width, height};
    if (sizes_[0] == size) return;
    if (sizes_[1] == size) {
        std::swap(sizes_[0], sizes_[1]);
        return;
    }
    sizes_ = {size, sizes_[0]};
    // The pool keeps only the two latest sizes (typically the soft and the sharp poster).
    const auto stale = std::stable_partition(pool_.begin(), pool_.end(), [this](const Pooled& p) {
        const std::pair<qint64, qint64> s{p.width, p.height};
        return s == sizes_[0] || s == sizes_[1];
    });
    for (auto it = stale; it != pool_.end(); ++it) {
        pooledBytes_ -= it->width * it->height * 4;
        gpu_.releaseTexture(it->texture);
    }
    pool_.erase(stale, pool_.end());
}

// The caller must already have let go of the texture. It is pooled only for a remembered size
// within both bounds: at 500 × 750 (1,500,000 bytes) the byte limit allows 8.
void MosaicRenderer::recycle(MosaicTextureId texture, qint64 width, qint64 height) {
    const std::pair<qint64, qint64> size{width, height};
    const qint64 bytes = width * height * 4;
    if ((size == sizes_[0] || size == sizes_[1]) && pool_.size() < kPoolMaxCount &&
        pooledBytes_ + bytes <= kPoolMaxBytes) {
        pool_.push_back(Pooled{texture, width, height});
        pooledBytes_ += bytes;
        return;
    }
    gpu_.releaseTexture(texture);
}

void MosaicRenderer::evict(qint64 budget) {
    // Advances even when under the budget, since texture() stamps entries with it.
    ++clock_;
    if (residentBytes_ <= budget) return;
    ages_.clear();
    for (const auto& [key, e] : textures_)
        ages_.emplace_back(e.clock, key);
    std::stable_sort(ages_.begin(), ages_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Going below the budget leaves room for new posters before the next eviction: 100,000,000
    // comes down to 92,000,000.
    const qint64 target = (budget / 100) * 92;
    for (const auto& [age, key] : ages_) {
        if (residentBytes_ <= target) break;
        const auto found = textures_.find(key);
        const Entry e = found->second;
        textures_.erase(found);
        residentBytes_ -= e.bytes;
        recycle(e.texture, e.width, e.height);
    }
}

// XOR undoes itself, so a cover stored under a kept key ^ fanCardKeys[1] leads back to that key.
// Doomed keys are collected first because erasing inside the loop would invalidate its iterator.
void MosaicRenderer::dropTextures(const std::unordered_set<quint64>& keeping, bool fan) {
    doomed_.clear();
    for (const auto& [key, e] : textures_) {
        const bool keep =
            keeping.contains(key) ||
            (fan && (keeping.contains(key ^ fanCardKeys[1]) || keeping.contains(key ^ fanCardKeys[2])));
        if (!keep) doomed_.push_back(key);
    }
    for (const quint64 key : doomed_) {
        const auto found = textures_.find(key);
        const Entry e = found->second;
        textures_.erase(found);
        residentBytes_ -= e.bytes;
        recycle(e.texture, e.width, e.height);
    }
}

bool MosaicRenderer::sameAsPresented() const {
    return hasPresented_ && instances_ == presentedInstances_ && instanceTextures_ == presentedTextures_;
}

// Copies the list into the next ring slot, leaving the slots of the two frames before untouched.
// An empty list takes no slot: the frame keeps count 0 and no runs, and is still presented, which
// clears the view.
void MosaicRenderer::encode(MosaicFrame& frame) {
    const qint64 n = qint64(instances_.size());
    runs_.clear();
    if (n == 0) return;
    bufferIndex_ = (bufferIndex_ + 1) % 3;
    std::vector<std::byte>& buffer = instanceBuffers_[std::size_t(bufferIndex_)];
    // Buffers grow to twice the need and are never shrunk.
    if (qint64(buffer.size()) < n * qint64(sizeof(MosaicInstance)))
        buffer = std::vector<std::byte>(std::size_t(std::max<qint64>(n * 128, 4096)));
    std::memcpy(buffer.data(), instances_.data(), std::size_t(n) * sizeof(MosaicInstance));
    for (qint64 i = 0; i < n; ++i) {
        const MosaicTextureId texture =
            instanceTextures_[std::size_t(i)] ? instanceTextures_[std::size_t(i)] : blank_;
        // Only neighbours are joined, so the drawing order holds: textures 5, 5, 8, 5 make runs of
        // 2, 1 and 1.
        if (runs_.empty() || runs_.back().texture != texture) runs_.push_back(MosaicDrawRun{texture, i, 0});
        ++runs_.back().count;
    }
    frame.slot = bufferIndex_;
    frame.records = buffer.data();
    frame.count = n;
    frame.slotBytes = qint64(buffer.size());
}

double MosaicRenderer::draw() {
    if (sameAsPresented()) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    MosaicFrame frame;
    // Taken back from whole pixels, so it can differ slightly from the points given to resize: 150
    // pixels at scale 1.5 are 100 points, not 100.3.
    frame.viewWidth = float(pixelWidth_) / scale_;
    frame.viewHeight = float(pixelHeight_) / scale_;
    frame.runs = &runs_;
    encode(frame);
    // A dropped frame is not recorded as presented, so showsFrame() stays false and a later draw
    // tries again.
    if (!gpu_.present(frame)) return 0;
    presentedInstances_ = instances_;
    presentedTextures_ = instanceTextures_;
    hasPresented_ = true;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace qm
