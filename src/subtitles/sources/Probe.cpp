/*
 * Gathers facts about a remote film from small HTTP requests and an ffprobe report. head gives the
 * size movieHash needs, ffprobe gives the bytes info turns into an Info, and movieHash reads both
 * ends of the stream through fetchRange and sums them in movieHashValue. The calls share no state,
 * so the caller carries results from one to the next. A size or range that cannot be read becomes
 * 0 or none, while a failed ffprobe run is thrown as Err.
 */
#include "subtitles/sources/Probe.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtEndian>

#include <cmath>
#include <cstring>

#include "platform/FFprobe.h"
#include "platform/Json.h"
#include "platform/WebUrl.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/EphemeralHttp.h"
#include "subtitles/sources/SubtitleLimits.h"

namespace qm::Probe {

namespace {

using namespace std::chrono_literals;

constexpr Millis kFFprobeLimit = 120s;

struct Report {
    std::optional<QString> duration;
    struct Stream {
        std::optional<QString> codecType;
        std::optional<QString> language;
    };
    QList<Stream> streams;
};

// Read strictly: a value of the wrong type anywhere fails the whole report.
Report readReport(const QByteArray& bytes) {
    using namespace json;
    const QJsonObject object = parseObject(bytes);
    Report report;
    if (const auto format = optionalObject(object, QStringLiteral("format")))
        report.duration = optionalString(*format, QStringLiteral("duration"));
    if (const auto streams = optionalArray(object, QStringLiteral("streams")))
        report.streams = decodeObjects(*streams, [](const QJsonObject& s) {
            Report::Stream stream;
            stream.codecType = optionalString(s, QStringLiteral("codec_type"));
            if (const auto tags = optionalObject(s, QStringLiteral("tags"))) {
                // Each tag goes through toString, even those not kept, because that is what
                // rejects a value that is no string; stopping at "language" would loosen the
                // check.
                for (auto it = tags->begin(); it != tags->end(); ++it) {
                    const QString value = toString(it.value(), QStringLiteral("tags.") + it.key());
                    if (it.key() == QLatin1String("language")) stream.language = value;
                }
            }
            return stream;
        });
    return report;
}

// Seconds as a finite, positive number that fits a millisecond count; 0 otherwise.
double durationSeconds(const std::optional<QString>& text) {
    // Takes plain decimals only, so "N/A", "inf" and "1e3" give 0; "-3" matches but is refused
    // below as not positive.
    static const QRegularExpression decimal(QStringLiteral("^\\s*[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)\\s*$"));
    if (!text || !decimal.match(*text).hasMatch()) return 0;
    const double seconds = text->trimmed().toDouble();
    // The bound leaves room for milliseconds: 9.0e15 s is 9.0e18 ms, just under the qint64 limit
    // of about 9.22e18.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds >= 9.0e15) return 0;
    return seconds;
}

QString fileNameOf(const QString& url) {
    // The query is cut first, so a slash inside it cannot pass for a path separator:
    // "/films/My%20Film.mkv?x=1/2" gives "My Film.mkv".
    const QStringList parts = url.split(u'?', Qt::SkipEmptyParts);
    const QString beforeQuery = parts.isEmpty() ? url : parts.first();
    const QStringList pieces = beforeQuery.split(u'/', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return QString();
    return subtitleHttp::percentDecoded(pieces.last()).value_or(QString());
}

QString describe(Err::Case c, const QString& text) {
    return c == Err::Case::noFFprobe ? QStringLiteral("ffprobe not found")
                                     : QStringLiteral("ffprobe failed: ") + text;
}

} // namespace

// The base class is initialised before the members, so describe reads text before it is moved into
// text_.
Err::Err(Case c, QString text)
    : std::runtime_error(describe(c, text).toStdString()), case_(c), text_(std::move(text)) {}

Err Err::failed(QString text) {
    return Err(Case::failed, std::move(text));
}
Err Err::noFFprobe() {
    return Err(Case::noFFprobe, QString());
}
QString Err::description() const {
    return describe(case_, text_);
}

QCoro::Task<qint64> head(QString url, CancelToken token) {
    if (!isWebUrl(url)) co_return 0;
    // A HEAD answer has no body to cap.
    HttpRequest request(QUrl(url), QByteArrayLiteral("HEAD"));
    request.idleTimeout = subtitleLimits::probeHead;
    request.deadline = subtitleLimits::probeHead;
    request.header("User-Agent", subtitleHttp::kUserAgent);
    try {
        const HttpResponse response = co_await subtitleHttp::send(std::move(request), token);
        bool ok = false;
        const qint64 length = response.header("Content-Length").trimmed().toLongLong(&ok);
        co_return ok&& length >= 1 ? length : 0;
    } catch (const HttpError&) {
        co_return 0;
    }
}

QCoro::Task<QByteArray> ffprobe(QString url, CancelToken token) {
    QByteArray report;
    try {
        report = co_await ffprobeReport(url, kFFprobeLimit, token);
    } catch (const FFprobeError& error) {
        // Callers see ffprobe's errors only as Err; a cancellation is not caught here and passes
        // through.
        if (error.errorCase() == FFprobeError::Case::noTool) throw Err::noFFprobe();
        throw Err::failed(error.detail());
    }
    co_return report;
}

Info info(const QByteArray& bytes, const QString& url) {
    Report report;
    try {
        report = readReport(bytes);
    } catch (const json::JsonError&) {
        // An empty report lets the code below run as usual and yield 0, no tracks and "und".
        report = Report{};
    }
    Info out;
    out.durationS = durationSeconds(report.duration);
    // Cut off, not rounded: 12.3456 s gives 12345 ms.
    out.durationH = srtTimestamp(qint64(std::trunc(out.durationS * 1000.0)));
    for (const auto& stream : report.streams) {
        if (!stream.codecType) continue;
        const Track track{stream.language ? stream.language->toLower() : QStringLiteral("und")};
        if (*stream.codecType == QLatin1String("audio"))
            out.audio.append(track);
        else if (*stream.codecType == QLatin1String("subtitle"))
            out.embeddedSubs.append(track);
    }
    out.probedSourceLang = QStringLiteral("und");
    // An untagged first track does not hide a later one: "und", "fra", "eng" gives "fra".
    for (const Track& track : out.audio)
        if (track.lang != QLatin1String("und")) {
            out.probedSourceLang = track.lang;
            break;
        }
    out.fileName = fileNameOf(url);
    return out;
}

QCoro::Task<std::optional<QString>> movieHash(QString url, qint64 size, CancelToken token) {
    constexpr qint64 chunk = 65536;
    // From this size up the two chunks cannot overlap: at 131072 bytes they are 0 to 65535 and
    // 65536 to 131071.
    if (size < 2 * chunk || !isWebUrl(url)) co_return std::nullopt;
    // The child token lets a failed head read stop the tail read without cancelling the caller's
    // token. Both tasks start when called, so the two reads run side by side.
    CancelToken reads = token.child();
    auto headRead = fetchRange(0, chunk - 1, url, reads);
    auto tailRead = fetchRange(size - chunk, size - 1, url, reads);
    const auto headChunk = co_await std::move(headRead);
    if (!headChunk) {
        reads.cancel(); // the tail read ends on its own
        co_return std::nullopt;
    }
    const auto tailChunk = co_await std::move(tailRead);
    if (!tailChunk) co_return std::nullopt;
    co_return movieHashValue(size, *headChunk, *tailChunk);
}

} // namespace qm::Probe

namespace qm {

QCoro::Task<std::optional<QByteArray>> fetchRange(qint64 from, qint64 to, QString url, CancelToken token) {
    // Both ends are included, so equal ends ask for one byte, and bytes 0 to 65535 give a limit of
    // 65536.
    if (from < 0 || to < from || !isWebUrl(url)) co_return std::nullopt;
    // At most the span asked for is read; a longer body marks the reply truncated and is refused below.
    HttpRequest request(QUrl(url), HttpLimits{subtitleLimits::rangeRead, to - from + 1});
    request.failWhenLarger = false;
    request.header("Range", "bytes=" + QByteArray::number(from) + '-' + QByteArray::number(to));
    request.header("User-Agent", subtitleHttp::kUserAgent);
    HttpResponse response;
    try {
        response = co_await subtitleHttp::send(std::move(request), token);
    } catch (const HttpError&) {
        co_return std::nullopt;
    }
    // A server that ignores Range answers 200 with the file's start: that is not the span asked for.
    if (response.status != 206 || response.truncated) co_return std::nullopt;
    static const QRegularExpression contentRange(
        QStringLiteral("^\\s*bytes\\s+([0-9]+)-([0-9]+)/([0-9]+|\\*)\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m =
        contentRange.match(QString::fromLatin1(response.header("Content-Range")));
    // For bytes 0 to 65535, "bytes 0-65535/131072" passes and "bytes 0-1023/131072" is refused.
    // The total after the slash is not compared and may be "*".
    if (!m.hasMatch() || m.captured(1).toLongLong() != from || m.captured(2).toLongLong() != to)
        co_return std::nullopt;
    co_return response.body;
}

std::optional<QString> movieHashValue(qint64 size, const QByteArray& head, const QByteArray& tail) {
    constexpr qsizetype chunk = 65536;
    if (size < 2 * chunk || head.size() < chunk || tail.size() < chunk) return std::nullopt;
    // The sum must stay unsigned: it wraps modulo 2^64, where a signed overflow would be
    // undefined.
    quint64 sum = quint64(size);
    for (const QByteArray* part : {&head, &tail}) {
        const auto* bytes = reinterpret_cast<const uchar*>(part->constData());
        // A 65536-byte chunk holds 8192 words. A longer one would be summed to its end and change
        // the hash, so pass exactly that length.
        for (qsizetype at = 0; at + 8 <= part->size(); at += 8)
            sum += qFromLittleEndian<quint64>(bytes + at);
    }
    // Padding keeps the length fixed: size 131072 with all-zero chunks gives "0000000000020000".
    return QStringLiteral("%1").arg(sum, 16, 16, QLatin1Char('0'));
}

} // namespace qm
