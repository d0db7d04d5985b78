/*
 * Carries text and open state between the search field and the store of the wall on screen. User
 * changes go through setDraft, expand and collapse into the store, and changed tells the view to
 * redraw; setStore swaps the store and takes its query as the draft.
 */
#include "shell/SearchFieldModel.h"

#include "playground/PlaygroundStore.h"

namespace qm::shell {

SearchFieldModel::SearchFieldModel(QObject* parent) : QObject(parent) {}

void SearchFieldModel::setStore(PlaygroundStore* store) {
    if (store == store_) return;
    if (store_) disconnect(store_, nullptr, this, nullptr);
    // The field leaves the old wall open no longer.
    if (expanded_) collapse();
    // Only now may the draft change: setDraft writes to store_, and the old wall must keep its
    // search.
    store_ = store;
    if (store_) connect(store_, &PlaygroundStore::searchQueryChanged, this, &SearchFieldModel::changed);
    setDraft(store_ && store_->searchQuery() ? *store_->searchQuery() : QString());
    Q_EMIT changed();
}

void SearchFieldModel::setDraft(const QString& text) {
    if (text == draft_) return;
    draft_ = text;
    if (store_) store_->applySearch(draft_);
    Q_EMIT changed();
}

bool SearchFieldModel::searching() const {
    return store_ && store_->searchQuery().has_value();
}

void SearchFieldModel::expand() {
    if (expanded_) return;
    expanded_ = true;
    if (store_) store_->setSearchFieldOpen(true);
    Q_EMIT changed();
}

void SearchFieldModel::collapse() {
    if (!expanded_) return;
    expanded_ = false;
    if (store_) store_->setSearchFieldOpen(false);
    Q_EMIT changed();
}

void SearchFieldModel::clearSearch() {
    collapse();
    setDraft(QString());
}

} // namespace qm::shell
