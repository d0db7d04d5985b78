/*
 * Splits each logged text into lines, redacts each one first, and passes only the redacted form to
 * the three places that receive it.
 */
#include "engine/EngineLog.h"

#include "core/LogFile.h"
#include "engine/EngineLogging.h"

namespace qm {

EngineLog::EngineLog(LogFile* file, QObject* parent) : QObject(parent), file_(file) {}

void EngineLog::append(const QString& text, const std::optional<QDateTime>& at) {
    bool changed = false;
    for (const QString& piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString line = LogFile::redact(piece);
        lines_.append(line);
        changed = true;
        qCInfo(lcEngine).noquote() << line;
        LogFile& file = file_ ? *file_ : LogFile::shared();
        if (at)
            file.log(line, *at);
        else
            file.log(line);
    }
    // Trimmed once after the loop: a text of 1000 lines reaches the log file whole, while its last
    // 800 stay here.
    if (lines_.size() > kMaxLines) lines_.remove(0, lines_.size() - kMaxLines);
    if (changed) Q_EMIT linesChanged();
}

} // namespace qm
