#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "walls/MosaicEngine.h"
#include "walls/MosaicRasterGpu.h"

namespace qm {
namespace {

QColor tintOf(quint64 key) {
    const auto tint = mosaicPlaceholderTint(key);
    return QColor::fromRgbF(tint[0], tint[1], tint[2]);
}

bool near(QColor a, QColor b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The wall's first frame drawn by raster where the GL view cannot draw yet: an engine of its own lays the
// wall out at the view's size and the cells come out in their placeholder tints, rounded, with the in-Plex
// strip over the bottom of a film on Plex, at the view's place in the painter.
TEST(MosaicRasterGpuTest, DrawsTheEnginesFirstFrameAsTheGlViewWould) {
    QImage image(703, 700, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        MosaicRasterGpu gpu(painter, QPointF(100, 100)); // the view's top-left in the window
        const std::unique_ptr<MosaicEngine> engine = MosaicEngine::create(603, 600, 1, gpu, {}, {}, [] { return 5.0; });
        ASSERT_TRUE(engine);
        MosaicEngine::PostedWall wall;
        wall.chapters = {{8, 0}};
        for (quint64 key = 1; key <= 8; ++key)
            wall.films.push_back({key, key == 2});
        wall.scope = QStringLiteral("s");
        engine->postWall(std::move(wall));
        engine->frame();
        EXPECT_EQ(gpu.frames(), 1);
    }
    // Four columns of 150 × 225 points, one point apart.
    EXPECT_TRUE(near(image.pixelColor(100 + 75, 100 + 112), tintOf(1)));
    EXPECT_TRUE(near(image.pixelColor(100 + 151 + 75, 100 + 40), tintOf(2)));
    EXPECT_FALSE(near(image.pixelColor(100 + 151 + 75, 100 + 222), tintOf(2), 20)) << "the in-Plex strip";
    EXPECT_TRUE(near(image.pixelColor(100 + 75, 100 + 226 + 112), tintOf(5)));
    EXPECT_TRUE(near(image.pixelColor(100, 100), Qt::black)) << "a rounded corner";
    EXPECT_EQ(image.pixelColor(50, 50), QColor(Qt::black)) << "nothing outside the view";
}

} // namespace
} // namespace qm
