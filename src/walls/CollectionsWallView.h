#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

#include <memory>

#include "catalog/CinemetaLists.h"
#include "platform/Cancel.h"
#include "walls/CollectionsWallBridge.h"
#include "walls/CollectionsWallChromeModel.h"
#include "walls/MosaicGPUView.h"

namespace qm {

namespace ui {
class BusyIndicator;
}

class CollectionsWallChrome;
class CollectionsWallLabels;
class MosaicPlaceholderView;

struct CollectionsWallServices {
    CollectionsWallActions actions;
    QPointer<CinemetaLists> lists;         // the directory of subscribable lists
    MosaicPosterSource* posters = nullptr; // default: the shell's image cache
    MosaicGPUView::Options view;           // the frame clock and media time (tests)
    bool poll = true;                      // the bridge's 20 Hz tick (tests tick by hand)
    Clock* clock = nullptr;                // the bridge's; null: Clock::shared()
    std::function<bool()> online;          // whether the computer's network is usable; null: always
};

// The Collections section: the subscribable catalog lists of one media type as fans of covers, their
// titles, and the chrome that subscribes a list and publishes it to Plex, by pointer or by keys. It builds
// the list directory when first shown and deals the lists again whenever what decides them changes (the
// directory's rows, the catalog collections, their sizes, member counts and pause flags, the default size).
// While the catalog cannot be reached, the lists it has stand over "Couldn’t load the catalog.", its reason
// and "Try Again", as on the Movies wall; the directory is built again on that button and when the network
// comes back.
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

    // The GL view the wall is drawn in; null where the window cannot show OpenGL, and the wall stands
    // on a placeholder that draws nothing.
    MosaicGPUView* mosaicView() const { return view_; }
    CollectionsWallBridge& bridge() const { return *bridge_; }
    CollectionsWallChromeModel& chromeModel() const { return *chromeModel_; }
    CollectionsWallChrome* chrome() const { return chrome_; }
    QString dealSignature() const;
    bool showsSpinner() const;
    // "Couldn’t load the catalog.", its reason and "Try Again", shown while the catalog cannot be reached.
    QLabel* unreachableLine() const { return unreachable_; }
    QLabel* unreachableReason() const { return reason_; }
    QPushButton* tryAgainButton() const { return tryAgain_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The keys as the chrome's mouse: arrows and Tab move the focus among the lists, Enter taps the
    // focused list's verb, Page Up/Down, Home and End scroll.
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void describeFocus();
    void showSurface();
    void dealIfChanged();
    void dealLists();
    void buildRows();
    void placeUnreachableLine();
    void followReach();

    CollectionsWallServices services_;
    QString mediaType_;
    bool active_ = true;
    std::unique_ptr<MosaicPosterSource> ownPosters_;
    MosaicGPUView* view_ = nullptr;
    MosaicPlaceholderView* placeholder_ = nullptr;
    QWidget* surface_ = nullptr; // the one of the two the wall has
    std::unique_ptr<CollectionsWallBridge> bridge_;
    std::unique_ptr<CollectionsWallChromeModel> chromeModel_;
    CollectionsWallLabels* labels_;
    CollectionsWallChrome* chrome_;
    ui::BusyIndicator* spinner_;
    QWidget* unreachablePlate_;
    QLabel* unreachable_;
    QLabel* reason_;
    QPushButton* tryAgain_;
    QString dealt_;
    CancelToken lifetime_;
};

} // namespace qm
