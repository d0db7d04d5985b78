/*
 * Writes stamped lines to one file and holds back floods of the same line. write() first lets
 * flush() close the windows that are over, then counts the line in a table keyed by its text, and
 * only the first few of a window reach append(). A summary waits for the next write() or flush(),
 * as no timer runs here.
 */
#include "EngineLog.h"

#include <QDateTime>
#include <QUrl>

namespace qm::dmnfs {

EngineLog::EngineLog(const QString& path, Clock& clock) : file_(path), clock_(clock) {
    if (!path.isEmpty()) {
        file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void EngineLog::append(const QString& line) {
    // With an empty path or a failed open, lines are dropped silently.
    if (!file_.isOpen()) return;
    QString clean = line;
    clean.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray out = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
                            clean + QLatin1Char('\n'))
                               .toUtf8();
    file_.write(out);
    file_.flush();
}

void EngineLog::flush() {
    const qint64 now = clock_.monotonic().count();
    for (auto it = repeats_.begin(); it != repeats_.end();) {
        if (now - it->since < kRepeatWindowMs) {
            ++it;
            continue;
        }
        // A line seen 10 times had 3 written, so the summary says 7.
        if (it->seen > kRepeatsWritten)
            append(QStringLiteral("(%1 more times in the last minute) %2")
                       .arg(it->seen - kRepeatsWritten)
                       .arg(it.key()));
        it = repeats_.erase(it);
    }
}

void EngineLog::write(const QString& line) {
    flush();
    const qint64 now = clock_.monotonic().count();
    auto it = repeats_.find(line);
    if (it == repeats_.end()) {
        // Many different lines at once are no flood of one: start the count afresh rather than keep
        // an unbounded table.
        if (repeats_.size() >= kMaxTracked) repeats_.clear();
        // Starts at 0 because the test below counts this sighting too.
        it = repeats_.insert(line, Repeat{now, 0});
    }
    if (++it->seen <= kRepeatsWritten) append(line);
}

QString hostOf(const QString& url) {
    const QString host = QUrl(url).host();
    return host.isEmpty() ? QStringLiteral("(no host)") : host;
}

} // namespace qm::dmnfs
