// The published collections in the films section: a label of the collection's name on its films, and a
// smart collection over that label. Plex re-evaluates the smart collection itself, so only the labels
// have to be exact. Smart collections this program made for collections that are gone are retired.
#include "plex/PlexSyncCoordinator.h"

#include "catalog/CatalogStore.h"
#include "plex/PlexSyncAttempt.h"

namespace qm {

using plexSync::attempt;
using plexSync::failureOf;

namespace {

QString quoted(const QString& name) {
    return u'"' + name + u'"';
}

} // namespace

// Brings the labels in line first and the smart collections second, because a smart collection is
// made from a label's id and a label may first come into being here. Failures noted in
// `pass->needsRetry` do not stop the remaining collections.
QCoro::Task<void> PlexSyncCoordinator::reconcileCollections(Pass pass) {
    const CancelToken life = life_;
    CatalogStore* catalog = catalogStore.data();
    if (!catalog) co_return;
    const QList<CatalogCollection> collections = catalog->materialisedListCollections();

    const auto directory = co_await attempt(pass->client.labels(pass->sectionKey, life));
    // An unreadable directory counts as empty: no label id is found, so in the loop below films
    // can gain a label but none can lose one.
    QHash<QString, QString> labels = directory.value.value_or(QHash<QString, QString>());
    bool labelled = false;
    for (const CatalogCollection& collection : collections) {
        // The store can go away while a request is awaited, so it is checked again on each round.
        if (!catalogStore) co_return;
        const auto members = visibleMemberIds(collection);
        // None means leave this collection's labels as they are; an empty list would mean take
        // them all off.
        if (!members) continue;
        std::optional<QString> labelId;
        const QString label = PMSClient::labelFor(collection.name);
        if (const auto found = labels.constFind(label); found != labels.cend()) labelId = *found;
        const bool added = co_await reconcileCollection(collection.name, *members, labelId, pass);
        labelled = labelled || added;
    }
    // A label made just now gets its id only from a fresh read of the directory.
    if (labelled) {
        // If this second read fails the older map stays, and a collection whose label is missing
        // from it is passed over when smart collections are made.
        if (auto again = co_await attempt(pass->client.labels(pass->sectionKey, life))) labels = std::move(*again);
    }
    if (co_await reconcileSmartCollections(pass->client, pass->sectionKey, collections, labels, inWarmup()))
        pass->needsRetry = true;
    log(QStringLiteral("[sync] reconciled ") + QString::number(collections.size()) +
        QStringLiteral(" collection(s) in ") + pass->mount);
}

// Members that may show in Plex. A collection that is not being staged shows all of them; a staged
// one shows those already revealed, in the collection's own order: items a, b, c with c and a
// revealed give a, c. With nothing revealed yet the answer is none, not an empty list.
std::optional<QStringList> PlexSyncCoordinator::visibleMemberIds(const CatalogCollection& collection) const {
    const CatalogStore* catalog = catalogStore.data();
    if (!catalog || !catalog->stagingIds().contains(collection.id)) return collection.itemImdbIds;
    const QSet<QString> revealed = catalog->stagedRevealedIds().value(collection.id);
    if (revealed.isEmpty()) return std::nullopt;
    QStringList visible;
    for (const QString& id : collection.itemImdbIds)
        if (revealed.contains(id)) visible.append(id);
    return visible;
}

// Compares the films that should carry the label with those that do, and sends only the
// differences: wanted {1, 2, 3} against current {2, 3, 4} labels 1 and unlabels 4. Returns true
// only when labels were added, which tells the caller that its label directory may be out of date.
QCoro::Task<bool> PlexSyncCoordinator::reconcileCollection(QString name, QStringList members,
                                                           std::optional<QString> labelId, Pass pass) {
    QSet<QString> wanted;
    bool complete = true;
    for (const QString& member : members) {
        const auto file = pass->fileByImdb.constFind(member);
        if (file == pass->fileByImdb.cend()) continue; // not in this section
        // The film belongs to this section, but the server may not have indexed its file yet.
        // Without a rating key it cannot be labelled, and the wanted set is known to be short.
        if (const auto indexed = pass->index.constFind(*file); indexed != pass->index.cend())
            wanted.insert(*indexed);
        else
            complete = false;
    }
    if (!complete) pass->needsRetry = true;

    const auto current = co_await labelledRatingKeys(name, labelId, pass);
    // Without the current membership neither difference can be worked out, so nothing is added or
    // removed.
    if (!current) co_return false;
    const QSet<QString> toAdd = wanted - *current;
    bool labelled = false;
    if (!toAdd.isEmpty()) labelled = co_await labelTitles(name, toAdd, pass);

    // Worked out from the membership read before the additions, which cannot affect it: the films
    // added are all wanted ones.
    const QSet<QString> toRemove = *current - wanted;
    if (!toRemove.isEmpty()) {
        // A film not yet indexed may be one that still carries the label: nothing comes off until every
        // file is indexed, nor while the engines warm up.
        if (complete && !inWarmup())
            co_await unlabelTitles(name, toRemove, pass);
        else
            pass->needsRetry = true;
    }
    co_return labelled;
}

// Rating keys of the films that carry the label. No label id means nothing carries it, an empty
// set without a request; none is kept for a failed read, so that a failure is not mistaken for an
// empty label.
QCoro::Task<std::optional<QSet<QString>>>
PlexSyncCoordinator::labelledRatingKeys(QString name, std::optional<QString> labelId, Pass pass) {
    if (!labelId) co_return QSet<QString>();
    const auto films = co_await attempt(pass->client.items(*labelId, pass->sectionKey, life_));
    if (films) co_return *films;
    pass->needsRetry = true;
    log(QStringLiteral("[sync] reading ") + quoted(name) + QStringLiteral(" membership failed (will retry): ") +
        films.error);
    co_return std::nullopt;
}

QCoro::Task<bool> PlexSyncCoordinator::labelTitles(QString name, QSet<QString> ratingKeys, Pass pass) {
    if (ratingKeys.isEmpty()) co_return false;
    const auto failure = co_await failureOf(pass->client.addLabel(
        PMSClient::labelFor(name), plexSync::sorted(ratingKeys), pass->sectionKey, life_));
    if (failure) {
        pass->needsRetry = true;
        log(QStringLiteral("[sync] labelling into ") + quoted(name) + QStringLiteral(" failed (will retry): ") +
            *failure);
        // False keeps this failed request from causing another read of the label directory.
        co_return false;
    }
    log(QStringLiteral("[sync] labelled ") + QString::number(ratingKeys.size()) + QStringLiteral(" title(s) into ") +
        quoted(name));
    co_return true;
}

QCoro::Task<void> PlexSyncCoordinator::unlabelTitles(QString name, QSet<QString> ratingKeys, Pass pass) {
    if (const auto failure = co_await failureOf(
            pass->client.removeLabel(PMSClient::labelFor(name), plexSync::sorted(ratingKeys), life_))) {
        pass->needsRetry = true;
        log(QStringLiteral("[sync] unlabelling from ") + quoted(name) + QStringLiteral(" failed (will retry): ") +
            *failure);
        co_return;
    }
    log(QStringLiteral("[sync] unlabelled ") + QString::number(ratingKeys.size()) +
        QStringLiteral(" title(s) from ") + quoted(name));
    // Reached only when the labels came off; a failed removal has returned above.
    co_await requestScan(pass);
}

// Sees that each collection whose label exists has a smart collection over it, and returns true
// when something should be tried again. Orphans are retired first. Each collection is then settled
// by the first case that fits: its recorded key is still listed, a smart one of its title can be
// adopted, or a new one is made, after removing a plain one of the same title.
QCoro::Task<bool> PlexSyncCoordinator::reconcileSmartCollections(PMSClient client, QString sectionKey,
                                                                 QList<CatalogCollection> collections,
                                                                 QHash<QString, QString> labels, bool inWarmup) {
    const CancelToken life = life_;
    // A list that could not be read is not an empty one: nothing is created or retired from it.
    const auto listed = co_await attempt(client.collections(sectionKey, life));
    if (!listed) {
        log(QStringLiteral("[sync] listing collections failed (will retry): ") + listed.error);
        co_return true;
    }
    // Its own smart collections by the rating keys it recorded, since servers may leave "smart" out of
    // the list: a smart one of another's making by the attribute.
    QSet<QString> listedKeys;
    QHash<QString, PMSClient::CollectionEntry> byTitle;
    for (const auto& entry : *listed) {
        listedKeys.insert(entry.ratingKey);
        // When several share a title, the first one listed is used.
        if (!byTitle.contains(entry.name)) byTitle.insert(entry.name, entry);
    }

    bool retry = co_await retireOrphanCollections(client, sectionKey, *listed, collections, labels, inWarmup);
    std::optional<QString> machineIdentifier;
    for (const CatalogCollection& collection : collections) {
        // A recorded key that the server no longer lists falls through, so the collection is found
        // by title or made anew.
        if (collection.plexRatingKey && listedKeys.contains(*collection.plexRatingKey)) continue;
        if (const auto entry = byTitle.constFind(collection.name); entry != byTitle.cend()) {
            // Adopting records the rating key but no owned grouping, the mark that
            // retireOrphanCollections looks for before it deletes.
            if (entry->smart) {
                // One of that title already filters the label: adopt it (it stays the user's to own).
                if (CatalogStore* catalog = catalogStore.data())
                    catalog->setPlexRatingKey(entry->ratingKey, collection.id);
                continue;
            }
            // The plain one has to go before the smart one is made; if it stays, creation is
            // skipped so that two of one title do not stand side by side.
            if (const auto failure = co_await failureOf(client.deleteCollection(entry->ratingKey, life))) {
                log(QStringLiteral("[sync] could not remove plain collection ") + quoted(collection.name) +
                    QStringLiteral(" (will retry): ") + *failure);
                retry = true;
                continue;
            }
            log(QStringLiteral("[sync] replaced plain collection ") + quoted(collection.name) +
                QStringLiteral(" with a smart one"));
        }

        const auto labelId = labels.constFind(PMSClient::labelFor(collection.name));
        if (labelId == labels.cend()) continue; // no film carries the label yet
        // Asked for at the first creation and kept for the rest, so a pass with nothing to create
        // makes no identity request.
        if (!machineIdentifier) {
            const auto identity = co_await attempt(client.identity(life));
            // The remaining creations would need the same answer, so the whole round stops and is
            // tried again.
            if (!identity) co_return true;
            if (!identity->namesMachine()) {
                // The collection's filter names the server; without its identifier Plex refuses it.
                if (!saidNoMachineIdentifier_)
                    log(QStringLiteral("[sync] the server names no machine identifier \u2014 no smart "
                                       "collection can be made on it"));
                saidNoMachineIdentifier_ = true;
                // A missing identifier is no reason to try again by itself; only failures met
                // earlier are reported.
                co_return retry;
            }
            machineIdentifier = identity->machineIdentifier;
        }
        const auto created = co_await attempt(
            client.createSmartCollection(collection.name, *labelId, sectionKey, *machineIdentifier, life));
        if (!created) {
            log(QStringLiteral("[sync] creating smart collection ") + quoted(collection.name) +
                QStringLiteral(" failed (will retry): ") + created.error);
            retry = true;
            continue;
        }
        if (CatalogStore* catalog = catalogStore.data()) {
            // The request can succeed without yielding a rating key. The name is recorded as owned
            // either way, so the collection can be recognised as this program's later.
            if (*created) catalog->setPlexRatingKey(**created, collection.id);
            catalog->addOwnedGrouping(collection.name);
        }
        log(QStringLiteral("[sync] created smart collection ") + quoted(collection.name));
    }
    co_return retry;
}

// Deletes smart collections this program made whose name no current collection bears, then takes
// their label off the films. Returns true when a step failed; one failure does not keep the other
// orphans from being handled.
QCoro::Task<bool> PlexSyncCoordinator::retireOrphanCollections(PMSClient client, QString sectionKey,
                                                               QList<PMSClient::CollectionEntry> plexCollections,
                                                               QList<CatalogCollection> collections,
                                                               QHash<QString, QString> labels, bool inWarmup) {
    // Nothing is retired while the engines warm up, and that alone asks for no retry.
    if (inWarmup) co_return false;
    const CancelToken life = life_;
    QSet<QString> claimed;
    for (const CatalogCollection& collection : collections)
        claimed.insert(collection.name);
    // With the store gone nothing counts as owned, so the loop below deletes nothing.
    const QSet<QString> owned = catalogStore ? catalogStore->ownedGroupings() : QSet<QString>();

    bool failed = false;
    for (const auto& entry : plexCollections) {
        // Only a smart collection this program made, that nothing claims, over a label still listed: the
        // user's own collections are never touched.
        if (!entry.smart || claimed.contains(entry.name) || !owned.contains(entry.name)) continue;
        const QString label = PMSClient::labelFor(entry.name);
        const auto labelId = labels.constFind(label);
        if (labelId == labels.cend()) continue;

        // Deletion comes first: if it fails, the label and the ownership record both stay, and the
        // entry still qualifies in a later pass.
        if (const auto failure = co_await failureOf(client.deleteCollection(entry.ratingKey, life))) {
            log(QStringLiteral("[sync] retiring orphaned ") + quoted(entry.name) +
                QStringLiteral(" failed (will retry): ") + *failure);
            failed = true;
            continue;
        }
        log(QStringLiteral("[sync] retired orphaned collection ") + quoted(entry.name) +
            QStringLiteral(" \u2014 nothing here claims it"));
        // The record goes with the collection, so a smart one the user later makes under this name
        // is not taken for this program's.
        if (CatalogStore* catalog = catalogStore.data()) catalog->removeOwnedGrouping(entry.name);

        const auto films = co_await attempt(client.items(*labelId, sectionKey, life));
        // Reading the films and unlabelling them share one outcome, hence one log line; a label
        // that no film carries is neither a failure nor worth a line.
        std::optional<QString> failure;
        if (!films) {
            failure = films.error;
        } else if (!films->isEmpty()) {
            failure = co_await failureOf(client.removeLabel(label, plexSync::sorted(*films), life));
            if (!failure)
                log(QStringLiteral("[sync] stripped ") + quoted(entry.name) + QStringLiteral(" from ") +
                    QString::number(films->size()) + QStringLiteral(" title(s)"));
        }
        if (failure) {
            log(QStringLiteral("[sync] stripping label ") + quoted(entry.name) +
                QStringLiteral(" failed (will retry): ") + *failure);
            failed = true;
        }
    }
    co_return failed;
}

} // namespace qm
