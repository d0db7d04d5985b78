/*
 * Serves video files that need not exist: handle() makes up status, headers and bytes from the
 * Video registered for a path. It looks at failures first, then redirects, then videos, and
 * answers 404 for the rest. Since add() doesn't clear the other two maps, a path once given to
 * fail() or redirect() keeps that answer even if a video is added there.
 */
#include "support/FakeVideoHost.h"

#include <QRegularExpression>

namespace qm::test {

namespace {

using Reply = FakeHttpServer::Reply;

// The part of a ranged answer that is actually sent: enough for any probe, never a whole film.
constexpr qint64 kMaxRangeBytes = 1 << 20;
// A file with content sends the range asked for, up to this (the engine asks for runs of blocks).
constexpr qint64 kMaxContentRangeBytes = 64 << 20;

} // namespace

FakeVideoHost::FakeVideoHost(Clock* clock) : server_(clock) {
    server_.onRegex(QByteArray(), QStringLiteral(".*")).handle([this](const auto& r) { return handle(r); });
}

QUrl FakeVideoHost::url(const QString& path, const QString& host) const {
    QUrl u = server_.url(path);
    if (!host.isEmpty()) {
        // The port is removed too, so the link looks like one of a real host. It leads here only
        // once the name was given to aliasHost().
        u.setHost(host);
        u.setPort(-1);
    }
    return u;
}

FakeVideoHost::Video& FakeVideoHost::add(const QString& path, qint64 size) {
    Video& video = videos_[path];
    // Resets every knob, so nothing set on an earlier video at this path carries over.
    video = Video{};
    video.size = size;
    return video;
}

void FakeVideoHost::redirect(const QString& path, const QString& location, int status) {
    redirects_[path] = {location, status};
}

void FakeVideoHost::fail(const QString& path, int status) {
    failures_[path] = status;
}

int FakeVideoHost::count(const QByteArray& method, const QString& path) const {
    int n = 0;
    for (const auto& r : server_.requests())
        if (r.method == method && r.path == path) ++n;
    return n;
}

Reply FakeVideoHost::handle(const FakeHttpServer::Request& request) {
    if (const auto it = failures_.constFind(request.path); it != failures_.cend())
        return Reply::withStatus(*it, "failed");
    if (const auto it = redirects_.constFind(request.path); it != redirects_.cend())
        return Reply::redirect(it->first.toUtf8(), it->second);
    const auto it = videos_.constFind(request.path);
    if (it == videos_.cend()) return Reply::withStatus(404, "Not Found");
    const Video& video = *it;
    const QByteArray total = QByteArray::number(video.size);

    if (request.method == "HEAD") {
        if (video.headStatus) return Reply::withStatus(*video.headStatus);
        Reply r;
        r.header("Content-Type", "video/x-matroska").header("Accept-Ranges", "bytes");
        if (video.headLength)
            r.header("Content-Length", total);
        else
            r.withoutLength();
        return r;
    }

    // Accepts "bytes=100-199" and the open "bytes=100-". A suffix range ("bytes=-500"), a list of
    // ranges or no Range header doesn't match and is answered as a GET of the whole file.
    static const QRegularExpression range(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto m = range.match(QString::fromLatin1(request.header("Range")));
    if (video.honoursRange && m.hasMatch()) {
        const qint64 start = m.captured(1).toLongLong();
        qint64 end = m.captured(2).isEmpty() ? video.size - 1 : m.captured(2).toLongLong();
        const qint64 cap = video.content ? kMaxContentRangeBytes : kMaxRangeBytes;
        // Range ends are inclusive, hence each -1. For "bytes=0-" on 5000000 bytes without content
        // the end becomes 1048575, a shorter range than asked for, and Content-Range tells the
        // client so.
        end = std::min({end, video.size - 1, start + cap - 1});
        if (start >= video.size || end < start)
            return Reply::withStatus(416).header("Content-Range", "bytes */" + total);
        Reply r;
        r.status = 206;
        if (video.content) {
            // The bytes go out as returned, so the function must give exactly the length asked for
            // to agree with Content-Range.
            r.body = video.content(start, end - start + 1);
        } else {
            r.body = QByteArray(end - start + 1, 'v');
            // Past the head this is empty and only filler is sent. With a head of 100 bytes, the
            // range 40-199 gets its last 60 bytes and then 100 of filler; replacing as many bytes
            // as are put in keeps the body's length.
            const QByteArray head = video.head.mid(start, end - start + 1);
            r.body.replace(0, head.size(), head);
        }
        r.header("Content-Type", "video/x-matroska");
        if (video.contentRange)
            r.header("Content-Range",
                     "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' + total);
        return r;
    }
    // The whole file: its headers, then nothing (the client stops after the headers).
    return Reply()
        .header("Content-Type", "video/x-matroska")
        .header("Content-Length", total)
        .as(Reply::Behavior::StallAfterHeaders);
}

} // namespace qm::test
