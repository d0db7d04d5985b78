/*
 * Drives a MosaicRenderer against a fake GPU to check which textures it keeps and when it draws.
 * Uploads become entries by key, replaced textures wait in a pool for reuse, and evict and
 * dropTextures thin the entries out. A frame runs beginFrame, add for its quads, sometimes evict,
 * then draw, which presents only if there is something new to show. The fake records live and
 * released textures, presents and runs, and its flags simulate a missing pipeline, failed texture
 * creation or a missing drawable.
 */
#include <gtest/gtest.h>

#include "walls/FakeMosaicGpu.h"
#include "walls/MosaicRenderer.h"

namespace qm {
namespace {

using test::FakeMosaicGpu;

constexpr qint64 MiB = 1024 * 1024;

class MosaicRendererTest : public testing::Test {
  protected:
    void SetUp() override {
        renderer = MosaicRenderer::create(gpu, 400, 300, 2);
        ASSERT_TRUE(renderer);
    }
    // A poster of one colour (its first byte marks it).
    void upload(quint64 key, qint64 w, qint64 h, bool soft, uchar mark = 0x10) {
        std::vector<uchar> bytes(std::size_t(w * h * 4), mark);
        renderer->upload(key, bytes.data(), qsizetype(bytes.size()), w, h, w * 4, soft);
    }
    MosaicInstance quad(float x) {
        MosaicInstance i;
        i.rect = MosaicRect{x, 0, 10, 10};
        i.tint[3] = 1;
        return i;
    }

