/*
 * Draws a plain PNG for each small-poster request as it comes in, and takes the count of posters
 * served from the route's own hit counter, so no separate tally has to be kept in step.
 */
#include "support/FakePosterService.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

namespace qm::test {

FakePosterService::FakePosterService() {
    posters_ = &server_.onRegex("GET", QStringLiteral("^/poster/small/[^/]+/img$"))
                    .handle([](const FakeHttpServer::Request& request) {
                        QImage poster(120, 180, QImage::Format_RGB32);
                        // The path's hash picks the hue, so one path keeps its colour within a
                        // run: a hash of 725 gives hue 5.
                        poster.fill(QColor::fromHsv(int(qHash(request.path) % 360), 90, 150));
                        QBuffer png;
                        png.open(QIODevice::WriteOnly);
                        poster.save(&png, "PNG");
                        FakeHttpServer::Reply reply;
                        reply.headers = {{"Content-Type", "image/png"}};
                        reply.body = png.data();
                        return reply;
                    });
    server_.aliasHost(kHost);
}

int FakePosterService::served() const {
    return posters_->hits();
}

} // namespace qm::test
