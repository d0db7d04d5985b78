#pragma once

#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace qm {

// What the mosaic renderer needs of a GPU: textures and one instanced draw list per frame. The renderer
// keeps every rule (residency, pooling, eviction, skipping unchanged frames, the instance ring) and
// hands the GPU only the work; the OpenGL view implements it, tests and benchmarks use a recording fake.
using MosaicTextureId = quint32; // 0: none

// Consecutive instances that sample the same texture, drawn as one instanced strip of 4 vertices.
struct MosaicDrawRun {
    MosaicTextureId texture = 0;
    qint64 first = 0; // index of the run's first instance
    qint64 count = 0;
};

// One frame as encoded: the packed 64-byte instance records in one slot of the three-buffer ring.
struct MosaicFrame {
    int slot = 0;                       // 0, 1 or 2
    const std::byte* records = nullptr; // count × 64 bytes at the start of the slot
    qint64 count = 0;
    qint64 slotBytes = 0;                // the slot's whole size (it only grows)
    float viewWidth = 0, viewHeight = 0; // the drawable in points
    const std::vector<MosaicDrawRun>* runs = nullptr;
};

class MosaicGpu {
  public:
    virtual ~MosaicGpu() = default;

    // The pipeline (shaders, sampler) is in place.
    virtual bool isReady() const = 0;
    // A BGRA8 texture without mipmaps, linear filtering, clamped; 0 when it cannot be made.
    virtual MosaicTextureId makeTexture(qint64 width, qint64 height) = 0;
    // Copies `rows` rows of premultiplied BGRA pixels (top first, `stride` bytes apart; `pixels` is the
    // first of them) into the texture's full-width rows from row `top` down.
    virtual void writeTexture(MosaicTextureId texture, const uchar* pixels, qint64 width, qint64 top,
                              qint64 rows, qint64 stride) = 0;
    virtual void releaseTexture(MosaicTextureId texture) = 0;
    virtual void setDrawableSize(qint64 pixelWidth, qint64 pixelHeight) = 0;
    // Draws the frame cleared to transparent and shows it; false when there is nothing to draw into,
    // and the frame is dropped.
    virtual bool present(const MosaicFrame& frame) = 0;
};

} // namespace qm
