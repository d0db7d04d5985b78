/*
 * Decodes a whole MP3 from memory: the bytes are fed to libmpg123 in one go, then read back block
 * by block until the decoder has nothing more to give. Each block is folded to mono as it arrives,
 * using the channel count that the decoder last announced.
 */
#include "support/Mp3Audio.h"

#include <mpg123.h>

#include <memory>
#include <mutex>

namespace qm::test {

std::optional<Mp3Audio> decodeMp3(const QByteArray& mp3) {
    static std::once_flag initialised;
    // The library is set up once per process, even when several threads decode at the same time.
    std::call_once(initialised, [] { mpg123_init(); });
    int error = MPG123_OK;
    const std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> handle(mpg123_new(nullptr, &error),
                                                                          mpg123_delete);
    if (!handle) return std::nullopt;
    mpg123_handle* mh = handle.get();
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // 16-bit samples at the file's own rate, one or two channels.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) return std::nullopt;
    if (mpg123_feed(mh, reinterpret_cast<const unsigned char*>(mp3.constData()), size_t(mp3.size())) !=
        MPG123_OK)
        return std::nullopt;

    Mp3Audio audio;
    int channels = 1;
    std::vector<qint16> block(16384);
    for (;;) {
        size_t done = 0;
        const int status = mpg123_read(mh, block.data(), block.size() * sizeof(qint16), &done);
        // The decoder reports the format before the samples that use it, so rate and channels are
        // known when the folding below runs.
        if (status == MPG123_NEW_FORMAT) {
            long rate = 0;
            int encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            audio.rate = int(rate);
        }
        const size_t samples = done / sizeof(qint16);
        // Steps one frame at a time and ignores an incomplete last one. Stereo samples 1000 and
        // -500 give 250; the sum is an int because two loud samples would overflow 16 bits.
        for (size_t i = 0; i + size_t(channels) <= samples; i += size_t(channels)) {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += block[i + size_t(c)];
            audio.samples.push_back(qint16(sum / channels));
        }
        if (status == MPG123_OK || status == MPG123_NEW_FORMAT) continue;
        break; // MPG123_NEED_MORE at the end of what was fed, MPG123_DONE, or an error
    }
    if (audio.rate <= 0 || audio.samples.empty()) return std::nullopt;
    return audio;
}

} // namespace qm::test
