#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

#include "core/LibraryTitle.h"
#include "platform/Clock.h"

namespace qm {

class AppConfig;
class LibraryStore;

// The diagnostics archive the user passes on: "Quillmoor-diagnostics/" holding "summary.txt" (versions,
// engine state, Plex server, whether a Real-Debrid key is set, one line per library title with stream
// addresses cut to their host) and "logs/" (the log files, redacted once more). No key and no stream
// address reaches it.
namespace DiagnosticsExporter {

inline const QString kTopFolder = QStringLiteral("Quillmoor-diagnostics");

class Error : public std::runtime_error {
  public:
    explicit Error(QString message)
        : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
    // User-facing text.
    const QString& message() const { return message_; }

  private:
    QString message_;
};

// The engine supervisor's published state, as the summary shows it.
struct EngineSnapshot {
    QString state = QStringLiteral("stopped"); // stopped, starting, running, stopping, failed
    std::optional<QString> lastError{};
    qint64 entryCount = 0;
};

// Everything the archive is made of, read once at the moment of the export.
struct Sources {
    QString plexServerName{};
    QString pmsURLString{};
    bool rdKeySet = false; // the key itself never reaches the archive
    QList<LibraryTitle> titles{};
    EngineSnapshot engine{};
    QString logsFolder{}; // <data folder>/logs
    QString mountpoint{}; // <data folder>/Library
    std::optional<QString> appVersion = QStringLiteral(QM_VERSION);
    std::optional<QString> buildVersion{};

    // The program's own sources: the settings, the library and the data folder's logs and mount point.
    static Sources collect(const AppConfig& config, const LibraryStore& library,
                           const EngineSnapshot& engine);
};

struct Options {
    QString zipProgram = QStringLiteral("zip"); // looked up on PATH when not absolute
    QString tempFolder{};                       // empty: the system's temporary folder
};

// "Quillmoor-diagnostics-<UTC year-month-day>.zip".
QString suggestedFileName(const QDateTime& now);

// summary.txt: lines joined by a line feed, none after the last.
QString summaryText(const Sources& sources, const QDateTime& now);

// Writes the archive to `destination`, replacing a file there. The work folder (mode 0700, files 0600)
// is removed afterwards. Throws Error with the failure's text, or "Compression failed." when the zip
// tool fails.
void buildArchive(const QString& destination, const Sources& sources, Clock& clock = Clock::shared(),
                  const Options& options = {});

// Removes a file or folder; a failure is ignored.
void removeItem(const QString& path);

} // namespace DiagnosticsExporter

} // namespace qm
