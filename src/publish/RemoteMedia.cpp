/*
 * Runs ffprobe on an address and decodes its JSON report into a duration and a list of video track
 * sizes. Loading and decoding are separate steps, so a report can be decoded without running the
 * tool.
 */
#include "publish/RemoteMedia.h"

#include <QJsonArray>
#include <QJsonObject>

#include "platform/FFprobe.h"
#include "platform/Json.h"

namespace qm {

namespace {
using namespace std::chrono_literals;
constexpr Millis kToolLimit = 60s;
} // namespace

QCoro::Task<std::optional<RemoteMedia>> RemoteMedia::load(QString url, Clock* clock, CancelToken token) {
    QByteArray report;
    try {
        report = co_await ffprobeReport(url, kToolLimit, token, clock);
    } catch (const FFprobeError&) {
        // A failure of the tool becomes none; other exceptions go on to the caller.
        co_return std::nullopt;
    }
    co_return fromReport(report);
}

std::optional<RemoteMedia> RemoteMedia::fromReport(const QByteArray& report) {
    using namespace json;
    // One JsonError anywhere discards the whole report, including what was already decoded.
    try {
        const QJsonObject object = parseObject(report);
        RemoteMedia media;
        if (const auto format = optionalObject(object, QStringLiteral("format")))
            if (const auto text = optionalString(*format, QStringLiteral("duration"))) {
                bool ok = false;
                // The duration comes as text. Something like "N/A" fails to convert and leaves it
                // unset, while the tracks are still read.
                const double seconds = text->trimmed().toDouble(&ok);
                if (ok) media.duration = runningTime(seconds);
            }
        // A report without streams still counts as read; its track list is just empty.
        const auto streams = optionalArray(object, QStringLiteral("streams")).value_or(QJsonArray());
        for (const auto& stream : decodeObjects(streams, [](const QJsonObject& s) { return s; })) {
            if (optionalString(stream, QStringLiteral("codec_type")).value_or(QString()) != u"video")
                continue;
            const auto disposition = optionalObject(stream, QStringLiteral("disposition"));
            if (disposition && optionalInteger(*disposition, QStringLiteral("attached_pic")).value_or(0) != 0)
                continue; // a cover picture, not a track
            // A track with no stated size stays in the list as 0, so callers must test for it.
            // Negative numbers are raised to 0 below, because -1 cast to quint64 would become an
            // enormous width.
            const qint64 width = optionalInteger(stream, QStringLiteral("width")).value_or(0);
            const qint64 height = optionalInteger(stream, QStringLiteral("height")).value_or(0);
            media.videoTracks.append(
                VideoSize{quint64(std::max<qint64>(width, 0)), quint64(std::max<qint64>(height, 0))});
        }
        return media;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

} // namespace qm
