/*
 * Runs the diagnostics export with a callback in place of the save dialog, once choosing a path
 * and once cancelling.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/DiagnosticsExport.h"
#include "support/Printers.h"

namespace {

TEST(DiagnosticsExport, SuggestsTheDatedNameAndWritesWhereTheUserChose) {
    QTemporaryDir dir;
    qm::DiagnosticsExporter::Sources sources;
    // Only a path: the test never creates this folder, and the export must still write its zip.
    sources.logsFolder = dir.filePath(QStringLiteral("logs"));
    QString suggested;
    const QString chosen = dir.filePath(QStringLiteral("diag.zip"));
    qm::app::exportDiagnostics(nullptr, sources, [&](const QString& name) {
        suggested = name;
        return chosen;
    });
    EXPECT_TRUE(suggested.startsWith(QStringLiteral("Quillmoor-diagnostics-")));
    EXPECT_TRUE(suggested.endsWith(QStringLiteral(".zip")));
    EXPECT_TRUE(QFile::exists(chosen));

    // Cancelling writes nothing.
    QFile::remove(chosen);
    // The first zip is already removed, so a file found here could only come from this call; the
    // empty name is the cancel.
    qm::app::exportDiagnostics(nullptr, sources, [](const QString&) { return QString(); });
    EXPECT_FALSE(QFile::exists(chosen));
}

} // namespace
