#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "core/LibraryStore.h"
#include "platform/Tasks.h"
#include "playground/PlaygroundStore.h"
#include "walls/MosaicMotion.h"

namespace qm {

class CatalogStore;
class NetworkReach;

// The rules of one browse section's screen (Movies or TV Shows) apart from its widgets: which state it
// shows, starting its store the first time it is on screen, what is happening while its first wall loads
// and why it could not (note), trying again (on "Try Again", and by itself when the network comes back),
// its keys, and the set of its films already in the library (the in-Plex marks and the "On Plex" filter),
// rebuilt only when one of three counts changes. Main thread.
class PlaygroundScreenModel : public QObject {
    Q_OBJECT
  public:
    enum class State { loading, ready, failed };
    enum class Key { up, down, left, right, space, escape, pageUp, pageDown, home, end };
    static constexpr qint64 kKeyColumns = 12;

    // library null: nothing is in Plex. network null: no retry when the network comes back.
    PlaygroundScreenModel(PlaygroundStore& store, LibraryStore* library, NetworkReach* network = nullptr,
                          QObject* parent = nullptr);
    // The library and the network's reach once the services are open: the in-Plex set and the retries
    // follow them from then on.
    void setLibrary(LibraryStore* library);
    void setNetwork(NetworkReach* network);

    PlaygroundStore& store() const { return *store_; }
    State state() const;
    bool showsLoadingWall() const;
    // One line under the loading wall, or under "Couldn’t load the catalog." once it failed: what is
    // happening, or why it failed; empty when there is nothing to say.
    QString note() const;
    // The failed wall's "Try Again": the catalog once more.
    void tryAgain();

    bool isActive() const { return isActive_; }
    void setActive(bool active);
    // Whether the wall should hold the keyboard focus now; the view follows it.
    bool wantsFocus() const { return wantsFocus_; }

    // True when the key was handled.
    bool handleKey(Key key);

    // films | library titles | library series, each counted.
    QString inPlexKey() const;
    const QSet<QString>& inPlex() const { return inPlex_; }
    void refreshInPlex();

  Q_SIGNALS:
    void stateChanged();
    void noteChanged();
    void inPlexChanged();
    void wantsFocusChanged();
    // An arrow key moved the store's focus: the wall shows it.
    void keyFocusMoved();
    // A page key (not while the stills are open): the wall scrolls.
    void pageRequested(MosaicPage page);

  private:
    void setWantsFocus(bool focus);
    void refreshIfKeyChanged();
    static QCoro::Task<void> startStore(QPointer<PlaygroundStore> store);

    QPointer<PlaygroundStore> store_;
    QPointer<LibraryStore> library_;
    QPointer<NetworkReach> network_;
    bool isActive_ = false;
    bool wantsFocus_ = false;
    QSet<QString> inPlex_;
    QString lastKey_;
};

} // namespace qm
