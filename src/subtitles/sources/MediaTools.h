#pragma once

#include <QString>
#include <QStringList>

namespace qm::ASR {

// The options ffmpeg and ffprobe take before a stream read over http or https (streamInputArgs of the
// platform layer, where the program's one ffprobe invocation lives).
QStringList httpInputArgs(const QString& url);

} // namespace qm::ASR
