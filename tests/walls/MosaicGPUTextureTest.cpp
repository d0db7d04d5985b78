#include <gtest/gtest.h>

#include <QColorSpace>

#include <atomic>

#include "walls/EngineRig.h"
#include "walls/MosaicGPUTexture.h"

namespace qm {
namespace {

TEST(MosaicGPUTextureTest, AnImageWithNoPixelsBakesToNothing) {
    EXPECT_TRUE(MosaicGPUTexture::bake(QImage()).isEmpty());
    EXPECT_TRUE(MosaicGPUTexture::bake(QImage(0, 5, QImage::Format_RGB32)).isEmpty());
}

TEST(MosaicGPUTextureTest, ADrawReadyImageIsHandedOnWithItsOwnBytesAndStride) {
    std::vector<uchar> memory(std::size_t(48 * 3), 0x7f); // rows of 48 bytes for 10 pixels
    QImage image(memory.data(), 10, 3, 48, QImage::Format_ARGB32_Premultiplied);
    ASSERT_TRUE(MosaicGPUTexture::isDrawReady(image));
    const MosaicGPUTexture::Baked baked = MosaicGPUTexture::bake(image);
    EXPECT_EQ(baked.bytes.data(), memory.data());
    EXPECT_EQ(baked.stride, 48);
    EXPECT_EQ(baked.width, 10);
    EXPECT_TRUE(baked.isUsable());

    QImage wide = image.copy();
    wide.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    EXPECT_FALSE(MosaicGPUTexture::isDrawReady(wide));
}

TEST(MosaicGPUTextureTest, OtherImagesAreRedrawnAsPremultipliedBgra) {
    QImage image(2, 1, QImage::Format_RGBA8888); // straight alpha, R G B A in memory
    image.setPixelColor(0, 0, QColor(255, 0, 0, 128));
    image.setPixelColor(1, 0, QColor(0, 0, 255, 255));
    const MosaicGPUTexture::Baked baked = MosaicGPUTexture::bake(image);
    ASSERT_TRUE(baked.isUsable());
    EXPECT_EQ(baked.stride, 8);
    const uchar* p = baked.bytes.data();
    EXPECT_EQ((std::vector<uchar>(p, p + 8)), (std::vector<uchar>{0, 0, 128, 128, 255, 0, 0, 255}));
}

TEST(MosaicGPUTextureTest, TheSamePosterUnderTheSameKeyIsRedrawnOnce) {
    MosaicGPUTexture::clearCache();
    QImage image(4, 4, QImage::Format_RGB888);
    image.fill(Qt::green);
    const auto first = MosaicGPUTexture::bake(image, QStringLiteral("poster@4x4"));
    const auto second = MosaicGPUTexture::bake(image, QStringLiteral("poster@4x4"));
    EXPECT_EQ(first.bytes.data(), second.bytes.data());
    EXPECT_NE(MosaicGPUTexture::bake(image).bytes.data(), first.bytes.data()); // no key: not kept
}

// Twenty bakes on the queue, each counted as it ends.
void postBakes(std::atomic<int>& ran) {
    for (int i = 0; i < 20; ++i)
        MosaicBakeQueue::shared().post([&ran] {
            QImage image(64, 64, QImage::Format_RGB888);
            image.fill(Qt::red);
            MosaicGPUTexture::bake(image);
            ++ran;
        });
}

TEST(MosaicGPUTextureTest, DrainingTheBakeQueueWaitsForEveryJobPostedBefore) {
    std::atomic<int> ran = 0;
    postBakes(ran);
    MosaicBakeQueue::shared().drain();
    EXPECT_EQ(ran.load(), 20);
}

// A view's engine, dropped when it goes or when a new GL context cannot be restored, goes only after
// the bakes queued before, which deliver to it.
TEST(MosaicGPUTextureTest, AViewsEngineGoesOnlyAfterTheBakesQueuedForIt) {
    test::EngineRig rig;
    std::unique_ptr<MosaicEngine, MosaicEngineAfterBakes> engine(rig.engine.release());
    std::atomic<int> ran = 0;
    postBakes(ran);
    engine.reset();
    EXPECT_EQ(ran.load(), 20);
}

} // namespace
} // namespace qm
