/*
 * Gathers the program's state and logs into a zip archive. collect() copies the state into a
 * Sources value; buildArchive() then stages the redacted logs and the text of summaryText() in a
 * work folder of its own, runs the zip tool there and moves the result to the destination. A log
 * that cannot be read or written is left out, whereas a failed summary, compression or move ends
 * the export with an Error. Once the staging folder stands, the work folder is removed before each
 * such Error is thrown.
 */
#include "core/DiagnosticsExporter.h"

#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

namespace qm::DiagnosticsExporter {

namespace {

const QString kSeparator = QStringLiteral(" \u00B7 ");

// Keeps the host alone, dropping path, query, user name and port. Text that does not parse or has
// no host gives an empty string, for which summaryText() puts a placeholder.
QString hostOf(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    return url.host();
}

QString platformLine() {
    return QStringLiteral("Linux: %1, kernel %2")
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
}

QString ageText(const std::optional<QDateTime>& resolvedAt, const QDateTime& now) {
    if (!resolvedAt) return QStringLiteral("?");
    // Dividing as double keeps parts of an hour: 5,400,000 ms give "1.5h". A time later than now
    // gives a negative age.
    const double hours = double(resolvedAt->msecsTo(now)) / 3'600'000.0;
    return QString::asprintf("%.1fh", hours);
}

} // namespace

Sources Sources::collect(const AppConfig& config, const LibraryStore& library, const EngineSnapshot& engine) {
    Sources s;
    s.plexServerName = config.plexServerName();
    s.pmsURLString = config.pmsURLString();
    s.rdKeySet = !config.rdKey().isEmpty();
    s.titles = library.titles();
    s.engine = engine;
    // Built from appSupportFolder(), which creates nothing, so collecting the sources leaves the
    // disk as it is.
    s.logsFolder = appSupportFolder() + QStringLiteral("/logs");
    s.mountpoint = appSupportFolder() + QStringLiteral("/Library");
    return s;
}

QString suggestedFileName(const QDateTime& now) {
    // The UTC date can differ from the local one: 23:30 on the 1st at five hours behind UTC names
    // the file after the 2nd.
    return kTopFolder + QLatin1Char('-') + now.toUTC().toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".zip");
}

QString summaryText(const Sources& s, const QDateTime& now) {
    QStringList lines;
    // The "+0000" is fixed text and holds only because the time is turned to UTC first.
    lines << QStringLiteral("Quillmoor diagnostics \u2014 ") +
                 now.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
    lines << QStringLiteral("app version: %1 (%2)")
                 .arg(s.appVersion.value_or(QStringLiteral("?")),
                      s.buildVersion.value_or(QStringLiteral("?")));
    lines << platformLine();
    lines << QStringLiteral("engine state: ") + s.engine.state;
    lines << QStringLiteral("last error: ") + s.engine.lastError.value_or(QStringLiteral("none"));
    lines << QStringLiteral("entries: ") + QString::number(s.engine.entryCount);
    lines << QStringLiteral("mountpoint: ") + s.mountpoint;
    const QString plexHost = hostOf(s.pmsURLString);
    // One arg() call with both values replaces the markers in a single pass; chained calls would
    // take a "%2" inside the server's name for a marker.
    lines << QStringLiteral("plex server: %1 (%2)")
                 .arg(s.plexServerName, plexHost.isEmpty() ? QStringLiteral("no host") : plexHost);
    lines << QStringLiteral("rd key set: ") + (s.rdKeySet ? QStringLiteral("yes") : QStringLiteral("no"));
    lines << QString();
    lines << QStringLiteral("library (%1 titles, URLs redacted to host):").arg(s.titles.size());
    for (const auto& t : s.titles) {
        const QString cdn = hostOf(t.url);
        lines << QStringLiteral("  ") + t.name + kSeparator + QString::number(t.size) +
                     QStringLiteral(" bytes") + kSeparator + QStringLiteral("cdn=") +
                     (cdn.isEmpty() ? QStringLiteral("-") : cdn) + kSeparator + QStringLiteral("resolved ") +
                     ageText(t.resolvedAt, now) + QStringLiteral(" ago") + kSeparator +
                     QStringLiteral("source=") + t.source;
    }
    return lines.join(QLatin1Char('\n'));
}

