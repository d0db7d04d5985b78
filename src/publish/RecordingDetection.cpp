#include "publish/RecordingDetection.h"

#include "core/LibraryTitle.h"
#include "release/ReleaseParser.h"
#include "release/StreamPickerProcessor.h"

namespace qm {

bool isRecordingOrDub(const LibraryTitle& title) {
    const ReleaseInfo info = ReleaseParser::parse(title.rdFilename.value_or(QString()));
    if (info.isRecording()) return true;
    // With no language of the title's own, the audio tag names a dub exactly.
    return !StreamPickerProcessor::foreignAudioTag(info, std::nullopt).isEmpty();
}

} // namespace qm
