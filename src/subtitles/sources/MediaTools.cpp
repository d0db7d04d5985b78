/*
 * Hands the address to streamInputArgs, keeping the stream options in one place.
 */
#include "subtitles/sources/MediaTools.h"

#include "platform/FFprobe.h"

namespace qm::ASR {

QStringList httpInputArgs(const QString& url) {
    return streamInputArgs(url);
}

} // namespace qm::ASR
