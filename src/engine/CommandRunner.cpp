#include "engine/CommandRunner.h"

#include <QStringDecoder>

#include "platform/ChildProcess.h"

namespace qm {

namespace {

QString decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

QCoro::Task<CommandResult> runCommand(QString path, QStringList arguments, Clock* clock, Millis timeout,
                                      CancelToken token) {
    // Both outputs as one text in the order written, the program's own standard input, what passes the
    // cap read and dropped, a tool past its time-out killed at once, and none of the program's keys.
    ChildOptions options;
    options.mergeChannels = true;
    options.inheritInput = true;
    options.limits.maxStandardOutput = kCommandOutputMaxBytes;
    options.killWhenOutputCut = false;
    options.killGrace = Millis(0);
    options.environment = ChildEnvironment::Minimal;
    const ProcessResult ran =
        co_await runChild(std::move(path), std::move(arguments), timeout, std::move(token), options, clock);
    CommandResult result;
    if (ran.timedOut) {
        result.output = QStringLiteral("timed out");
    } else if (ran.failedToStart) {
        result.output = ran.standardError;
    } else {
        result.status = ran.status;
        result.output = decodeUtf8(ran.standardOutput);
    }
    co_return result;
}

} // namespace qm
