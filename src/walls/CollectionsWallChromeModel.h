#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "walls/CollectionsWallEntry.h"

namespace qm {

class MosaicEngine;

// What the collections wall acts with.
struct CollectionsWallActions {
    QPointer<CatalogStore> store;
    QPointer<AppConfig> config;
    // Runs the action at once when Plex and Real-Debrid are set up; otherwise parks it until the user has
    // connected and opens the connect sheet (the program's ConnectGate::require).
    std::function<void(std::function<void()>)> whenConnected;
    // Takes a list off Plex (the engine supervisor's unsubscribe); empty when there is no supervisor.
    std::function<void(CatalogCollection)> unsubscribe;
    // The catalog service a list subscribed from the wall is filed under; default: Cinemeta's.
    std::function<QUrl()> catalogBase;
    Clock* clock = nullptr; // Clock::shared()
};

// The first collection, in store order, subscribed to the row's catalog (type, catalog id and genre;
// any addon address); none for other sources.
const CatalogCollection* subscribedCollection(const CatalogStore& store, const CatalogListRow& row);

// The rules of the chrome over the hovered list: the verb that subscribes a list and publishes it to
// Plex or takes it off again, its confirmation, and the size a list keeps. Main thread.
class CollectionsWallChromeModel : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kDefaultSize = 50;
    static constexpr Millis kConfirmation{2500};
    static constexpr qreal kCaption = 24;

    explicit CollectionsWallChromeModel(CollectionsWallActions actions, QObject* parent = nullptr);
    ~CollectionsWallChromeModel() override;

    // The list subscribed last while its confirmation shows, and the size it shows.
    const std::optional<QString>& justSubscribedID() const { return justSubscribedID_; }
    qint64 justSubscribedSize() const { return justSubscribedSize_; }
    // The size given to lists that are not subscribed.
    qint64 defaultSize() const { return defaultSize_; }
    void setDefaultSize(qint64 size);

    bool showsConfirmation(const CollectionsWallEntry& entry) const;
    QString verbText(const CollectionsWallEntry& entry) const;
    QString verbHelp(const CollectionsWallEntry& entry) const;
    // Where the verb and the size picker stand over a hovered cell: the cell less its caption band.
    static QRectF chromeRect(const QRectF& cell);

    // A tap on the verb; the engine (when there is one) keeps the card lifted meanwhile.
    void tapVerb(const CollectionsWallEntry& entry, MosaicEngine* engine);
    void subscribe(const CollectionsWallEntry& entry);
    void subscribeAndPublish(const CollectionsWallEntry& entry);
    void unsubscribe(const CollectionsWallEntry& entry);

    // 20, 50 and 100, and the entry's own size when it is none of them.
    static QList<qint64> sizeOptions(qint64 size);
    static QString sizeOptionText(qint64 size);
    void chooseSize(const CollectionsWallEntry& entry, qint64 size, MosaicEngine* engine);
    void setSize(const CollectionsWallEntry& entry, qint64 size);

  Q_SIGNALS:
    void confirmationChanged();
    void defaultSizeChanged(qint64 size);

  private:
    void setJustSubscribed(std::optional<QString> key);
    void syncSoon(QUuid collectionId);

    CollectionsWallActions actions_;
    Clock& clock_;
    CancelToken lifetime_;
    std::optional<QString> justSubscribedID_;
    qint64 justSubscribedSize_ = kDefaultSize;
    qint64 defaultSize_ = kDefaultSize;
};

} // namespace qm
