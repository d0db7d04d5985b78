#include "app/ProgramViews.h"

#include <QLabel>

#include "ui/Theme.h"

namespace qm::app {

RootView::Sheets programSheets() {
    RootView::Sheets sheets;
    return sheets;
}

QWidget* makeMainShell(AppServices&) {
    auto* shell = new QLabel(QStringLiteral("Quillmoor"));
    shell->setAlignment(Qt::AlignCenter);
    shell->setFont(ui::Theme::font(ui::Theme::TextStyle::title2, QFont::DemiBold));
    return shell;
}

} // namespace qm::app
