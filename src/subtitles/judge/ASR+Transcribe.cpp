/*
 * Sends a window of audio to a speech-to-text service and gathers text, loudness, timings and cost
 * into a Window. listen drives the work: it has the audio cut to a WAV, reads and measures it,
 * then passes it to transcribeWindow, which tries MP3 before WAV through transcribe. Base64
 * encoding, parsing, measuring and file reads run on the thread pool and are awaited. A Window can
 * be turned to JSON and back, so the field names in toJson and Window::fromJson must stay in step.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include "subtitles/judge/Services.h"
#include "core/JsonEncode.h"
#include "platform/Json.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/judge/LLM.h"
#include "subtitles/judge/Levels.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/EphemeralHttp.h"
#include "subtitles/sources/Relay.h"

namespace qm::ASR {

namespace {

// A transcript of two minutes is a few KB; the upload (a WAV in Base64 is 5 MB) may take minutes on a
// slow link, and the service as long to answer.
constexpr HttpLimits kTranscribeLimits{std::chrono::seconds(420), 4 * 1024 * 1024};
// Given to the request as its idle timeout, and shorter than the 420 s above.
constexpr Millis kTranscribeIdle{300'000};
// 1/600 of a dollar per minute of audio.
constexpr double kUsdPerMinute = 0.0016666666666666668;

// Dividing as double keeps the fraction: 1250 ms gives 1.25.
double seconds(Millis d) {
    return double(d.count()) / 1000.0;
}

// Takes its vector by value and changes that copy, so a caller can move a temporary in and get it
// back without a second allocation.
std::vector<double> roundedTo4(std::vector<double> values) {
    for (double& v : values)
        v = Levels::roundTo(v, 4);
    return values;
}

// What the analysis of a window's samples gives: loudness at 1 s and 100 ms, and speech onsets.
struct Analysis {
    std::vector<double> env, envFine, onsets;
};

// All three measurements come from the same unrounded samples. The one-second levels are dropped
// when there are fewer than 10 of them: a window with 9 gives an empty env, while envFine and
// onsets are still filled.
Analysis analyse(const QByteArray& wav) {
    const std::vector<double> samples = pcmSamples(wav);
    Analysis a;
    a.env = Levels::frameLevels(samples, 1000);
    a.env = a.env.size() < 10 ? std::vector<double>{} : roundedTo4(std::move(a.env));
    a.onsets = Levels::speechOnsets(samples);
    a.envFine = roundedTo4(Levels::frameLevels(samples, 100));
    return a;
}

} // namespace

// Read once, at the first call: a later change of the variable has no effect in this process.
QString model() {
    static const QString name = qEnvironmentVariableIsSet("CUEMILL_ASR_MODEL")
                                    ? qEnvironmentVariable("CUEMILL_ASR_MODEL")
                                    : QStringLiteral("microsoft/mai-transcribe-2");
    return name;
}

// The verbose format with segment timestamps is what brings the "segments" array with start and
// end times that decodeTranscript reads. Without a "language" field the choice of language is left
// to the service.
QJsonObject transcribeRequest(const QByteArray& audio, const QString& format,
                              const std::optional<QString>& lang) {
    QJsonObject body{{QStringLiteral("model"), model()},
                     {QStringLiteral("input_audio"),
                      QJsonObject{{QStringLiteral("data"), QString::fromLatin1(audio.toBase64())},
                                  {QStringLiteral("format"), format}}},
                     {QStringLiteral("response_format"), QStringLiteral("verbose_json")},
                     {QStringLiteral("timestamp_granularities"), QJsonArray{QStringLiteral("segment")}}};
    if (lang && *lang != QStringLiteral("auto")) body.insert(QStringLiteral("language"), *lang);
    return body;
}

// Two levels of catching: the inner one loses a single segment, the outer one the whole reply. A
// segment without start or end gets 0 for it, and the order of the reply is kept.
Transcript decodeTranscript(const QByteArray& body) {
    Transcript t;
    try {
        const QJsonObject o = json::parseObject(body);
        const QString text = json::optionalString(o, QStringLiteral("text")).value_or(QString());
        t.language = json::optionalString(o, QStringLiteral("language"));
        const QJsonArray segments = json::optionalArray(o, QStringLiteral("segments")).value_or(QJsonArray());
        for (const QJsonValue& v : segments) {
            // Each segment on its own: one that does not read is dropped, not the reply.
            try {
                const QJsonObject s = json::toObject(v);
                const QString said =
                    json::optionalString(s, QStringLiteral("text")).value_or(QString()).trimmed();
                const double start = json::optionalDouble(s, QStringLiteral("start")).value_or(0);
                const double end = json::optionalDouble(s, QStringLiteral("end")).value_or(0);
                if (!said.isEmpty()) t.segments.push_back({start, end, said});
            } catch (const json::JsonError&) {
            }
        }
        t.text = text.trimmed();
        // A reply may carry its text in the segments alone: "Hello" and "there" are then joined to
        // "Hello there".
        if (t.text.isEmpty()) {
            QStringList parts;
            for (const auto& s : t.segments)
                parts.append(s.text);
            t.text = parts.join(u' ');
        }
    } catch (const json::JsonError&) {
        // Returns a fresh transcript rather than t, which may already be partly filled.
        return {};
    }
    return t;
}

// Goes either through the relay, which needs no key here, or straight to the service with one. The
// key is checked before the body is built, so a missing key costs no encoding and no upload.
QCoro::Task<Transcript> transcribe(QByteArray audio, QString format, std::optional<QString> lang,
                                   CancelToken token) {
    const bool relayed = Relay::inUse();
    // A key of blanks is no key: sent, it only meets the service's refusal.
    const QByteArray key = qgetenv("OPENROUTER_KEY").trimmed();
    if (!relayed && key.isEmpty()) throw Err::noKey();
    HttpRequest request;
    if (relayed) {
        request = Relay::request(QStringLiteral("asr"), {}, kTranscribeLimits);
    } else {
        request = HttpRequest(QUrl(SpeechServices::current().speechToText), kTranscribeLimits);
        // The key goes to its own service alone: the HTTP layer drops it on a redirect to another host.
        request.header("Authorization", "Bearer " + key);
    }
    request.idleTimeout = kTranscribeIdle;
    request.method = QByteArrayLiteral("POST");
    request.header("Content-Type", "application/json");
    // A window's audio is megabytes of Base64: the body is made on the thread pool.
    QFuture<QByteArray> encoding =
        QtConcurrent::run([audio, format, lang] { return encodeJsonCompact(transcribeRequest(audio, format, lang)); });
    request.body = co_await encoding;
    const HttpResponse response = co_await subtitleHttp::send(std::move(request), token);
    // Comes before the general status test, so that a failure of the relay is thrown as Relay::Err
    // and not as an error of the service.
    if (relayed) Relay::check(response);
    // The excerpt ends up in an error text that is logged and shown, so the key is taken out of it
    // in case the reply repeats it.
    if (response.status != 200)
        throw Err::http(response.status,
                        withoutKey(subtitleHttp::bodyExcerpt(response.body), QString::fromUtf8(key)));
    const QByteArray body = response.body;
    QFuture<Transcript> decoding = QtConcurrent::run([body] { return decodeTranscript(body); });
    co_return co_await decoding;
}

// Decides whether transcribeWindow tries again with another format. 400, 413 and 415 give true;
// 401, 402, 403, 429 and 500 give false, as do errors without an HTTP status, such as a
// cancellation. error must not be null, since it is rethrown to find its type.
bool isClientRejection(std::exception_ptr error) {
    // A limit (429) says nothing of the upload; nor does a key refused (401, 403) or an account without
    // credit (402): the same audio in another format meets the same answer.
    auto refused = [](int code) {
        return code >= 400 && code <= 499 && code != 429 && (code < 401 || code > 403);
    };
    try {
        std::rethrow_exception(error);
    } catch (const Relay::Err& e) {
        return refused(e.status());
    } catch (const Err& e) {
        // code() is 0 for the other cases of Err; the test of the case makes plain that only an
        // HTTP answer counts.
        return e.errorCase() == Err::Case::http && refused(e.code());
    } catch (...) {
        return false;
    }
}

// Uploads at most twice. wavPath and wav must be the same audio: the MP3 is made from the file,
// while the WAV upload uses the bytes already in memory.
QCoro::Task<Transcript> transcribeWindow(QString wavPath, QByteArray wav, std::optional<QString> lang,
                                         CancelToken token, Clock* clock) {
    const std::optional<QByteArray> mp3 = co_await encodeMp3(wavPath, token, clock);
    if (!mp3) co_return co_await transcribe(wav, QStringLiteral("wav"), lang, token);
    try {
        co_return co_await transcribe(*mp3, QStringLiteral("mp3"), lang, token);
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the handler only passes other errors
        // on, and the second upload stands after it.
        if (!isClientRejection(std::current_exception())) throw;
    }
    // The service refused the MP3 itself: once more as the WAV it was made from.
    co_return co_await transcribe(wav, QStringLiteral("wav"), lang, token);
}

// The order matters: the cut file must exist for both the reading and the MP3 encoding, and the
// onsets must be known before the segments can be matched with them. An error in any step leaves
// through the coroutine and no Window is made.
QCoro::Task<Window> listen(QString url, double startS, int durS, std::optional<QString> lang,
                           std::optional<int> audioIndex, CancelToken token, Clock* clock) {
    Clock& c = clock ? *clock : Clock::shared();
    const Millis cutStarted = c.monotonic();
    const QString wavPath = co_await extractAudioWindow(url, durS, audioIndex, startS, token, &c);
    const double fetchS = seconds(c.monotonic() - cutStarted);
    // Removes the WAV on every way out, including errors and cancellation. It is declared as soon
    // as the path is known and lives until the coroutine ends, so the file is still there when
    // transcribeWindow encodes it.
    struct Removal {
        QString path;
        ~Removal() { QFile::remove(path); }
    } removal{wavPath};

    // Megabytes read from the disk: on a worker, off the main thread, as the measuring below.
    QFuture<std::pair<QByteArray, QString>> reading = QtConcurrent::run([wavPath] {
        // The worker hands a failure back as text beside the bytes; empty text means that the file
        // was opened.
        QFile file(wavPath);
        if (!file.open(QIODevice::ReadOnly)) return std::pair{QByteArray(), file.errorString()};
        return std::pair{file.readAll(), QString()};
    });
    const std::pair<QByteArray, QString> read = co_await reading;
    if (!read.second.isEmpty()) throw Err::ffmpeg(QStringLiteral("cannot read the cut audio: ") + read.second);
    const QByteArray& wav = read.first;

    // The time measured from here covers analysis, MP3 encoding, upload and answer, and a second
    // upload if there is one.
    const Millis analysisStarted = c.monotonic();
    // 120 s of audio is 1.9 million samples: measured on a worker, off the main thread.
    const Analysis analysis = co_await QtConcurrent::run(analyse, wav);
    Transcript transcript = co_await transcribeWindow(wavPath, wav, lang, token, &c);
    const double asrS = Levels::roundTo(seconds(c.monotonic() - analysisStarted), 1);
    // Must stay ahead of the filling of w.window below: transcript is not const here, and the
    // window takes its segments as they are after this call.
    const std::optional<qint64> snap = Levels::snapToOnsets(transcript.segments, analysis.onsets, 1.0);

    Window w;
    w.window = EngineWindow{
        startS,          durS, transcript.text, transcript.segments, analysis.env, analysis.envFine,
        analysis.onsets, lang};
    w.chars = perceivedLength(transcript.text);
    w.segs = qint64(transcript.segments.size());
    w.fetchS = Levels::roundTo(fetchS, 1);
    w.asrS = asrS;
    w.wavKB = Levels::roundTo(double(wav.size()) / 1024, 1);
    // A cut that took 0.04 s is rounded to 0.0, so at least 0.1 s is assumed to avoid dividing by
    // zero. A 120 s window of about 3750 KB cut in 12.5 s gives 300 KB/s.
    w.fetchKBs = Levels::roundTo(w.wavKB / std::max(w.fetchS, 0.1), 1);
    w.lang = lang;
    w.detected = transcript.language;
    w.onsetSnapMs = snap;
    w.audioIndex = audioIndex;
    w.asrSeconds = durS;
    // The conversion to double keeps part minutes: 90 s is 1.5 minutes and costs 0.0025 dollars.
    // The length asked for counts, even if the cut audio is shorter.
    w.asrUSD = double(durS) / 60 * kUsdPerMinute;
    co_return w;
}

// Source "film:5" at 95.7 s without a language becomes "film:5|95|auto" and then
// "win_film_5_95_auto". The fraction of the start is dropped, and a start that is not finite
// counts as 0.
QString windowCacheKey(const QString& source, double startS, const std::optional<QString>& lang) {
    const QString joined = source + u'|' + QString::number(qint64(std::isfinite(startS) ? startS : 0)) +
                           u'|' + lang.value_or(QStringLiteral("auto"));
    // Letters and digits of every script stay; anything else, the separators included, becomes
    // "_", so the key can serve as a file name.
    static const QRegularExpression other(QStringLiteral("[^\\p{L}\\p{N}]"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QString safe = QString(joined).replace(other, QStringLiteral("_"));
    // Keeps the end rather than the beginning, because start and language stand there and tell
    // apart the windows of one long source.
    return QStringLiteral("win_") + safe.right(80);
}

// Reads what toJson writes. The optional fields may be missing and then stay empty; any field
// added as required makes JSON stored before the change unreadable.
Window Window::fromJson(const QJsonObject& o) {
    using namespace json;
    Window w;
    w.window = EngineWindow::fromJson(requireObject(o, QStringLiteral("window")));
    w.chars = requireInteger(o, QStringLiteral("chars"));
    w.segs = requireInteger(o, QStringLiteral("segs"));
    w.fetchS = requireDouble(o, QStringLiteral("fetchS"));
    w.asrS = requireDouble(o, QStringLiteral("asrS"));
    w.wavKB = requireDouble(o, QStringLiteral("wavKB"));
    w.fetchKBs = requireDouble(o, QStringLiteral("fetchKBs"));
    w.lang = optionalString(o, QStringLiteral("lang"));
    w.detected = optionalString(o, QStringLiteral("detected"));
    w.onsetSnapMs = optionalInteger(o, QStringLiteral("onsetSnapMs"));
    // Goes through a local value because the JSON integer is wider than the int of the field.
    if (const auto index = optionalInteger(o, QStringLiteral("audioIndex"))) w.audioIndex = int(*index);
    w.asrSeconds = requireInteger(o, QStringLiteral("asrSeconds"));
    w.asrUSD = requireDouble(o, QStringLiteral("asrUSD"));
    return w;
}

QJsonObject toJson(const Window& w) {
    QJsonObject o{{QStringLiteral("window"), toJson(w.window)},
                  {QStringLiteral("chars"), w.chars},
                  {QStringLiteral("segs"), w.segs},
                  {QStringLiteral("fetchS"), w.fetchS},
                  {QStringLiteral("asrS"), w.asrS},
                  {QStringLiteral("wavKB"), w.wavKB},
                  {QStringLiteral("fetchKBs"), w.fetchKBs},
                  {QStringLiteral("asrSeconds"), w.asrSeconds},
                  {QStringLiteral("asrUSD"), w.asrUSD}};
    // Empty optionals are left out instead of written as null, so fromJson finds them absent and
    // leaves them empty again. An audioIndex of 0 is still written, since the test asks whether
    // there is a value, not whether it is zero.
    if (w.lang) o.insert(QStringLiteral("lang"), *w.lang);
    if (w.detected) o.insert(QStringLiteral("detected"), *w.detected);
    if (w.onsetSnapMs) o.insert(QStringLiteral("onsetSnapMs"), *w.onsetSnapMs);
    if (w.audioIndex) o.insert(QStringLiteral("audioIndex"), *w.audioIndex);
    return o;
}

} // namespace qm::ASR
