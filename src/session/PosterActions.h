#pragma once

#include <QObject>

#include <optional>

#include "core/CatalogMeta.h"
#include "core/LibraryTitle.h"

namespace qm {

class AppConfig;
class LibraryStore;

// The poster-action hub: the two per-title sheets of the main window are asked for here. Putting a
// title into `sourcePickerTarget` asks for its source picker, a library title into `subtitleTarget`
// its add-subtitles sheet; the root view shows the sheet while the slot holds a value and empties the
// slot when the sheet closes. A slot notifies only when its value really changes, so asking again for
// the sheet that is open does nothing. It also carries the settings and the library to the walls'
// poster menus. One per process, main thread.
class PosterActions : public QObject {
    Q_OBJECT
  public:
    PosterActions(AppConfig& config, LibraryStore& store, QObject* parent = nullptr);

    const std::optional<CatalogMeta>& sourcePickerTarget() const { return sourcePickerTarget_; }
    void setSourcePickerTarget(std::optional<CatalogMeta> target);
    const std::optional<LibraryTitle>& subtitleTarget() const { return subtitleTarget_; }
    void setSubtitleTarget(std::optional<LibraryTitle> target);

    AppConfig& config() const { return config_; }
    LibraryStore& store() const { return store_; }

  Q_SIGNALS:
    void sourcePickerTargetChanged();
    void subtitleTargetChanged();

  private:
    std::optional<CatalogMeta> sourcePickerTarget_;
    std::optional<LibraryTitle> subtitleTarget_;
    AppConfig& config_;
    LibraryStore& store_;
};

} // namespace qm
