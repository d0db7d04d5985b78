/*
 * Replays a frame's instance records in order through a borrowed QPainter, one shape per record,
 * offset by the origin. It reads the records, their count and the view size for clipping; runs and
 * texture ids play no part, so a textured instance shows as its tint.
 */
#include "walls/MosaicRasterGpu.h"

#include <QLinearGradient>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "walls/MosaicWall.h"

namespace qm {

bool MosaicRasterGpu::present(const MosaicFrame& frame) {
    ++frames_;
    painter_.save();
    painter_.setRenderHint(QPainter::Antialiasing);
    painter_.setClipRect(QRectF(origin_, QSizeF(frame.viewWidth, frame.viewHeight)), Qt::IntersectClip);
    for (qint64 i = 0; i < frame.count; ++i) {
        MosaicInstance in;
        // The records are raw bytes, so each is copied into a real instance rather than read
        // through a cast pointer.
        std::memcpy(&in, frame.records + i * qint64(sizeof(MosaicInstance)), sizeof(MosaicInstance));
        if (in.blur > 0 || in.tint[3] <= 0 || in.rect.w <= 0 || in.rect.h <= 0) continue;
        const QColor tint = QColor::fromRgbF(std::clamp(in.tint[0], 0.0f, 1.0f), std::clamp(in.tint[1], 0.0f, 1.0f),
                                             std::clamp(in.tint[2], 0.0f, 1.0f), std::clamp(in.tint[3], 0.0f, 1.0f));
        painter_.save();
        // The GL view turns a card about its bottom-left corner.
        painter_.translate(origin_ + QPointF(in.rect.x, in.rect.y + in.rect.h));
        if (in.rotation != 0) painter_.rotate(double(in.rotation) * 180.0 / M_PI);
        // The rect extends upwards from the moved origin: y 10 and h 30 translate to 40, then draw
        // from -30 to 0.
        const QRectF rect(0, -in.rect.h, in.rect.w, in.rect.h);
        // At most half the shorter side: corner 20 on a 30 × 24 cell becomes 12.
        const double radius = std::clamp(double(in.corner), 0.0, 0.5 * std::min(rect.width(), rect.height()));
        QPainterPath shape;
        shape.addRoundedRect(rect, radius, radius);
        if (in.stroke > 0) {
            painter_.setPen(QPen(tint, in.stroke));
            painter_.setBrush(Qt::NoBrush);
            painter_.drawPath(shape);
        } else if (in.gradient > 0.5f) {
            QLinearGradient fade(rect.topLeft(), rect.bottomLeft());
            QColor clear = tint;
            clear.setAlphaF(0);
            fade.setColorAt(0, clear);
            fade.setColorAt(1, tint);
            painter_.fillPath(shape, fade);
        } else {
            painter_.fillPath(shape, tint);
        }
        painter_.restore();
    }
    painter_.restore();
    return true;
}

} // namespace qm
