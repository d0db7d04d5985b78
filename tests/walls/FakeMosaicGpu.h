// A recording GPU for the mosaic's renderer and engine: textures by id with their size and first pixel,
// and the last presented frame as instance records and draw runs.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "walls/MosaicGpu.h"
#include "walls/MosaicWall.h"

namespace qm::test {

class FakeMosaicGpu final : public MosaicGpu {
  public:
    struct Texture {
        qint64 width = 0, height = 0;
        quint32 firstPixel = 0; // BGRA bytes as written, little-endian
        qint64 rowsWritten = 0;
    };

    bool ready = true;
    bool failMakes = false;
    bool hasDrawable = true;
    std::map<MosaicTextureId, Texture> live;
    std::vector<MosaicTextureId> released;
    int presents = 0;
    int writes = 0;           // texture writes (a poster may take several)
    qint64 writtenBytes = 0; // pixel bytes written
    int makes = 0;            // textures made
    std::vector<MosaicInstance> lastInstances;
    std::vector<MosaicDrawRun> lastRuns;
    MosaicFrame lastFrame;
    qint64 drawableWidth = 0, drawableHeight = 0;

    bool isReady() const override { return ready; }
    MosaicTextureId makeTexture(qint64 width, qint64 height) override {
        if (failMakes) return 0;
        ++makes;
        const MosaicTextureId id = next_++;
        live[id] = Texture{width, height, 0};
        return id;
    }
    void writeTexture(MosaicTextureId texture, const uchar* pixels, qint64 width, qint64 top, qint64 rows,
                      qint64) override {
        Texture& t = live.at(texture);
        if (top == 0) std::memcpy(&t.firstPixel, pixels, 4);
        t.rowsWritten += rows;
        writtenBytes += width * rows * 4;
        ++writes;
    }
    void releaseTexture(MosaicTextureId texture) override {
        live.erase(texture);
        released.push_back(texture);
    }
    void setDrawableSize(qint64 w, qint64 h) override {
        drawableWidth = w;
        drawableHeight = h;
    }
    bool present(const MosaicFrame& frame) override {
        if (!hasDrawable) return false;
        ++presents;
        lastFrame = frame;
        lastInstances.resize(std::size_t(frame.count));
        if (frame.count > 0) std::memcpy(lastInstances.data(), frame.records, std::size_t(frame.count) * 64);
        lastRuns = *frame.runs;
        return true;
    }

    // The texture each presented instance samples (runs expanded).
    std::vector<MosaicTextureId> instanceTextures() const {
        std::vector<MosaicTextureId> out;
        for (const MosaicDrawRun& run : lastRuns)
            out.insert(out.end(), std::size_t(run.count), run.texture);
        return out;
    }

  private:
    MosaicTextureId next_ = 1;
};

} // namespace qm::test
