#include "engine/CommandRunner.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringDecoder>

#include "platform/Tasks.h"

namespace qm {

namespace {

QString decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

QCoro::Task<CommandResult> runCommand(QString path, QStringList arguments, Clock* clock, Millis timeout) {
    CommandResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        output.append(chunk.left(std::max<qint64>(0, kCommandOutputMaxBytes - output.size())));
    });
    // The end is handed over through the event loop, outside the process's own signals: the coroutine,
    // once resumed, destroys the process.
    struct End {
        Event event;
        bool startFailed = false;
    };
    const auto end = std::make_shared<End>();
    QObject* const mainLoop = QCoreApplication::instance();
    QObject::connect(
        &process, &QProcess::finished, mainLoop, [end] { end->event.set(); }, Qt::QueuedConnection);
    QObject::connect(
        &process, &QProcess::errorOccurred, mainLoop,
        [end](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;
            end->startFailed = true;
            end->event.set();
        },
        Qt::QueuedConnection);

    process.start(path, arguments);
    std::function<QCoro::Task<void>(CancelToken)> waitForEnd = [end](CancelToken token) {
        return end->event.wait(token);
    };
    CancelToken never;
    try {
        co_await withDeadline<void>(timeout, std::move(waitForEnd), never, clock);
    } catch (const DeadlineExceeded&) {
        process.kill();
        process.waitForFinished(1000); // killed: ends at once
        result.output = QStringLiteral("timed out");
        co_return result;
    }
    if (end->startFailed) {
        result.output = process.errorString();
        co_return result;
    }
    output.append(
        process.readAllStandardOutput().left(std::max<qint64>(0, kCommandOutputMaxBytes - output.size())));
    result.status = process.exitCode();
    result.output = decodeUtf8(output);
    co_return result;
}

} // namespace qm
