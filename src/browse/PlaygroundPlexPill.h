#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointer>

#include "browse/BrowseServices.h"
#include "browse/PlaygroundPlexVerb.h"
#include "playground/PlaygroundFilm.h"

class QMenu;

namespace qm {

class MosaicGPUBridge;
namespace ui {
class PlexVerbPill;
}

// The verb of one title as a pill: "Add to Plex", "Remove from Plex" or "Cancel", redrawn whenever the
// services change, hidden when the title has no verb. Thin over plexVerb.
class PlaygroundPlexVerb : public QWidget {
    Q_OBJECT
  public:
    PlaygroundPlexVerb(BrowseServices services, QWidget* parent = nullptr);
    // The services, once they are open: the verb follows these from then on.
    void setServices(BrowseServices services);

    void setFilm(const PlaygroundFilm& film);
    const PlaygroundFilm& film() const { return film_; }
    PlexVerbMode mode() const { return mode_; }
    ui::PlexVerbPill* pill() const { return pill_; }
    // Redraws from the services.
    void refresh();

    QSize sizeHint() const override;

  Q_SIGNALS:
    // The verb's width changes over its spring after a new text.
    void sizeHintChanged();

  private:
    BrowseServices services_;
    PlaygroundFilm film_;
    PlexVerbMode mode_ = PlexVerbMode::hidden;
    ui::PlexVerbPill* pill_;
};

// The round "More actions" button in the hovered poster's corner.
class WallMenuButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit WallMenuButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {28, 28}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The wall's menu for the hovered title, filled from plexVerb::menuActions.
void fillWallMenu(QMenu& menu, MosaicGPUBridge& bridge, const BrowseServices& services);

// The controls over the hovered poster: the verb at its bottom and "More actions" in its top-trailing
// corner, following the poster as the bridge reports it and placed again whenever the verb's width
// changes. While the pointer is on a control, the poster keeps its hover.
class PlaygroundPlexPill : public QObject {
    Q_OBJECT
  public:
    PlaygroundPlexPill(MosaicGPUBridge& bridge, BrowseServices services, QWidget* host);
    void setServices(const BrowseServices& services);

    PlaygroundPlexVerb* verb() const { return verb_; }
    WallMenuButton* menuButton() const { return menuButton_; }
    // Places the controls over the bridge's hover (hidden without one).
    void place();
    void openMenu();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    MosaicGPUBridge& bridge_;
    BrowseServices services_;
    QPointer<QWidget> host_;
    PlaygroundPlexVerb* verb_;
    WallMenuButton* menuButton_;
};

} // namespace qm
