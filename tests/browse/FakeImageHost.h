// An image host on 127.0.0.1: pictures by path, made here as JPEGs (blocks of a seeded pattern, with
// optional black bands above and below), so tests can serve look-alikes, letterboxed copies and
// all-dark pictures, and count what was fetched.
#pragma once

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include "support/FakeHttpServer.h"

namespace qm::test {

struct FakeImageHost {
    FakeHttpServer server;

    // A picture of w × h whose middle `lit` rows hold an 8 × 8 pattern of bright and dim blocks from
    // `seed`; the rows above and below are black.
    static QImage pattern(quint32 seed, int w = 480, int h = 270, int lit = -1) {
        if (lit < 0) lit = h;
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(Qt::black);
        QRandomGenerator random(seed);
        QPainter p(&image);
        const int top = (h - lit) / 2;
        for (int by = 0; by < 8; ++by)
            for (int bx = 0; bx < 8; ++bx) {
                const int v = random.bounded(2) ? 220 : 60;
                p.fillRect(QRect(bx * w / 8, top + by * lit / 8, w / 8 + 1, lit / 8 + 1), QColor(v, v, v));
            }
        p.fillRect(QRect(0, 0, w, top), Qt::black);
        p.fillRect(QRect(0, top + lit, w, h - top - lit), Qt::black);
        return image;
    }
    static QByteArray jpeg(const QImage& image, int quality = 92) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", quality);
        return bytes;
    }

    void serve(const QString& path, const QImage& image) {
        server.on("GET", path).reply(FakeHttpServer::Reply::text(jpeg(image)).header("Content-Type", "image/jpeg"));
    }
    QString base() const { return server.url(QString()).toString(QUrl::StripTrailingSlash); }
    QUrl url(const QString& path) const { return server.url(path); }
    QStringList fetched() const {
        QStringList out;
        for (const auto& r : server.requests())
            out << r.path;
        return out;
    }
};

} // namespace qm::test
