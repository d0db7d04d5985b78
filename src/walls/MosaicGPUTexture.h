#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <optional>

#include "walls/MosaicBytes.h"

namespace qm {

class MosaicEngine;

// Turns decoded poster images into the bytes the engine uploads as they are: 32-bit pixels in B, G, R,
// A byte order, alpha premultiplied, sRGB, rows top first. Safe on any thread; the bridges call it on
// the bake queue.
namespace MosaicGPUTexture {

struct Baked {
    MosaicBytes bytes;
    qint64 width = 0, height = 0;
    qint64 stride = 0; // bytes per row, at least width × 4

    bool isEmpty() const { return bytes.isEmpty(); }
    // Whole and in the upload format's bounds, as an engine arrival must be.
    bool isUsable() const {
        return !bytes.isEmpty() && width >= 1 && height >= 1 && stride >= width * 4 &&
               qint64(bytes.size()) >= stride * height;
    }
};

// An image already in the bake format is passed on with its own bytes and row stride (no copy, nothing
// cached); any other is redrawn, and with a key the redrawn bytes are kept in the bake cache, so the
// same poster at the same size is redrawn once. The empty value for an image that cannot be used.
Baked bake(const QImage& image, const std::optional<QString>& key = std::nullopt);
// Always redraws (or takes the bake cache's copy under the key).
Baked redraw(const QImage& image, const std::optional<QString>& key = std::nullopt);
// Premultiplied BGRA, 8 bits per component, sRGB (an image that names no colour space is sRGB).
bool isDrawReady(const QImage& image);

// The process-wide cache of redrawn posters, 16,000,000 bytes at most; any thread.
void clearCache();

} // namespace MosaicGPUTexture

// The one serial queue ("mosaic.bake") on which both bridges bake posters, at low priority.
class MosaicBakeQueue {
  public:
    static MosaicBakeQueue& shared();
    void post(std::function<void()> job);
    // Returns once every job posted before the call has run.
    void drain();

  private:
    MosaicBakeQueue();
    struct Worker;
    Worker* worker_;
};

// Deletes a wall's engine once every bake posted before has run: a bake delivers to the engine it was
// posted for, so the engine outlives it. A view holds its engine with it, so no path drops the engine
// without draining first.
struct MosaicEngineAfterBakes {
    void operator()(MosaicEngine* engine) const;
};

} // namespace qm
