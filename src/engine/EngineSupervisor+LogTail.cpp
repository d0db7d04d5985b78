// The engine's own log ("engine.log" beside its entries file), followed into the engine log.
#include <QFile>
#include <QPointer>

#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "platform/DefaultsStore.h"

namespace qm {

namespace {

// At most this much of the file is read per pass; the rest follows on the next passes.
constexpr qint64 kMaxReadPerPass = 4 << 20;

// The engine stamps each line with its local time ("yyyy-MM-dd HH:mm:ss "): the line goes on without it
// and keeps that time, so the log file stamps it once.
std::pair<QString, std::optional<QDateTime>> withoutStamp(const QString& line) {
    constexpr qsizetype kStamp = 19;
    if (line.size() <= kStamp || line.at(kStamp) != u' ') return {line, std::nullopt};
    const QDateTime at =
        QDateTime::fromString(line.left(kStamp), QStringLiteral("yyyy-MM-dd HH:mm:ss")); // local time
    if (!at.isValid()) return {line, std::nullopt};
    return {line.mid(kStamp + 1), at};
}

} // namespace

void EngineSupervisor::startLogTail(const Instance& instance, quint64 offset) {
    instance->logTask.cancel();
    instance->logOffset = offset;
    QPointer<EngineSupervisor> self(this);
    std::weak_ptr<EngineInstance> weak = instance;
    instance->logTask = TaskHandle::start(
        [self, weak](CancelToken token) {
            return ifAlive(self, [weak, token](EngineSupervisor& s) { return s.tailLog(weak, token); });
        },
        life_);
}

QCoro::Task<void> EngineSupervisor::tailLog(std::weak_ptr<EngineInstance> weak, CancelToken token) {
    QPointer<EngineSupervisor> self(this);
    Clock* clock = clock_;
    QByteArray pending; // the start of a line whose line feed has not come yet
    for (;;) {
        {
            const Instance instance = weak.lock();
            if (token.isCancelled() || !self || !instance) co_return;
            QFile file(instance->engineLogPath());
            if (file.open(QIODevice::ReadOnly)) {
                if (quint64(file.size()) < instance->logOffset) {
                    // Replaced or cut short: start over, dropping the partial line.
                    instance->logOffset = 0;
                    pending.clear();
                }
                const QByteArray chunk =
                    file.seek(qint64(instance->logOffset)) ? file.read(kMaxReadPerPass) : QByteArray();
                instance->logOffset += quint64(chunk.size());
                pending += chunk;
                const qsizetype end = pending.lastIndexOf('\n');
                if (end >= 0) {
                    const QString text = QString::fromUtf8(pending.left(end));
                    pending.remove(0, end + 1);
                    const QString prefix = instance->kind == Kind::tv ? QStringLiteral("[tv] ") : QString();
                    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                        const std::pair<QString, std::optional<QDateTime>> stamped = withoutStamp(line);
                        log_->append(prefix + stamped.first, stamped.second);
                    }
                    // Points at the first line not yet logged whole, for the tail of an adopted engine.
                    defaults_->setInt(QStringLiteral("engineLogOffset.") + instance->kindName(),
                                      qint64(instance->logOffset) - pending.size());
                }
            }
        }
        try {
            co_await clock->sleep(kLogTailInterval, token);
        } catch (const Cancelled&) {
            co_return;
        }
    }
}

} // namespace qm
