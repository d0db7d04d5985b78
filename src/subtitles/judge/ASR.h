#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>
#include <vector>

#include <QJsonObject>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "subtitles/judge/EngineWindow.h"

// Listening to the film: windows of its audio cut with ffmpeg into 16 kHz mono WAV files, measured, and
// transcribed by a speech-to-text service (directly with OPENROUTER_KEY, or through the shared cache's
// relay while it is in use).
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
    // The service refused the key itself (401, 403), or the account behind it has no credit (402): every
    // later upload meets the same answer until the user acts.
    bool refusesKey() const { return case_ == Case::http && (code_ == 401 || code_ == 403); }
    bool wantsCredit() const { return case_ == Case::http && code_ == 402; }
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
// audio stream) of an http address (a LoopbackStream's) into a 16 kHz mono WAV file at wavPath. Only plain
// http over tcp is allowed and the address goes after "-i", so it is only ever read as a stream.
QStringList cutArguments(const QString& url, double startS, int durS, std::optional<int> audioIndex,
                         const QString& wavPath);

// Cuts the window into a new WAV file in the temporary folder and returns its path (the caller removes
// it). ffmpeg reads the stream through a LoopbackStream, so the address (which may carry a key) is never
// on its command line. Throws Err: noFFmpeg, or ffmpeg with "ffmpeg timed out after 300s @ <s>s (stream stalled)",
// "ffmpeg exit <status> @ <s>s" or "ffmpeg produced no audio @ <s>s", each with ": " and the last line
// ffmpeg wrote when there is one, and "not an http or https address @ <s>s" for any other address. A
// cancelled token ends ffmpeg, removes the file and throws Cancelled.
QCoro::Task<QString> extractAudioWindow(QString url, int durS, std::optional<int> audioIndex, double startS,
                                        CancelToken token = CancelToken(), Clock* clock = nullptr);

// Removes the audio folders that runs of this user which are no longer running (killed) left in the
// temporary folder; never a running copy's. Returns how many went. Reads the disk: not on the main thread.
int removeStaleScratchFolders();

// The samples of a 16-bit mono WAV file scaled to −1…1, read from its data chunk (after the first 44
// bytes when the file is no RIFF WAVE file); empty for 44 bytes or fewer.
std::vector<double> pcmSamples(const QByteArray& wav);

// The WAV file encoded as a 32 kbit/s MP3 (the smaller upload); none when ffmpeg is missing or fails.
QCoro::Task<std::optional<QByteArray>> encodeMp3(QString wavPath, CancelToken token = CancelToken(),
                                                 Clock* clock = nullptr);

// The speech-to-text model: CUEMILL_ASR_MODEL when set (even empty), else "microsoft/mai-transcribe-2".
QString model();

struct Transcript {
    QString text;
    std::vector<EngineWindow::Segment> segments;
    std::optional<QString> language; // as the service reported it
};
// A transcription reply: a body that does not decode is an empty transcript; a segment that does not is
// left out, and so is one without text.
Transcript decodeTranscript(const QByteArray& body);
// The JSON request of one transcription ("language" left out for none or "auto").
QJsonObject transcribeRequest(const QByteArray& audio, const QString& format,
                              const std::optional<QString>& lang);

// One audio file transcribed. Throws Err noKey (no key, or only blanks, and no relay), Err http (a status
// other than 200), Relay::Err (a failed relay reply), HttpError, Cancelled.
QCoro::Task<Transcript> transcribe(QByteArray audio, QString format, std::optional<QString> lang,
                                   CancelToken token = CancelToken());
// A 4xx from the service or the relay that refuses the upload itself: not a limit (429), a refused key
// (401, 403) or want of credit (402).
bool isClientRejection(std::exception_ptr error);
// The window sent as MP3, once more as WAV when the MP3 itself is refused, or as WAV when no MP3 can be
// made.
QCoro::Task<Transcript> transcribeWindow(QString wavPath, QByteArray wav, std::optional<QString> lang,
                                         CancelToken token = CancelToken(), Clock* clock = nullptr);

// One heard window with the figures of its making; the content of a window-cache file.
struct Window {
    EngineWindow window;
    qint64 chars = 0; // user-perceived characters of the transcript
    qint64 segs = 0;
    double fetchS = 0; // cutting, one decimal
    double asrS = 0;   // analysis and transcription, one decimal
    double wavKB = 0;
    double fetchKBs = 0;
    std::optional<QString> lang;     // asked for
    std::optional<QString> detected; // reported
    std::optional<qint64> onsetSnapMs;
    std::optional<int> audioIndex;
    qint64 asrSeconds = 0; // billed: the window's length
    double asrUSD = 0;

    friend bool operator==(const Window&, const Window&) = default;
    // Throws json::JsonError for a missing required field or a value of the wrong type.
    static Window fromJson(const QJsonObject& object);
};
QJsonObject toJson(const Window& window);

// Cuts, measures and transcribes one window of the film at url (http or https).
QCoro::Task<Window> listen(QString url, double startS, int durS, std::optional<QString> lang,
                           std::optional<int> audioIndex, CancelToken token = CancelToken(),
                           Clock* clock = nullptr);

// "win_" and the last 80 letters and digits (the rest "_") of source|whole start|language ("auto").
QString windowCacheKey(const QString& source, double startS, const std::optional<QString>& lang);

} // namespace qm::ASR
