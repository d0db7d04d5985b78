#include "platform/FFprobe.h"

#include "platform/ChildProcess.h"
#include "platform/LoopbackStream.h"
#include "platform/WebUrl.h"

namespace qm {

namespace {
constexpr qint64 kReportCap = 8 * 1024 * 1024; // a report of a few streams is a few KB

// Why the tool read nothing, never empty: what the stream answered when it was no success, else the
// tool's own last word on its input (its loopback address left out), else how it ended.
QString failureDetail(const LoopbackStream& stream, const ProcessResult& result, Millis limit) {
    if (const auto trouble = stream.trouble()) return *trouble;
    const QString address = stream.address();
    const QStringList said = result.standardError.split(u'\n', Qt::SkipEmptyParts);
    for (auto line = said.crbegin(); line != said.crend(); ++line) {
        QString text = line->trimmed();
        if (text.startsWith(address + QStringLiteral(": "))) text.remove(0, address.size() + 2);
        text.replace(address, QStringLiteral("the stream"));
        if (!text.isEmpty()) return text.left(400);
    }
    if (result.timedOut)
        return QStringLiteral("no report within %1 s")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return QStringLiteral("it ended with status %1 and said nothing").arg(result.status);
}
} // namespace

QStringList streamInputArgs(const QString& url) {
    const QString lower = url.toLower();
    if (!lower.startsWith(QLatin1String("http://")) && !lower.startsWith(QLatin1String("https://")))
        return {};
    return {QStringLiteral("-user_agent"),          QStringLiteral("Mozilla/5.0 (Macintosh; cuemill/0.2)"),
            QStringLiteral("-rw_timeout"),          QStringLiteral("30000000"),
            QStringLiteral("-reconnect"),           QStringLiteral("1"),
            QStringLiteral("-reconnect_streamed"),  QStringLiteral("1"),
            QStringLiteral("-reconnect_delay_max"), QStringLiteral("10")};
}

FFprobeError::FFprobeError(Case c, QString detail)
    : std::runtime_error(detail.toStdString()), case_(c), detail_(std::move(detail)) {}

QCoro::Task<QByteArray> ffprobeReport(QString url, Millis limit, CancelToken token, Clock* clock) {
    const auto tool = locateTool(QStringLiteral("ffprobe"));
    if (!tool) throw FFprobeError(FFprobeError::Case::noTool, QStringLiteral("ffprobe not found"));
    if (!isWebUrl(url))
        throw FFprobeError(FFprobeError::Case::notWebAddress, QStringLiteral("not an http or https address"));
    // The tool reads the stream through this process: its command line names a loopback address, never
    // the stream's own, which may carry a key.
    const auto stream = LoopbackStream::open(QUrl(url));
    if (!stream)
        throw FFprobeError(FFprobeError::Case::failed, QStringLiteral("no loopback port to hand the stream on"));
    const QString address = stream->address();
    // Errors only: the one line that says why a stream could not be read.
    QStringList args{QStringLiteral("-v"), QStringLiteral("error")};
    args << streamInputArgs(address);
    args << QStringLiteral("-protocol_whitelist") << QStringLiteral("http,tcp") << QStringLiteral("-print_format")
         << QStringLiteral("json") << QStringLiteral("-show_streams") << QStringLiteral("-show_format")
         << QStringLiteral("-i") << address;
    ProcessLimits limits;
    limits.maxStandardOutput = kReportCap;
    const ProcessResult result = co_await runMediaTool(*tool, args, limit, token, limits, clock);
    token.throwIfCancelled();
    if (result.outputCut)
        throw FFprobeError(FFprobeError::Case::failed, QStringLiteral("its report is too large"));
    if (result.timedOut || result.status != 0)
        throw FFprobeError(FFprobeError::Case::failed, failureDetail(*stream, result, limit));
    co_return result.standardOutput;
}

} // namespace qm
