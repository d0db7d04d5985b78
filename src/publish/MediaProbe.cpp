/*
 * Answers the running time or the resolution label of a remote video, trying the cheap way first.
 * Both probes check the address, fetch the head with one ranged request and let the header readers
 * try it; ffprobe is started only when the head does not settle the matter. They differ on a
 * failed fetch: the running time still goes to ffprobe, the resolution gives up.
 */
#include "publish/MediaProbe.h"

#include "platform/Http.h"
#include "publish/MediaHeaders.h"
#include "publish/RemoteMedia.h"
#include "resolve/StremioResolver.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

constexpr Millis kHeadTimeout = 15s;

std::optional<QUrl> urlOf(const QString& text) {
    const QUrl url(text);
    // Text without a scheme parses as a relative URL, which cannot be fetched.
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    return url;
}

} // namespace

QCoro::Task<std::optional<StreamHead>> fetchStreamHead(QUrl url, qint64 byteCount, Clock* clock,
                                                       CancelToken token) {
    // A server that ignores the range sends the whole file: the transfer stops at the bytes asked for.
    HttpRequest request(std::move(url), HttpLimits{kHeadTimeout, byteCount});
    request.failWhenLarger = false;
    // Both ends of a range are inclusive: 65,536 bytes are "bytes=0-65535".
    request.header("Range", "bytes=0-" + QByteArray::number(byteCount - 1));
    HttpClient http(nullptr, clock);
    HttpResponse response;
    try {
        response = co_await http.send(std::move(request), token);
    } catch (const HttpError&) {
        // Only HttpError becomes none; a cancellation passes on to the caller.
        co_return std::nullopt;
    }
    if (!response.isSuccess()) co_return std::nullopt;
    co_return StreamHead{response.body.left(byteCount), response.finalUrl};
}

QCoro::Task<std::optional<double>> probeMedia(QString url, Clock* clock, CancelToken token) {
    const auto address = urlOf(url);
    if (!address) co_return std::nullopt;
    const auto head = co_await fetchStreamHead(*address, kRuntimeHeadBytes, clock, token);
    // Final for Matroska, even when no duration is found: ffprobe is not asked then.
    if (head && hasMatroskaSignature(head->bytes)) co_return matroskaDuration(head->bytes);
    const auto media = co_await RemoteMedia::load(url, clock, token);
    if (!media) co_return std::nullopt;
    co_return media->duration;
}

QCoro::Task<std::optional<QString>> probeResolution(QString url, Clock* clock, CancelToken token) {
    const auto address = urlOf(url);
    if (!address) co_return std::nullopt;
    const auto head = co_await fetchStreamHead(*address, kResolutionHeadBytes, clock, token);
    if (!head) co_return std::nullopt;
    const QString finalText = head->finalUrl.toString();
    // Judged by the address after redirects, and before any size is read, so a placeholder's own
    // picture size is never reported.
    if (isPlaceholderLink(finalText)) co_return std::nullopt;
    std::optional<VideoSize> size = matroskaVideoSize(head->bytes);
    // Each reader tests its own signature, so trying one after the other cannot mix up the
    // containers.
    if (!size) size = aviVideoSize(head->bytes);
    if (size) co_return resolutionLabel(size->width, size->height);
    // The container is known but its head states no size.
    if (hasMatroskaSignature(head->bytes) || head->bytes.startsWith("RIFF")) co_return std::nullopt;
    const auto media = co_await RemoteMedia::load(finalText, clock, token);
    if (!media || media->videoTracks.isEmpty()) co_return std::nullopt;
    const VideoSize first = media->videoTracks.first();
    // RemoteMedia stores 0 for a width the report does not state; labelled, it could pass for
    // "480p".
    if (first.width == 0) co_return std::nullopt;
    co_return resolutionLabel(first.width, first.height);
}

} // namespace qm