    // Declared before the renderer that is built on it, so that it is destroyed after it.
    FakeMosaicGpu gpu;
    std::unique_ptr<MosaicRenderer> renderer;
};

TEST_F(MosaicRendererTest, NoPipelineOrNoBlankTextureMakesNoRenderer) {
    FakeMosaicGpu broken;
    broken.ready = false;
    EXPECT_FALSE(MosaicRenderer::create(broken, 10, 10, 1));
    FakeMosaicGpu full;
    full.failMakes = true;
    EXPECT_FALSE(MosaicRenderer::create(full, 10, 10, 1));
    // The fixture's own renderer did start: 400 points at scale 2 make a drawable 800 pixels wide.
    EXPECT_EQ(gpu.drawableWidth, 800);
    EXPECT_EQ(gpu.live.size(), 1u); // the white 1×1
}

TEST_F(MosaicRendererTest, SoftNeverReplacesSharpAndSharpReplacesSoft) {
    upload(7, 20, 30, /*soft*/ true, 0x01);
    const MosaicTextureId softTexture = renderer->entry(7)->texture;
    upload(7, 100, 150, false, 0x02);
    ASSERT_FALSE(renderer->entry(7)->soft);
    // Only the sharp texture counts, 60,000 bytes; the pooled soft one is kept alive but is not
    // part of residentBytes.
    EXPECT_EQ(renderer->residentBytes(), 100 * 150 * 4);
    EXPECT_EQ(renderer->pooledCount(), 1u); // the soft texture went to the pool
    EXPECT_TRUE(gpu.live.contains(softTexture));

    upload(7, 20, 30, true, 0x03);
    EXPECT_FALSE(renderer->entry(7)->soft);
    EXPECT_EQ(gpu.live.at(renderer->entry(7)->texture).firstPixel & 0xff, 0x02u);
}

TEST_F(MosaicRendererTest, MalformedUploadsAreIgnored) {
    std::vector<uchar> bytes(10 * 10 * 4);
    renderer->upload(1, bytes.data(), qsizetype(bytes.size()), 10, 10, 39, false);     // stride short
    renderer->upload(2, bytes.data(), qsizetype(bytes.size()) - 1, 10, 10, 40, false); // one byte short
    renderer->upload(3, bytes.data(), qsizetype(bytes.size()), 0, 10, 40, false);      // no width
    EXPECT_EQ(renderer->textureCount(), 0u);
    renderer->upload(4, bytes.data(), qsizetype(bytes.size()), 9, 10, 40, false); // a wider stride is fine
    EXPECT_EQ(renderer->textureCount(), 1u);
    // A valid upload whose texture cannot be made must leave no entry behind, not one without a
    // texture.
    gpu.failMakes = true;
    upload(5, 8, 8, false);
    EXPECT_EQ(renderer->entry(5), nullptr);
}

TEST_F(MosaicRendererTest, PoolKeepsOnlyTheTwoLatestSizes) {
    upload(1, 10, 10, false);
    upload(2, 20, 20, false);
    // The new texture has to be obtained before the old one is pooled; otherwise the upload would
    // take its own old texture back and the pool would stay empty.
    upload(1, 10, 10, false); // replaces: the first 10×10 goes to the pool
    upload(2, 20, 20, false);
    ASSERT_EQ(renderer->pooledCount(), 2u);
    const auto released = gpu.released.size();
    upload(3, 30, 30, false); // a third size: the 10×10 leaves the pool
    EXPECT_EQ(renderer->pooledCount(), 1u);
    EXPECT_EQ(renderer->pooledBytes(), 20 * 20 * 4);
    EXPECT_EQ(gpu.released.size(), released + 1);

    upload(4, 20, 20, false); // takes the pooled 20×20 instead of making one
    EXPECT_EQ(renderer->pooledCount(), 0u);
}

TEST_F(MosaicRendererTest, EvictionRemovesTheLeastRecentlyUsedDownTo92Percent) {
    for (quint64 key = 1; key <= 170; ++key)
        upload(key, 512, 512, false); // 170 MiB
    renderer->evict(1000 * MiB);      // a frame under budget: only the clock moves
    // Looking a texture up counts as a use. With the clock moved on by the evict above, keys 1 to
    // 10 are now more recent than the other 160.
    for (quint64 key = 1; key <= 10; ++key)
        EXPECT_NE(renderer->texture(key), 0u);
    renderer->evict(160 * MiB);
    EXPECT_LE(renderer->residentBytes(), 154'350'332);
    // Each texture is exactly 1 MiB, and 92% of 160 MiB is 147.2 MiB, so 147 stay and 23 of the
    // keys not looked up go.
    EXPECT_EQ(renderer->textureCount(), 147u);
    for (quint64 key = 1; key <= 10; ++key)
        EXPECT_NE(renderer->entry(key), nullptr) << key;
    EXPECT_LE(renderer->pooledBytes(), MosaicRenderer::kPoolMaxBytes);
}

TEST_F(MosaicRendererTest, FanModeKeepsTheBackCardsOfListsStillOnTheWall) {
    const quint64 list = 0x1234, gone = 0x9999;
    for (quint64 key : {list, list ^ fanCardKeys[1], list ^ fanCardKeys[2], gone, gone ^ fanCardKeys[1]})
        upload(key, 4, 4, false);
    MosaicRenderer& r = *renderer;
    // A back card's key is its list's key XORed with a card constant, so XORing again gives the
    // list back: both back cards of the kept list stay, while the other list and its card go.
    r.dropTextures({list}, /*fan*/ true);
    EXPECT_EQ(r.textureCount(), 3u);
    EXPECT_NE(r.entry(list ^ fanCardKeys[2]), nullptr);
    // Without fan mode only exact keys are kept, so the two back cards go as well.
    r.dropTextures({list}, /*fan*/ false);
    EXPECT_EQ(r.textureCount(), 1u);
    r.dropTextures({}, false);
    EXPECT_EQ(r.textureCount(), 0u);
    EXPECT_EQ(r.residentBytes(), 0);
}

TEST_F(MosaicRendererTest, UnchangedFramesAreNotDrawnAndOnlyANewSizeForcesOne) {
    const auto frame = [&](float x) {
        renderer->beginFrame();
        renderer->add(quad(x));
        renderer->evict(160 * MiB);
        renderer->draw();
    };
    frame(1);
    frame(1);
    EXPECT_EQ(gpu.presents, 1);
    renderer->resize(400, 300, 2);
    // Resizing to the size it already has must not force a draw.
    frame(1);
    EXPECT_EQ(gpu.presents, 1);
    renderer->resize(401, 300, 2);
    frame(1);
    frame(1);
    EXPECT_EQ(gpu.presents, 2);
    EXPECT_EQ(gpu.drawableWidth, 802);
    frame(2);
    EXPECT_EQ(gpu.presents, 3);

    gpu.hasDrawable = false; // dropped: drawn again once there is something to draw into
    // A frame that found no drawable must not be remembered as shown, or the identical frame after
    // it would be skipped as unchanged.
    frame(3);
    gpu.hasDrawable = true;
    frame(3);
    EXPECT_EQ(gpu.presents, 4);
}

TEST_F(MosaicRendererTest, ConsecutiveInstancesOfOneTextureShareABind) {
    upload(1, 4, 4, false);
    upload(2, 4, 4, false);
    const MosaicTextureId a = renderer->texture(1), b = renderer->texture(2);
    renderer->beginFrame();
    // Runs follow the draw order: a a, blank blank, b, a. The last a is not merged with the first
    // two, as that would change what paints over what. Texture 0 stands for the blank one.
    for (MosaicTextureId t : {a, a, MosaicTextureId(0), MosaicTextureId(0), b, a})
        renderer->add(quad(1), t);
    renderer->draw();
    ASSERT_EQ(gpu.lastRuns.size(), 4u);
    const MosaicTextureId blank = gpu.lastRuns[1].texture;
    EXPECT_NE(blank, 0u);
    EXPECT_EQ(gpu.instanceTextures(), (std::vector<MosaicTextureId>{a, a, blank, blank, b, a}));
}

TEST_F(MosaicRendererTest, InstanceBuffersGrowToTwiceTheNeedAndAreKept) {
    // A different x for each call keeps the frames from being skipped as unchanged.
    const auto frame = [&](int n, float x) {
        renderer->beginFrame();
        for (int i = 0; i < n; ++i)
            renderer->add(quad(x + float(i)));
        renderer->draw();
        return gpu.lastFrame.slot;
    };
    const int first = frame(100, 0);
    // An instance takes 64 bytes, so 100 need 6,400 and the buffer gets twice that. The 200
    // instances drawn later need exactly 12,800 and still fit this slot.
    EXPECT_EQ(renderer->slotBytes(first), 12'800);
    frame(200, 1);
    frame(200, 2);
    EXPECT_EQ(frame(200, 3), first); // the ring comes round to the same slot
    EXPECT_EQ(renderer->slotBytes(first), 12'800);
    frame(1, 4);
    // This is the second of three slots, which grew to 2 × 12,800 bytes when it was first used for
    // 200 instances.
    EXPECT_EQ(renderer->slotBytes(gpu.lastFrame.slot), 25'600); // never shrunk
}

TEST_F(MosaicRendererTest, LosingTheDeviceForgetsEveryTextureAndDrawsAgain) {
    upload(1, 4, 4, false);
    renderer->beginFrame();
    renderer->add(quad(1));
    renderer->draw();
    renderer->loseDevice();
    EXPECT_EQ(renderer->textureCount(), 0u);
    EXPECT_TRUE(gpu.live.empty());
    ASSERT_TRUE(renderer->restoreDevice());
    // The instances are the same as before the loss and no new frame was begun, yet this must
    // present again, because losing the device cancels the skipping of unchanged frames.
    renderer->draw();
    EXPECT_EQ(gpu.presents, 2);
}

} // namespace
} // namespace qm
