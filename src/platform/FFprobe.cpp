#include "platform/FFprobe.h"

#include "platform/ChildProcess.h"
#include "platform/LoopbackStream.h"
#include "platform/WebUrl.h"

namespace qm {

namespace {
constexpr qint64 kReportCap = 8 * 1024 * 1024; // a report of a few streams is a few KB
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
    QStringList args{QStringLiteral("-v"), QStringLiteral("quiet")};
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
        throw FFprobeError(FFprobeError::Case::failed, result.standardError.left(400));
    co_return result.standardOutput;
}

} // namespace qm
