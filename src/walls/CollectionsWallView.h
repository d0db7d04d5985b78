#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "catalog/CinemetaLists.h"
#include "platform/Cancel.h"
#include "walls/CollectionsWallBridge.h"
#include "walls/CollectionsWallChromeModel.h"
#include "walls/MosaicGPUView.h"

namespace qm {

class CollectionsWallChrome;
class CollectionsWallLabels;
class CollectionsWallSpinner;

struct CollectionsWallServices {
    CollectionsWallActions actions;
    QPointer<CinemetaLists> lists;         // the directory of subscribable lists
    MosaicPosterSource* posters = nullptr; // default: the shell's image cache
    MosaicGPUView::Options view;           // the frame clock and media time (tests)
    bool poll = true;                      // the bridge's 20 Hz tick (tests tick by hand)
};

// The Collections section: the subscribable catalog lists of one media type as fans of covers, their
// titles, and the chrome that subscribes a list and publishes it to Plex. It builds the list directory
// when first shown and deals the lists again whenever what decides them changes (the directory's rows,
// the catalog collections, their sizes, member counts and pause flags, the default size).
class CollectionsWallView : public QWidget {
    Q_OBJECT
  public:
    explicit CollectionsWallView(CollectionsWallServices services,
                                 QString mediaType = QStringLiteral("movie"), QWidget* parent = nullptr);
    ~CollectionsWallView() override;

    // Whether the Collections section is on screen: the wall draws and serves posters only then.
    bool isActive() const { return active_; }
    void setActive(bool active);
    QString mediaType() const { return mediaType_; }
    void setMediaType(QString mediaType);

    MosaicGPUView* mosaicView() const { return view_; }
    CollectionsWallBridge& bridge() const { return *bridge_; }
    CollectionsWallChromeModel& chromeModel() const { return *chromeModel_; }
    CollectionsWallChrome* chrome() const { return chrome_; }
    QString dealSignature() const;
    bool showsSpinner() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void dealIfChanged();
    void dealLists();

    CollectionsWallServices services_;
    QString mediaType_;
    bool active_ = true;
    std::unique_ptr<MosaicPosterSource> ownPosters_;
    MosaicGPUView* view_;
    std::unique_ptr<CollectionsWallBridge> bridge_;
    std::unique_ptr<CollectionsWallChromeModel> chromeModel_;
    CollectionsWallLabels* labels_;
    CollectionsWallChrome* chrome_;
    CollectionsWallSpinner* spinner_;
    QString dealt_;
    CancelToken lifetime_;
};

} // namespace qm
