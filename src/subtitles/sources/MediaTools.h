#pragma once

#include <QString>
#include <QStringList>

namespace qm::ASR {

// The options ffmpeg and ffprobe take before a stream read over http or https (any letter case): a
// browser-like user agent, a 30 s read time-out and reconnection with at most 10 s between attempts;
// empty for any other address.
QStringList httpInputArgs(const QString& url);

} // namespace qm::ASR
