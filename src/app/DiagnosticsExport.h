#pragma once

#include <QString>

#include <functional>

#include "core/DiagnosticsExporter.h"

class QWidget;

namespace qm::app {

// The user-facing diagnostics export: asks where to save (suggesting the UTC-dated name), builds the
// archive and shows "Couldn't export diagnostics" with the failure's text when it fails. Returns when
// the export is finished or abandoned. Main thread only.
//
// `chooseDestination` replaces the save dialog (tests): it gets the suggested name and returns the
// chosen path, or an empty text for a cancel.
void exportDiagnostics(QWidget* parent, const DiagnosticsExporter::Sources& sources,
                       std::function<QString(const QString& suggestedName)> chooseDestination = {});

} // namespace qm::app
