/*
 * Holds the two sheet requests as optional values, each setter handing its own signal to
 * assignAndNotify, and keeps references to the settings and the library, which must outlive this
 * object.
 */
#include "session/PosterActions.h"

#include "platform/Observable.h"

namespace qm {

PosterActions::PosterActions(AppConfig& config, LibraryStore& store, QObject* parent)
    : QObject(parent), config_(config), store_(store) {}

void PosterActions::setSourcePickerTarget(std::optional<CatalogMeta> target) {
    assignAndNotify(this, sourcePickerTarget_, std::move(target), &PosterActions::sourcePickerTargetChanged);
}

void PosterActions::setSubtitleTarget(std::optional<LibraryTitle> target) {
    assignAndNotify(this, subtitleTarget_, std::move(target), &PosterActions::subtitleTargetChanged);
}

} // namespace qm
