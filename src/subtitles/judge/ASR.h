#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Cancel.h"
#include "platform/Clock.h"

// Listening to the film: windows of its audio cut with ffmpeg into 16 kHz mono WAV files.
namespace qm::ASR {

// An error of listening; what() and text() give the text callers log and show.
class Err : public std::runtime_error {
  public:
    enum class Case { ffmpeg, http, noFFmpeg, noKey };

    static Err ffmpeg(QString message);
    static Err http(int code, QString body); // "openrouter asr 400: …"
    static Err noFFmpeg();                   // "ffmpeg not found"
    static Err noKey();                      // "no OPENROUTER_KEY set"

    Case errorCase() const { return case_; }
    int code() const { return code_; } // the HTTP status of an http error
    QString text() const { return text_; }

  private:
    Err(Case c, QString text, int code = 0);
    Case case_;
    QString text_;
    int code_ = 0;
};

// Limits of the two ffmpeg runs: cutting a window reads a stream that may stall; encoding is local.
inline constexpr Millis kCutLimit{300'000};
inline constexpr Millis kEncodeLimit{30'000};

// The ffmpeg arguments that cut durS seconds from startS of the audio stream (audioIndex, or the first
// audio stream) of an http(s) address into a 16 kHz mono WAV file at wavPath. Only web protocols are
// allowed and the address goes after "-i", so an address from outside is only ever read as a stream.
QStringList cutArguments(const QString& url, double startS, int durS, std::optional<int> audioIndex,
                         const QString& wavPath);

// Cuts the window into a new WAV file in the temporary folder and returns its path (the caller removes
// it). Throws Err: noFFmpeg, or ffmpeg with "ffmpeg timed out after 300s @ <s>s (stream stalled)",
// "ffmpeg exit <status> @ <s>s" or "ffmpeg produced no audio @ <s>s", each with ": " and the last line
// ffmpeg wrote when there is one, and "not an http or https address @ <s>s" for any other address. A
// cancelled token ends ffmpeg, removes the file and throws Cancelled.
QCoro::Task<QString> extractAudioWindow(QString url, int durS, std::optional<int> audioIndex, double startS,
                                        CancelToken token = CancelToken(), Clock* clock = nullptr);

// The samples of a 16-bit mono WAV file scaled to −1…1, read from its data chunk (after the first 44
// bytes when the file is no RIFF WAVE file); empty for 44 bytes or fewer.
std::vector<double> pcmSamples(const QByteArray& wav);

// The WAV file encoded as a 32 kbit/s MP3 (the smaller upload); none when ffmpeg is missing or fails.
QCoro::Task<std::optional<QByteArray>> encodeMp3(QString wavPath, CancelToken token = CancelToken(),
                                                 Clock* clock = nullptr);

} // namespace qm::ASR
