#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>

#include <optional>

namespace qm {

class LogFile;

// The last lines of everything the engine supervisor and the code it drives log, for the Activity view.
// Each line is redacted (the log file's rules), kept here, sent to the system log (category "qm.engine")
// and handed to the log file. Main thread only.
class EngineLog : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxLines = 800;

    // file null: LogFile::shared().
    explicit EngineLog(LogFile* file = nullptr, QObject* parent = nullptr);

    const QStringList& lines() const { return lines_; }
    int maxLines() const { return kMaxLines; }

    // Appends each non-empty line of the text, then keeps the newest 800. A text that happened at `at`
    // (a line of an engine's own log) is stamped with that time in the log file.
    void append(const QString& text, const std::optional<QDateTime>& at = std::nullopt);

  Q_SIGNALS:
    void linesChanged();

  private:
    LogFile* file_;
    QStringList lines_;
};

} // namespace qm
