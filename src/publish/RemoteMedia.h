#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "publish/MediaHeaders.h"

namespace qm {

// What the media tools learn of a remote video when its first bytes alone do not tell: its running time
// and the picture size of each video track (cover pictures left out), read by ffprobe from the stream
// itself, whatever its container.
struct RemoteMedia {
    std::optional<double> duration; // seconds; only a finite, positive time
    QList<VideoSize> videoTracks;

    // Opens the stream at `url` (http or https only) with ffprobe, given 60 s on the clock (null:
    // Clock::shared()). None when the tool is missing, fails or times out, or its report does not read.
    static QCoro::Task<std::optional<RemoteMedia>> load(QString url, Clock* clock = nullptr,
                                                        CancelToken token = CancelToken());
    // The report of "ffprobe -show_format -show_streams" in JSON; none when it does not decode.
    static std::optional<RemoteMedia> fromReport(const QByteArray& report);
};

} // namespace qm
