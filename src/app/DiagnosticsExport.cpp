/*
 * Takes one export from suggested name to finished archive in a single blocking call, with an
 * alert if the build fails.
 */
#include "app/DiagnosticsExport.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace qm::app {

void exportDiagnostics(QWidget* parent, const DiagnosticsExporter::Sources& sources,
                       std::function<QString(const QString& suggestedName)> chooseDestination) {
    const QString suggested = DiagnosticsExporter::suggestedFileName(Clock::shared().now());
    // The replacement gets the bare name; the dialog opens with that name in the home folder.
    const QString destination = chooseDestination
                                    ? chooseDestination(suggested)
                                    : QFileDialog::getSaveFileName(parent, QObject::tr("Export Diagnostics"),
                                                                   QDir::home().filePath(suggested));
    // A cancel ends here, before anything is built and without an alert.
    if (destination.isEmpty()) return;
    try {
        DiagnosticsExporter::buildArchive(destination, sources);
    } catch (const DiagnosticsExporter::Error& error) {
        // exec() holds the call until the user dismisses the alert.
        QMessageBox alert(parent);
        alert.setIcon(QMessageBox::Warning);
        alert.setText(QObject::tr("Couldn't export diagnostics"));
        alert.setInformativeText(error.message());
        alert.exec();
    }
}

} // namespace qm::app
