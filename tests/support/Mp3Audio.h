#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace qm::test {

// The samples of an MP3 file, decoded in this process (libmpg123, gapless) as 16-bit mono, the channels of
// a stereo file averaged; none when nothing in it decodes. A fake that hears uploaded audio reads it so,
// without a decoding process for every upload.
struct Mp3Audio {
    int rate = 0;
    std::vector<qint16> samples;
};
std::optional<Mp3Audio> decodeMp3(const QByteArray& mp3);

} // namespace qm::test
