#include "app/ProgramViews.h"

#include <QLabel>

#include "app/PosterActions.h"
#include "pickers/StreamPickerSheet.h"
#include "ui/Theme.h"

namespace qm::app {

RootView::Sheets programSheets() {
    RootView::Sheets sheets;
    sheets.sourcePicker = [](const CatalogMeta& film, std::function<void(const LibraryTitle&)> onPick,
                             const ViewServices& services) -> QWidget* {
        if (!services.config || !services.engine) return nullptr;
        pickers::StreamPickerModel::Inputs inputs;
        inputs.imdbId = film.id;
        inputs.movieTitle = film.name;
        inputs.movieYear = film.year;
        inputs.onPick = std::move(onPick);
        // Closing empties the slot only while it still holds this film.
        QPointer<PosterActions> hub(services.posterActions);
        return new pickers::StreamPickerSheet(
            std::move(inputs),
            pickers::StreamPickerModel::Services::program(*services.config, *services.engine, services.catalogStore),
            [hub, id = film.id] {
                if (hub && hub->sourcePickerTarget() && hub->sourcePickerTarget()->id == id)
                    hub->setSourcePickerTarget(std::nullopt);
            });
    };
    return sheets;
}

QWidget* makeMainShell(AppServices&) {
    auto* shell = new QLabel(QStringLiteral("Quillmoor"));
    shell->setAlignment(Qt::AlignCenter);
    shell->setFont(ui::Theme::font(ui::Theme::TextStyle::title2, QFont::DemiBold));
    return shell;
}

} // namespace qm::app
