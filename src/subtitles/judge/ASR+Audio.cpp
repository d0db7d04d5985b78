/*
 * Turns a stretch of a film's audio into a temporary WAV file with ffmpeg, reads such a file back
 * as numbers, and re-encodes it as MP3 for upload. extractAudioWindow checks the address, puts a
 * loopback stream in front of it, runs ffmpeg with the arguments from cutArguments and hands back
 * a path that the caller must remove. pcmSamples works on the bytes of that file, while encodeMp3
 * needs it still on disk. A failed cut is thrown as Err; a failed encoding is an empty result, so
 * that the caller can go on with the WAV.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QtEndian>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include "platform/ChildProcess.h"
#include "platform/LoopbackStream.h"
#include "platform/ScratchFolder.h"
#include "platform/WebUrl.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/sources/MediaTools.h"

namespace qm::ASR {

namespace {

// Shared by the folder's creation and the stale clean-up below: with two different prefixes the
// folders of killed runs would not be found.
const QString kScratchPrefix = QStringLiteral("quillmoor-audio-");

// The film's audio is cut into a folder of this process alone (mode 0700, under the system's temporary
// folder), removed when the process ends: no other user reads it or puts a file in its place. A killed
// run's is removed by the next start (removeStaleScratchFolders).
QString scratchFolder() {
    // Made at the first call and held by the static, so the windows of one run share a folder.
    static const ScratchFolder folder(QDir::tempPath(), kScratchPrefix);
    return folder.isValid() ? folder.path() : QDir::tempPath();
}

// At 16 kHz, mono and 16 bits, a second takes 32,000 bytes, so this is about 0.03 s of sound: a
// WAV below it holds little more than its header.
constexpr qint64 kLeastAudioBytes = 1000;

// A window start as ffmpeg reads it back exactly: the shortest form, with ".0" on a whole number.
QString secondsText(double seconds) {
    // 90 gives "90.0" and 12.5 stays "12.5". Text with an exponent gets no suffix, which would
    // break the number.
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(u'.') && !text.contains(u'e') && std::isfinite(seconds)) text += QStringLiteral(".0");
    return text;
}

// Searches from the end, because a trailing newline splits into an empty last piece. The cut at
// 200 characters keeps error texts short; the result is empty when there is no text.
QString lastLine(const QString& text) {
    const QStringList lines = text.split(u'\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (!it->isEmpty()) return it->left(200);
    return {};
}

// Drops the fraction for file names and messages: 95.7 gives "95". Infinity and NaN give "0",
// since converting them to an integer is undefined. The cut itself uses secondsText and keeps the
// fraction.
QString wholeSeconds(double seconds) {
    return QString::number(qint64(std::isfinite(seconds) ? seconds : 0));
}

} // namespace

int removeStaleScratchFolders() {
    return ScratchFolder::removeStale(QDir::tempPath(), kScratchPrefix);
}

// The base class is initialised first, so text is copied for what() before it is moved into text_.
Err::Err(Case c, QString text, int code)
    : std::runtime_error(text.toStdString()), case_(c), text_(std::move(text)), code_(code) {}

Err Err::ffmpeg(QString message) {
    return Err(Case::ffmpeg, std::move(message));
}
// The one factory that passes a code; the others leave it 0. The body is filled in last, so a "%1"
// inside it is not taken for a placeholder.
Err Err::http(int code, QString body) {
    return Err(Case::http, QStringLiteral("openrouter asr %1: %2").arg(code).arg(body), code);
}
Err Err::noFFmpeg() {
    return Err(Case::noFFmpeg, QStringLiteral("ffmpeg not found"));
}
Err Err::noKey() {
    return Err(Case::noKey, QStringLiteral("no OPENROUTER_KEY set"));
}

QStringList cutArguments(const QString& url, double startS, int durS, std::optional<int> audioIndex,
                         const QString& wavPath) {
    // Only errors are printed, so the last line of the output tells the cause. ffmpeg must not
    // wait for input either: no stdin, and no question before overwriting.
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                     QStringLiteral("-y")};
    args << httpInputArgs(url);
    args << QStringLiteral("-protocol_whitelist") << QStringLiteral("http,tcp");
    // "-ss" before "-i" makes ffmpeg seek in the input instead of decoding everything up to the
    // start; "-t" after it limits the length of the output.
    args << QStringLiteral("-ss") << secondsText(startS) << QStringLiteral("-i") << url
         << QStringLiteral("-t") << QString::number(durS) << QStringLiteral("-vn");
    // audioIndex counts all streams of the file, not just the audio ones: 2 gives "0:2", which is
    // the third stream of any kind. Without it "0:a:0" takes the first audio stream.
    args << QStringLiteral("-map")
         << (audioIndex ? QStringLiteral("0:%1").arg(*audioIndex) : QStringLiteral("0:a:0"));
    args << QStringLiteral("-ac") << QStringLiteral("1") << QStringLiteral("-ar") << QStringLiteral("16000")
         << wavPath;
    return args;
}

QCoro::Task<QString> extractAudioWindow(QString url, int durS, std::optional<int> audioIndex, double startS,
                                        CancelToken token, Clock* clock) {
    const auto ffmpeg = locateTool(QStringLiteral("ffmpeg"));
    if (!ffmpeg) throw Err::noFFmpeg();
    const QString at = wholeSeconds(startS);
    if (!isWebUrl(url)) throw Err::ffmpeg(QStringLiteral("not an http or https address @ %1s").arg(at));
    // The random part keeps two cuts that start in the same second from writing to one file, as in
    // "_w95_3fa2c1.wav".
    const QString wav =
        QDir(scratchFolder())
            .filePath(QStringLiteral("_w%1_%2.wav")
                          .arg(at, QUuid::createUuid().toString(QUuid::WithoutBraces).left(6)));

    // ffmpeg reads the stream through this process: its command line (and what it writes about its input)
    // names a loopback address, never the stream's own, which may carry a key.
    const auto stream = LoopbackStream::open(QUrl(url));
    // stream stays in the coroutine's frame during the run below and must do so: ffmpeg reads from
    // its address until it ends.
    if (!stream) throw Err::ffmpeg(QStringLiteral("no loopback port to hand the stream on @ %1s").arg(at));
    const QStringList args = cutArguments(stream->address(), startS, durS, audioIndex, wav);
    const ProcessLimits limits;
    const ProcessResult run = co_await runMediaTool(*ffmpeg, args, kCutLimit, token, limits, clock);
    // Tested before the outcome of the run, so that a cancelled ffmpeg is not reported as a failed
    // one.
    if (token.isCancelled()) {
        QFile::remove(wav);
        throw Cancelled();
    }
    const QString tail = lastLine(run.standardError);
    QString failure;
    // The timeout comes before the status, so a stalled stream is named as such whatever status
    // the ended process has. Exit status 0 is not enough: the file must also exist and hold some
    // sound.
    if (run.timedOut)
        failure = QStringLiteral("ffmpeg timed out after %1s @ %2s (stream stalled)")
                      .arg(kCutLimit.count() / 1000)
                      .arg(at);
    else if (run.status != 0)
        failure = QStringLiteral("ffmpeg exit %1 @ %2s").arg(run.status).arg(at);
    else if (const QFileInfo info(wav); !info.exists() || info.size() < kLeastAudioBytes)
        failure = QStringLiteral("ffmpeg produced no audio @ %1s").arg(at);
    if (failure.isEmpty()) co_return wav;
    QFile::remove(wav);
    if (!tail.isEmpty()) failure += QStringLiteral(": ") + tail;
    throw Err::ffmpeg(failure);
}

std::vector<double> pcmSamples(const QByteArray& wav) {
    if (wav.size() <= 44) return {};
    qsizetype offset = 44;
    qsizetype end = wav.size();
    // ffmpeg writes chunks of its own (LIST) before the samples: find the data chunk rather than trust
    // the classic 44-byte header.
    if (wav.startsWith("RIFF") && wav.mid(8, 4) == "WAVE") {
        // Chunks start after the 12 bytes of the RIFF header. With a 16-byte "fmt " chunk the next
        // one is at 12 + 8 + 16 = 36; if that is "data", the samples start at 44. If no data chunk
        // is found, the range from 44 to the end stays in force.
        qsizetype at = 12;
        while (at + 8 <= wav.size()) {
            const quint32 size = qFromLittleEndian<quint32>(wav.constData() + at + 4);
            if (wav.mid(at, 4) == "data") {
                offset = at + 8;
                // The stated size is limited to the bytes that are there, so a cut-off file or an
                // oversized header cannot lead the read past the end.
                end = offset + std::min<qsizetype>(qsizetype(size), wav.size() - offset);
                break;
            }
            // RIFF pads chunks of odd size to an even length: size 25 moves on by 8 + 25 + 1 = 34.
            at += 8 + qsizetype(size) + (size & 1);
        }
    }
    // Two bytes make a sample, and an odd last byte is dropped. Dividing by 32768 maps −32768 to
    // −1 and 32767 to just under 1.
    const qsizetype count = (end - offset) / 2;
    std::vector<double> samples(static_cast<size_t>(std::max<qsizetype>(count, 0)));
    const uchar* bytes = reinterpret_cast<const uchar*>(wav.constData()) + offset;
    for (qsizetype i = 0; i < count; ++i)
        samples[size_t(i)] = double(qFromLittleEndian<qint16>(bytes + 2 * i)) / 32768.0;
    return samples;
}

QCoro::Task<std::optional<QByteArray>> encodeMp3(QString wavPath, CancelToken token, Clock* clock) {
    const auto ffmpeg = locateTool(QStringLiteral("ffmpeg"));
    if (!ffmpeg) co_return std::nullopt;
    const QFileInfo info(wavPath);
    // The MP3 lies beside the WAV under the same base name, so it takes over the random part that
    // keeps names apart.
    const QString mp3 = info.dir().filePath(info.completeBaseName() + QStringLiteral(".mp3"));
    const QStringList args{QStringLiteral("-v"),
                           QStringLiteral("error"),
                           QStringLiteral("-nostdin"),
                           QStringLiteral("-y"),
                           QStringLiteral("-i"),
                           wavPath,
                           QStringLiteral("-c:a"),
                           QStringLiteral("libmp3lame"),
                           QStringLiteral("-b:a"),
                           QStringLiteral("32k"),
                           mp3};
    const ProcessLimits limits;
    const ProcessResult run = co_await runMediaTool(*ffmpeg, args, kEncodeLimit, token, limits, clock);
    // Read on a worker: the main thread never waits on the disk.
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([mp3, made = run.status == 0 && !run.timedOut] {
        // The MP3 is removed whether or not the run succeeded, since a failed one may leave a
        // partial file. bytes stays empty unless ffmpeg ended in time with status 0 and the file
        // opens.
        std::optional<QByteArray> bytes;
        QFile file(mp3);
        if (made && file.open(QIODevice::ReadOnly)) bytes = file.readAll();
        file.close();
        QFile::remove(mp3);
        return bytes;
    });
    co_return co_await reading;
}

} // namespace qm::ASR
