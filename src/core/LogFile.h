#pragma once

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "core/SerialQueue.h"
#include "platform/Clock.h"
#include "platform/RepeatedLines.h"

namespace qm {

// The program's own log, "logs/quillmoor.log" in the data folder, rotated at 5 MiB keeping ".1" and ".2".
//
//   qm::LogFile::shared().log(QStringLiteral("[Catalog] refreshed ") + name);
//
// log() is callable from any thread and never waits for the disk: the line is redacted on the caller's
// thread (Real-Debrid keys and link ids, token/apikey query values, Comet configuration segments) and then
// stamped ("yyyy-MM-dd HH:mm:ss", local time) and appended on one serial queue. Lines are never split or
// interleaved. Use LogFile::redact() (or redactionRules()) for any other text that may hold a secret.
// Whatever its source, every line is written as one line: control characters (line breaks, tabs, escape
// sequences, C1 controls, the Unicode line and paragraph separators) are written escaped ("\n", "\x1b"),
// so a name from outside can neither split an entry nor pass for another one.
// A line that comes again within ten minutes of its first is counted, not written: the count follows in
// one line once that spell is over (RepeatedLines), so a failure retried every few seconds is said once.
class LogFile {
  public:
    struct RedactionRule {
        QRegularExpression pattern;
        QString replacement; // "\\1REDACTED": keeps group 1, blanks the run after it
    };

    static constexpr quint64 kDefaultMaxBytes = 5'242'880;
    static constexpr int kKeptRotations = 2;

    // Nothing is opened or created until the first write.
    explicit LogFile(QString directory, quint64 maxBytes = kDefaultMaxBytes, Clock& clock = Clock::shared());
    ~LogFile(); // waits for the lines already queued
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The program's log in <data folder>/logs, made on first use, alive for the whole process.
    static LogFile& shared();

    void log(const QString& line);
    // A line that carries the time it happened (one of another program's log): stamped with that time.
    void log(const QString& line, const QDateTime& at);
    // Blocks until every line queued so far is in the file (the end of the program, tests).
    void waitUntilWritten();

    QString directory() const { return directory_; }
    QString fileURL() const { return fileURL_; }

    // The four rules, compiled once and shared by the diagnostics export and the engine log.
    static const std::vector<RedactionRule>& redactionRules();
    static QString redact(QString text);
    // The line with each control character written as an escape: \n, \r, \t, \x1b, \u2028.
    static QString escapeControls(const QString& line);

  private:
    // These run on queue_ only and are the only code that touches handle_ and size_.
    void pass(const QString& line, const std::optional<QDateTime>& at);
    void write(const QString& line, const std::optional<QDateTime>& at);
    void open();
    void rotate();

    QString directory_;
    QString fileURL_;
    quint64 maxBytes_;
    Clock& clock_;
    std::unique_ptr<QFile> handle_;
    quint64 size_ = 0;
    RepeatedLines repeats_;
    SerialQueue queue_; // last: destroyed first, so pending writes finish while the fields still exist
};

} // namespace qm
