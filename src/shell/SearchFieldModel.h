#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "playground/PlaygroundStore.h"

namespace qm::shell {

// The wall search field apart from its widgets: a magnifier that opens into a text field. Every change
// of the text goes straight into the store's search; closing keeps the search, clearing ends it. While
// open, the store's `searchFieldOpen` is set. Main thread.
class SearchFieldModel : public QObject {
    Q_OBJECT
  public:
    explicit SearchFieldModel(QObject* parent = nullptr);

    PlaygroundStore* store() const { return store_; }
    // The store of the wall on screen; a new section's store brings its own search into the field, and
    // an open field closes.
    void setStore(PlaygroundStore* store);

    bool expanded() const { return expanded_; }
    const QString& draft() const { return draft_; }
    void setDraft(const QString& text);
    // The wall is filtered (the magnifier is drawn in the accent colour).
    bool searching() const;

    void expand();
    void collapse();
    // The magnifier of the open field, and Escape: closes and ends the search.
    void clearSearch();

  Q_SIGNALS:
    void changed();

  private:
    QPointer<PlaygroundStore> store_;
    bool expanded_ = false;
    QString draft_;
};

} // namespace qm::shell