void removeItem(const QString& path) {
    const QFileInfo info(path);
    // A link to a folder is removed as a link, because going into it would delete the contents of
    // the folder it points to.
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

void buildArchive(const QString& destination, const Sources& sources, Clock& clock, const Options& options) {
    const QString temp = options.tempFolder.isEmpty() ? QDir::tempPath() : options.tempFolder;
    // The random part gives each export its own folder, so removing it at the end cannot touch
    // another export's files.
    const QString work = temp + QLatin1Char('/') + kTopFolder + QLatin1Char('-') +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString staging = work + QLatin1Char('/') + kTopFolder;
    constexpr auto kPrivateFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    try {
        // The work folder may briefly hold text that is not yet in the archive: owner only.
        ensureDirectory(work, kPrivateFolder);
        ensureDirectory(staging, kPrivateFolder);
    } catch (const FileError& e) {
        throw Error(QString::fromStdString(e.what()));
    }
    const QString logsOut = staging + QStringLiteral("/logs");
    try {
        ensureDirectory(logsOut, kPrivateFolder);
    } catch (const FileError& e) {
        removeItem(work);
        throw Error(QString::fromStdString(e.what()));
    }

    // A missing logs folder gives an empty list, and the export goes on without logs. Hidden
    // entries are listed too.
    const QStringList names =
        QDir(sources.logsFolder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        QFile in(sources.logsFolder + QLatin1Char('/') + name);
        // Testing isFile() before opening matters: it skips folders, and also named pipes, on
        // which open() could wait without end.
        if (!QFileInfo(in).isFile() || !in.open(QIODevice::ReadOnly)) continue;
        // Invalid UTF-8 becomes replacement characters; the rest of the file stays whole.
        const QString text = LogFile::redact(QString::fromUtf8(in.readAll()));
        try {
            writeFileAtomically(logsOut + QLatin1Char('/') + name, text.toUtf8());
        } catch (const FileError&) {
            // That file is missing from the archive.
        }
    }

    try {
        // The clock is read once, so the heading and the age of each title refer to the same
        // moment.
        writeFileAtomically(staging + QStringLiteral("/summary.txt"),
                            summaryText(sources, clock.now()).toUtf8());
    } catch (const FileError& e) {
        removeItem(work);
        throw Error(QString::fromStdString(e.what()));
    }

    // A relative destination counts from the program's current folder, not from the work folder
    // that zip runs in.
    const QString target = QFileInfo(destination).absoluteFilePath();

    // The archive's one top folder is the staging folder, so zip runs inside the work folder. No shell:
    // the paths go to zip as plain arguments. zip writes a name of its own choosing (it appends ".zip"
    // to a destination without an extension), then the archive moves to the destination.
    const QString archive = work + QStringLiteral("/archive.zip");
    QProcess zip;
    zip.setWorkingDirectory(work);
    zip.setProgram(options.zipProgram);
    // The options mean quiet, recurse into folders and leave out extra file attributes such as
    // user and group ids. The folder is given by its relative name, so entries start with it and
    // not with the temporary path.
    zip.setArguments({QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X"), archive, kTopFolder});
    // What zip writes to its error channel appears on the program's own; the Error below carries
    // only a general text.
    zip.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    zip.start();
    // A zip program that cannot be found or run ends here, with the text QProcess gives for it.
    if (!zip.waitForStarted()) {
        const QString message = zip.errorString();
        removeItem(work);
        throw Error(message);
    }
    // -1 lifts the default limit of 30 seconds, so the calling thread blocks until zip ends.
    zip.waitForFinished(-1);
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (zip.exitStatus() != QProcess::NormalExit || zip.exitCode() != 0) {
        removeItem(work);
        throw Error(QStringLiteral("Compression failed."));
    }
    // The new archive replaces a file at the destination, never a folder: a folder picked by mistake
    // keeps its contents and the export fails instead. rename() cannot cross file systems (the
    // temporary folder is often one of its own): copy then.
    const QFileInfo existing(target);
    // Needed because neither rename() nor copy() overwrites an existing file. With a real folder
    // left in place both fail, and the Error below follows.
    if (existing.exists() && (!existing.isDir() || existing.isSymLink())) QFile::remove(target);
    const bool moved = QFile::rename(archive, target) || QFile::copy(archive, target);
    // Comes after the move because the archive lies inside the work folder; after a copy this also
    // removes the first archive.
    removeItem(work);
    if (!moved) throw Error(QStringLiteral("Couldn't write %1").arg(QFileInfo(target).fileName()));
}

} // namespace qm::DiagnosticsExporter
